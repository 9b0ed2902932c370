#include "RlqClient.h"

RlqClient::RlqClient(RlqConnectionRecord* record) : Client(ZK_RLD_CLIENT), connection_record(record) {}

RlqClient::~RlqClient() {}

void RlqClient::dumpState(FILE*) {}
