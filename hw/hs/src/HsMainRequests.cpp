// Requests the client manager queues for the main object: adding a device and
// setting the password the server logs in to a device with.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "HsDes.h"
#include "HsException.h"
#include "HsMain.h"
#include "KelConnectionRecord.h"
#include "Message.h"
#include "RlqConnectionRecord.h"
#include "hs_util.h"

namespace {

// Payload fields are in host byte order and need not be aligned.
uint16_t read16(const uint8_t* at) {
    uint16_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

uint32_t read32(const uint8_t* at) {
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

// The payload bytes that really arrived.
size_t payloadBytes(const Message* msg) {
    if (msg->payload == nullptr || msg->payload_len <= 0 || msg->payload_size <= 0) return 0;
    return static_cast<size_t>(msg->payload_len < msg->payload_size ? msg->payload_len : msg->payload_size);
}

// A client's text in a trace line: bytes outside the printable range become
// \xNN, so the text cannot start a log line of its own.
std::string shown(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
            continue;
        }
        char escaped[5];
        snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
    }
    return out;
}

// The position of the first byte outside 0x21-0x7E, or -1; a NUL cuts the text there.
int firstBadChar(std::string* text) {
    for (size_t i = 0; i < text->size(); ++i) {
        unsigned char c = static_cast<unsigned char>((*text)[i]);
        if (c == 0) {
            text->resize(i);
            return -1;
        }
        if (c < 0x21 || c > 0x7E) return static_cast<int>(i);
    }
    return -1;
}

void wipe(std::string& secret) {
    if (!secret.empty()) explicit_bzero(&secret[0], secret.size());
    secret.clear();
}

uint8_t addFailureMinor(int client_type) {
    return client_type == ZK_RLD_CLIENT ? ZK_RLD_ADD_CONNECTION_FAILURE : KEL_ADD_CONNECTION_FAILURE;
}

template <typename Record>
void initAddedRecord(Record* record, const std::string& password, uint64_t stamp, KelManagementType type) {
    record->authtok = password;
    record->authtok_last_upd_timestamp = stamp;
    record->client_number = 0;
    record->management_type = type;
    record->alarm.setTimer(0);
}

using SameMachineUpdate = void (*)(const std::string&, uint64_t, const std::string&, uint32_t);

// False when there is no record. Vport 0 names no record, so every record of
// the machine, this one too, takes the password and is reset when it waits
// for or failed its login.
template <typename Record>
bool setPassword(Record* record, const std::string& password, uint64_t stamp, SameMachineUpdate update_same) {
    if (record == nullptr) return false;
    record->authtok = password;
    record->unreadable_authtok.clear();
    record->authtok_last_upd_timestamp = stamp;
    std::string mtms = record->mtms;
    if (!mtms.empty()) update_same(password, stamp, mtms, 0);
    return true;
}

}  // namespace

void HsMain::processMessages() {
    while (Message* msg = client_manager.getNextHsMainMessage()) {
        touchAllRecords();
        HsHeader* h = msg->hsGetHdrPtr();
        uint8_t minor = h->minor;
        __VTrace("major=0x%x, minor=0x%x", h->major, minor);
        msg->hsLogMessage("HsMain::processMessages");
        if (h->major != HS_KEL_MAJOR) {
            msg->hsErrorResponse(HS_INVALID_MAJOR_OPCODE);
        } else if (client_manager.getVEVMode() == CLUSTER_MODE && !RUN_ADD) {
            __VErrorExternal("Unknown minor op %d", minor);
            msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE);
        } else if (minor == ZK_RLD_ADD_CONNECTION_REQUEST) {
            __VTrace("Get ZK_RLD_ADD_CONNECTION_REQUEST");
            createConnectRecord(msg, ZK_RLD_CLIENT);
        } else if (minor == KEL_ADD_CONNECTION_REQUEST) {
            __VTrace("Get KEL_ADD_CONNECTION_REQUEST");
            createConnectRecord(msg, KEL_CLIENT);
        } else if (minor == ZK_RLD_SET_PLATFORM_PWD_REQUEST) {
            __VTrace("Get ZK_RLD_SET_PLATFORM_PWD_REQUEST");
            procSetPlatformPassword(msg, ZK_RLD_CLIENT);
        } else if (minor == KEL_SET_PLATFORM_PWD_REQUEST) {
            __VTrace("Get KEL_SET_PLATFORM_PWD_REQUEST");
            procSetPlatformPassword(msg, KEL_CLIENT);
        } else {
            __VErrorExternal("Unknown minor op %d", minor);
            msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE);
        }
        int source = static_cast<int>(msg->getTargetClient());
        int target = static_cast<int>(msg->getSourceClient());
        try {
            client_manager.sendToClient(msg, source, target);
        } catch (ClientNotFoundException&) {
            __VWarning("In processMessages::Got Client Not Found Exception!!");
            delete msg;
        }
    }
}

