#include "KelClient.h"

std::map<uint16_t, SessionConfigRecord> KelClient::s_quil_session_config;

KelClient::KelClient(KelConnectionRecord* record, bool virtual_serial)
    : Client(KEL_CLIENT), connection_record(record), is_virtual_serial(virtual_serial) {}

KelClient::~KelClient() {}

void KelClient::dumpState(FILE*) {}

SessionConfigRecord KelClient::getQUILSessionConfig(uint16_t session_id) {
    auto found = s_quil_session_config.find(session_id);
    if (found == s_quil_session_config.end()) return SessionConfigRecord();
    return found->second;
}

void KelClient::setQUILSessionConfig(uint16_t session_id, const SessionConfigRecord& config) {
    s_quil_session_config[session_id] = config;
}
