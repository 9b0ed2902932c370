// The registration list shared with the peer servers, its masters and quorum.
#include "GlobalConfig.h"
#include "Message.h"

void GlobalConfig::localRegUp(const Message*, RegListRecord) {}

void GlobalConfig::localRegDown(const uint32_t&) {}

void GlobalConfig::checkTimers(Timer&) {}