void HsMain::createConnectRecord(Message* msg, int client_type) {
    // Nothing is read past the payload: a length that runs past it rejects its own field.
    size_t length = payloadBytes(msg);
    if (length < 2 || length < 2u + read16(msg->payload)) {
        __VErrorExternal("createConnectRecord: Bad name length");
        msg->hsErrorResponse(HS_BAD_INPUT_PARM);
        return;
    }
    uint32_t name_len = read16(msg->payload);
    if (length < 4 + name_len || length < 4 + name_len + read16(msg->payload + 2 + name_len)) {
        __VErrorExternal("createConnectRecord: Bad password length");
        msg->hsErrorResponse(HS_BAD_INPUT_PARM + name_len + 2);
        return;
    }
    uint32_t pwd_len = read16(msg->payload + 2 + name_len);
    const uint32_t password_offset = HS_BAD_INPUT_PARM + name_len + 4;
    std::string hostname(reinterpret_cast<const char*>(msg->payload + 2), name_len);
    std::string password(reinterpret_cast<const char*>(msg->payload + 4 + name_len), pwd_len);
    explicit_bzero(msg->payload + 4 + name_len, pwd_len);
    uint32_t type_word = LPAR_MANAGEMENT;
    if (length == name_len + pwd_len + 8) type_word = read32(msg->payload + 4 + name_len + pwd_len);
    bool cluster = client_manager.getVEVMode() == CLUSTER_MODE;

    auto answer = [&](uint32_t code, bool failure_minor) {
        wipe(password);
        if (failure_minor)
            msg->genFailure(code, HS_KEL_MAJOR, addFailureMinor(client_type));
        else
            msg->hsErrorResponse(code);
    };

    if (type_word >= 2) {
        hs_trace("KZTVHSMF: Add Kel: invalid connection manager");
        answer(HS_INVALID_PAYLOAD, true);
        return;
    }
    KelManagementType type = static_cast<KelManagementType>(type_word);
    __VTrace("nameLen=%d, pwdLen=%d", static_cast<int>(name_len), static_cast<int>(pwd_len));
    __VTrace("hostname=%s", shown(hostname).c_str());
    // In standalone mode the password must fit a token, or it would be lost at the next start.
    if (!validateAuthString(&password) || !validateHostnameString(&hostname) ||
        (!cluster && password.size() >= TOKEN_PLAIN_SIZE)) {
        __VErrorExternal("createConnectRecord: Bad name/password");
        answer(password_offset, false);
        return;
    }
    if (isDuplicateHostname(hostname)) {
        __VErrorExternal("createConnectRecord: Found duplicate hostname");
        answer(HS_KEL_ALREADY_CONNECTED, true);
        return;
    }
    uint32_t address;
    try {
        address = resolveIPAddress(hostname);
    } catch (IoException&) {
        __VError("KZTVHSMF: Add Kel: unable to resolve IP");
        answer(password_offset, true);
        return;
    }
    // The records hold their addresses in host order.
    if (findDuplicateIPAddress(hostname, ntohl(address)) != 0) {
        __VErrorExternal("KZTVHSMF: Add Kel: duplicate IPaddress");
        answer(HS_KEL_ALREADY_CONNECTED, true);
        return;
    }
    // Reaching the limit would end the server, which a local client must not be able to do.
    if (!vportsLeft(client_type == KEL_CLIENT ? 2 : 1)) {
        __VErrorExternal("KZTVHSMF: Add Kel: no vport left, maximum %d", maximum_vport);
        answer(HS_INVALID_PAYLOAD, true);
        return;
    }
    hs_log_surveillance_user_start(address, std::string(), hostname);

    uint64_t stamp = !password.empty() || cluster ? getMilliSecSinceEpoch() : 0;
    try {
        if (client_type == ZK_RLD_CLIENT) {
            __VTrace("Create a RLD Connection Record");
            RlqConnectionRecord* record = new RlqConnectionRecord(hostname);
            initAddedRecord(record, password, stamp, type);
            record->vport = allocateVport();
            __VTrace("name='%s' vport=%d", record->hostname.c_str(), static_cast<int>(record->vport));
            s_rlqConnectList.push_back(record);
            recordListChanged();
        } else if (client_type == KEL_CLIENT) {
            __VTrace("Create a KEL Connection Record");
            KelConnectionRecord* record = new KelConnectionRecord(hostname);
            initAddedRecord(record, password, stamp, type);
            record->vport = allocateVport();
            record->stream_vport = allocateVport();
            __VTrace("name='%s' vport=%d", record->hostname.c_str(), static_cast<int>(record->vport));
            s_kelConnectList.push_back(record);
            recordListChanged();
        } else {
            __VError("createConnectRecord: Unknown device type!");
            answer(HS_BAD_INPUT_PARM, false);
            return;
        }
    } catch (IoException&) {
        // The record resolves the name again; a name gone since the check gets the same answer.
        __VError("KZTVHSMF: Add Kel: unable to resolve IP");
        answer(password_offset, true);
        return;
    }
    wipe(password);
    markKvoNetConfig();
    msg->genResponse(HS_KEL_MAJOR, client_type == KEL_CLIENT ? KEL_ADD_CONNECTION_RESPONSE
                                                            : ZK_RLD_ADD_CONNECTION_RESPONSE);
    __VTrace("HsMain::createConnectRecord OK");
}

