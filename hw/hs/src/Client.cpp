#include "Client.h"

Client::Client(ClientType type)
    : client_status(CLIENT_INACTIVE), client_number(0), vport_number(0), client_type(type), fd(0) {}

Client::~Client() {}

void Client::checkTimers(Timer&) {}