void HsMain::procSetPlatformPassword(Message* msg, int client_type) {
    size_t length = payloadBytes(msg);
    uint32_t pwd_len = length >= 2 ? read16(msg->payload) : 0;
    if (length < 2 || length < pwd_len + 2) {
        __VErrorExternal("Bad password length pwdLen=%d", static_cast<int>(pwd_len));
        msg->hsErrorResponse(HS_BAD_INPUT_PARM);
        return;
    }
    std::string password(reinterpret_cast<const char*>(msg->payload + 2), pwd_len);
    explicit_bzero(msg->payload + 2, pwd_len);
    __VTrace("pwdLen=%d", static_cast<int>(pwd_len));
    if (client_type != KEL_CLIENT && client_type != ZK_RLD_CLIENT) {
        __VErrorInternal("Unknown client type =%d", client_type);
        wipe(password);
        msg->genFailure(HS_BAD_INPUT_PARM + 2, HS_KEL_MAJOR, ZK_RLD_SET_PLATFORM_PWD_FAILURE);
        return;
    }
    // In standalone mode the password must fit a token, or it would be lost at the next start.
    bool cluster = client_manager.getVEVMode() == CLUSTER_MODE;
    if (!validateAuthString(&password) || (!cluster && password.size() >= TOKEN_PLAIN_SIZE)) {
        __VErrorExternal("Password is not valid!");
        wipe(password);
        msg->genFailure(HS_BAD_INPUT_PARM + 2, HS_KEL_MAJOR,
                        client_type == KEL_CLIENT ? KEL_SET_PLATFORM_PWD_FAILURE : ZK_RLD_SET_PLATFORM_PWD_FAILURE);
        return;
    }
    uint64_t now = getMilliSecSinceEpoch();
    uint32_t vport = msg->hsGetVport();
    bool found = client_type == KEL_CLIENT
                     ? setPassword(getConnectionRecordFromVport(vport), password, now, &updateSameKelMtmsAuthtoks)
                     : setPassword(getConnectRecordFromVport(vport), password, now, &updateSameRlqMtmsAuthtoks);
    wipe(password);
    if (!found) {
        msg->hsErrorResponse(HS_BAD_VPORT);
        return;
    }
    markKvoNetConfig();
    msg->genResponse(HS_KEL_MAJOR,
                     client_type == KEL_CLIENT ? KEL_SET_PLATFORM_PWD_RESPONSE : ZK_RLD_SET_PLATFORM_PWD_RESPONSE);
}

bool HsMain::validateAuthString(std::string* text) {
    if (text == nullptr) return false;
    int bad = firstBadChar(text);
    if (bad < 0) return true;
    // The character belongs to a secret: its position only.
    hs_trace("KZTVHSMF: HsMain::validateAuthString, bad char at[%d]", bad);
    return false;
}

bool HsMain::validateHostnameString(std::string* text) {
    if (text == nullptr) return false;
    int bad = firstBadChar(text);
    if (bad < 0) return true;
    hs_trace("KZTVHSMF: HsMain::validateHostnameString(%s), bad char at[%d] = 0x%x", shown(*text).c_str(), bad,
             static_cast<unsigned char>((*text)[static_cast<size_t>(bad)]));
    return false;
}
