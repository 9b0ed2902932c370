// The dispatch of local client requests, by major and then by minor opcode.
#include <cstdio>
#include <cstring>

#include "HsClient.h"
#include "HsException.h"
#include "HsMain.h"
#include "Message.h"
#include "hs_names.h"
#include "hs_util.h"

namespace {

// Shared by all clients in the process. It is a pointer so that setAgentStarter() can put another
// function in place of the default.
HsClient::AgentStarter s_agent_starter = &HsMain::startKorvAgent;

// Takes an index in 32-bit words, not bytes: word 3 is read from offset 12. It checks no length,
// so the caller must have compared payload_len first. The memcpy avoids any need for the payload
// to be aligned.
uint32_t payloadWord(const Message* msg, int word) {
    uint32_t value = 0;
    memcpy(&value, msg->payload + 4 * word, sizeof value);
    return value;
}

enum TraceKind { TRACE_DEBUG, TRACE_PLAIN, TRACE_DETAIL };

// The text goes through "%s" in each case, so a percent sign in a table entry is printed and not
// taken as a format.
void traceLine(TraceKind kind, const char* text) {
    switch (kind) {
        case TRACE_DEBUG: __VDebug("%s", text); break;
        case TRACE_PLAIN: hs_trace("%s", text); break;
        case TRACE_DETAIL: __VTrace("%s", text); break;
    }
}

using QueryBuilder = void (*)(ClientManager&, GlobalConfig&, Message*);

// One query: the minor opcode that selects it, how and what to trace, and the function that turns
// the request into its answer in place. The builder does not send; processHsQuery() does that
// after it returns.
struct QueryRow {
    uint8_t minor;
    TraceKind kind;
    const char* text;
    QueryBuilder build;  // null: the version answer, which queues itself
};

// A new query needs only a row here. The lambdas capture nothing, so they convert to plain
// function pointers, and their common signature lets a row use the client manager, the
// configuration or HsMain alike. Each minor should appear once, because the search in
// processHsQuery() does not stop at the first match and a later row would win.
const QueryRow kQueries[] = {
    {QUERY_RLDS_REQUEST, TRACE_DEBUG, "HsClient::processHsQuery() QUERY_RLDS_REQUEST",
     [](ClientManager& cm, GlobalConfig&, Message* m) { cm.buildQueryRldResponse(m); }},
    {QUERY_WTNS_REQUEST, TRACE_DEBUG, "HsClient::processHsQuery() QUERY_WTNS_REQUEST",
     [](ClientManager& cm, GlobalConfig&, Message* m) { cm.buildQueryWtnResponse(m); }},
    {QUERY_GLOBAL_WTNS_REQUEST, TRACE_DEBUG, "HsClient::processHsQuery() QUERY_GLOBAL_WTNS_REQUEST",
     [](ClientManager&, GlobalConfig& gc, Message* m) { gc.buildQueryGlobalWtnResponse(m); }},
    {QUERY_GLOBAL_RLDS_REQUEST, TRACE_DEBUG, "HsClient::processHsQuery() QUERY_GLOBAL_RLDS_REQUEST",
     [](ClientManager&, GlobalConfig& gc, Message* m) { gc.buildQueryGlobalRldResponse(m); }},
    {QUERY_VERSION_REQUEST, TRACE_DEBUG, "HsClient::processHsQuery() QUERY_VERSION_REQUEST", nullptr},
    {QUERY_KELS_REQUEST, TRACE_DEBUG, "HsClient::processHsQuery() QUERY_KELS_REQUEST",
     [](ClientManager& cm, GlobalConfig&, Message* m) { cm.buildQueryKelResponse(m); }},
    {QUERY_KEL_DATA_REQUEST, TRACE_DEBUG, "HsClient::processHsQuery() QUERY_KEL_DATA_REQUEST",
     [](ClientManager& cm, GlobalConfig&, Message* m) { cm.buildKelDataResponse(m); }},
    {QUERY_GLOBAL_IPS_REQUEST, TRACE_PLAIN, "KZTVHCLL: ->HsClient::processHsQuery() QUERY_GLOBAL_IPS_REQUEST",
     [](ClientManager&, GlobalConfig& gc, Message* m) { gc.buildQueryGlobalIPResponse(m); }},
    {QUERY_REMOTE_WTNS_REQUEST, TRACE_PLAIN, "KZTVHCLL: ->HsClient::processHsQuery() QUERY_REMOTE_WTNS_REQUEST",
     [](ClientManager&, GlobalConfig& gc, Message* m) { gc.buildQueryRemoteWtnResponse(m); }},
    {QUERY_REMOTE_RLDS_REQUEST, TRACE_PLAIN, "KZTVHCLL: ->HsClient::processHsQuery() QUERY_REMOTE_RLDS_REQUEST",
     [](ClientManager&, GlobalConfig& gc, Message* m) { gc.buildQueryRemoteRldResponse(m); }},
    {QUERY_VSLIPD_REQUEST, TRACE_DETAIL, "HsClient::processHsQuery() QUERY_VSLIPD_REQUEST",
     [](ClientManager& cm, GlobalConfig&, Message* m) { cm.buildQueryVSLIPResponse(m); }},
    {QUERY_ZK_RLDS_REQUEST, TRACE_DEBUG, "QUERY_ZK_RLDS_REQUEST",
     [](ClientManager&, GlobalConfig&, Message* m) { HsMain::getRlqConnectionList(m); }},
    {QUERY_ZK_RLD_DATA_REQUEST, TRACE_DEBUG, "HsClient::processHsQuery() QUERY_ZK_RLD_DATA_REQUEST",
     [](ClientManager& cm, GlobalConfig&, Message* m) { cm.buildRlqDataResponse(m); }},
    {QUERY_IB_SWITCHES_REQUEST, TRACE_PLAIN, "KZTVHCLL: ->HsClient::processHsQuery() QUERY_IB_SWITCHES_REQUEST",
     [](ClientManager& cm, GlobalConfig&, Message* m) { cm.buildQueryIBSwitch(m); }},
    {QUERY_VEV_MODE_REQUEST, TRACE_DEBUG, "HsClient::processHsQuery() QUERY_VEV_MODE__REQUEST",
     [](ClientManager& cm, GlobalConfig&, Message* m) { cm.buildVEVModeResponse(m); }},
    {QUERY_KEL_RLD_REQUEST, TRACE_DEBUG, "HsClient::processHsQuery() QUERY_KEL_RLD_REQUEST",
     [](ClientManager& cm, GlobalConfig&, Message* m) { cm.buildKelRlqResponse(m); }},
};

// What becomes of a service-processor or power-controller command.
enum KelAction {
    KEL_ROUTE_KEL,       // pass-through to the service processor at the vport
    KEL_ROUTE_RLD,       // pass-through to the power controller at the vport
    KEL_ADD,             // add-connection request for the main object
    KEL_CHANGE_PWD,
    KEL_RESET,
    KEL_SET_PLATFORM_PWD,
    KEL_TEMP_DISCONNECT,
    RLD_RESET,
};

// One command: processKelCommand() finds the row by minor and then works from action alone, so
// several minors can share one treatment.
struct KelRow {
    uint8_t minor;
    const char* text;
    KelAction action;
    // When true, the command is refused in cluster mode unless RUN_ADD is set; outside cluster
    // mode it has no effect.
    bool cluster_needs_run_add;
};

// The add and the set-password commands each have a KEL and a ZK_RLD minor mapped to the same
// action. The builder is given no minor as an argument, so only the message itself still tells the
// two apart.
const KelRow kKelCommands[] = {
    {KEL_PASSTHROUGH_REQUEST, "HsClient Get KEL_PASSTHROUGH REQUEST.", KEL_ROUTE_KEL, false},
    {KEL_ADD_CONNECTION_REQUEST, "HsClient Get KEL_ADD_CONNECTION REQUEST.", KEL_ADD, true},
    {KEL_CHANGE_PASSWORD_REQUEST, "HsClient Get KEL_CHANGE_PASSWORD REQUEST.", KEL_CHANGE_PWD, true},
    {KEL_RESET_CONNECTION_REQUEST, "HsClient Get KEL_RESET_CONNECTION REQUEST.", KEL_RESET, false},
    {KEL_SET_PLATFORM_PWD_REQUEST, "Get KEL_SET_PLATFORM_PWD REQUEST.", KEL_SET_PLATFORM_PWD, true},
    {KEL_TEMP_DISCONNECT_ALL_KELS_REQUEST, "Get KEL_TEMP_DISCONNECT_ALL_KELS REQUEST.", KEL_TEMP_DISCONNECT, true},
    {ZK_RLD_PASSTHROUGH_REQUEST, "HsClient Get ZK_RLD_PASSTHROUGH REQUEST.", KEL_ROUTE_RLD, false},
    {ZK_RLD_ADD_CONNECTION_REQUEST, "HsClient Get ZK_RLD_ADD_CONNECTION REQUEST.", KEL_ADD, true},
    {ZK_RLD_RESET_CONNECTION_REQUEST, "HsClient Get RLD_RESET_CONNECTION REQUEST.", RLD_RESET, false},
    {ZK_RLD_SET_PLATFORM_PWD_REQUEST, "Get ZK_RLD_SET_PLATFORM_PWD REQUEST.", KEL_SET_PLATFORM_PWD, true},
};

}  // namespace

// Replaces the function that processHsBasicRegister() calls to start an agent; null brings back
// HsMain::startKorvAgent.
void HsClient::setAgentStarter(AgentStarter starter) {
    s_agent_starter = starter != nullptr ? starter : &HsMain::startKorvAgent;
}

// Gives up ownership of the current request. The header pointer is cleared with it because it
// refers to that message. A second call returns null, which is why processRequest() can delete the
// result at its end even after a handler has answered or passed the request on.
Message* HsClient::takeRequest() {
    Message* msg = new_msg;
    new_msg = nullptr;
    hdr_ptr = nullptr;
    return msg;
}

// Turns new_msg, already filled in by a builder, into a queued answer. Afterwards new_msg and
// hdr_ptr are null, so a handler must read whatever it needs from the header before calling this.
void HsClient::sendAnswer() {
    Message* answer = takeRequest();
    // The request was already answered or handed on, so there is nothing to send.
    if (answer == nullptr) return;
    // The client reads exactly header length bytes after the header.
    answer->header_len = static_cast<int>(HS_HEADER_SIZE);
    // The header's length field has 16 bits. A payload of 70000 bytes would be announced as 4464
    // and the client would lose its place in the stream, so an error answer replaces it.
    if (answer->payload_len < 0 || answer->payload_len > 0xFFFF) answer->hsErrorResponse(HS_INVALID_PAYLOAD);
    // payload_len is read again here because the error response may have changed it. The field is
    // set before sendMessage(), which converts the header.
    answer->hsGetHdrPtr()->length = static_cast<uint16_t>(answer->payload_len);
    sendMessage(answer);
}

// Builds the error in the request itself, so new_msg must still be held: call it before
// takeRequest(), never after.
void HsClient::answerError(uint32_t rc) {
    new_msg->hsErrorResponse(rc);
    sendAnswer();
}

void HsClient::badMajorOpcodeHandler() { answerError(HS_INVALID_MAJOR_OPCODE); }

void HsClient::badMinorOpcodeHandler() { answerError(HS_INVALID_MINOR_OPCODE); }

void HsClient::badVportHandler() { answerError(HS_BAD_VPORT); }

// Sends its own answer, unlike the builders in kQueries, so processHsQuery() must not call
// sendAnswer() after it.
void HsClient::queryHsVersionHandler() {
    __VInPrint("HsClient::queryHsVersionHandler()");
    new_msg->hsQueryHsVersionResponse();
    sendAnswer();
    __VOutPrint("HsClien::queryHsVersionHandler()");
}

// Selects the handler by major opcode; the handler then checks the minor. Each handler answers the
// request, hands it on or leaves it, and a request that is left is deleted at the end. An
// HsException ends only this request, while an IoException goes on to the caller of
// processMessages().
void HsClient::processRequest() {
    try {
        switch (hdr_ptr->major) {
            case HS_QUERY: processHsQuery(); break;
            case HS_REGISTER: processHsRegister(); break;
            case HS_WTN_PASS_THROUGH: processWtnPassThrough(); break;
            case HS_KEL_MAJOR: processKelCommand(); break;
            case HS_IB_MAJOR: processIBCommand(); break;
            case HS_RLD_PASS_THROUGH: processRldPassThrough(); break;
            case HS_VSERIAL: processVirtualSerial(); break;
            case HS_ASYNC: processAgentReport(); break;
            default: badMajorOpcodeHandler(); break;
        }
    } catch (IoException&) {
        // The rethrow skips the delete at the end of the method, so the request is released here.
        delete takeRequest();
        throw;
    } catch (HsException& e) {
        // Client bytes must not end the server, whatever a handler ran into.
        std::string text = e.getErrorMessage();
        __VErrorInternal("HsClient request dropped: %s", text.c_str());
    }
    // A handler that neither answered nor handed the request on drops it.
    delete takeRequest();
}

// The main object applies an agent report and keeps nothing; no async gets an answer.
void HsClient::processAgentReport() {
    // The report is only lent to HsMain, so it is still deleted below; other minors are dropped
    // without an answer.
    if (hdr_ptr->minor == RM_HS_ASYNC) HsMain::processRMHsAsync(new_msg);
    delete takeRequest();
}

void HsClient::processHsQuery() {
    // Copied because sendAnswer() sets hdr_ptr to null.
    uint8_t minor = hdr_ptr->minor;
    __VInPrint("HsClient::processHsQuery(%s)", convertMinorOpToStr(HS_QUERY, minor));
    const QueryRow* row = nullptr;
    for (const QueryRow& q : kQueries)
        if (q.minor == minor) row = &q;
    if (row == nullptr) {
        __VErrorExternal("HsClient::processHsQuery() BAD_MINOR_OPCODE");
        badMinorOpcodeHandler();
    } else {
        traceLine(row->kind, row->text);
        if (row->build == nullptr) {
            queryHsVersionHandler();
        } else {
            // A builder that finds no client throws before sendAnswer() runs, so new_msg is still
            // held and badVportHandler() can turn it into the HS_BAD_VPORT answer.
            try {
                row->build(client_manager, global_config, new_msg);
                sendAnswer();
            } catch (ClientNotFoundException&) {
                hs_trace("KZTVHCLD: HsClient:processMessages got a ClientNotFoundException, client_id = %d",
                         client_number);
                badVportHandler();
            }
        }
    }
    __VOutPrint("HsClient::processHsQuery()");
}

// The first three kinds are registered by this class with global_config. The others go to the
// client manager together with ownership of the message, so no answer is sent from here.
void HsClient::processHsRegister() {
    uint32_t local_ip = global_config.getLocalIpAddress();
    switch (hdr_ptr->minor) {
        case REG_PVB_REQUEST:
        case REG_EL_REQUEST:
        case REG_MASK_REQUEST:
            processHsBasicRegister();
            break;
        case REG_KEL_ASYNC_REQUEST:
        case REG_RPC_OUT_REQUEST:
        case REG_CIM_CLIENTD_REQUEST:
        case REG_ZK_RLD_ASYNC_REQUEST:
        case REG_SEND_TO_CLIENT_REQUEST:
            client_manager.hsRegistrationRequest(takeRequest(), client_number, local_ip);
            break;
        default:
            badMinorOpcodeHandler();
            break;
    }
}

// Registers this client for a fixed list or for a mask of its own choice. The payload holds the
// address, the seconds and the microseconds, three words or 12 bytes; a mask request adds the mask
// as a fourth word, which makes 16. A refusal is answered with the failure minor that belongs to
// the request.
void HsClient::processHsBasicRegister() {
    uint8_t minor = hdr_ptr->minor;
    uint32_t mask = 0;
    uint8_t fail_minor = 0;
    int wanted_len = 12;
    switch (minor) {
        case REG_PVB_REQUEST: mask = HS_PVB_LIST; fail_minor = REG_PVB_FAILURE; break;
        case REG_EL_REQUEST: mask = HS_EL_LIST; fail_minor = REG_EL_FAILURE; break;
        default: fail_minor = REG_MASK_FAILURE; wanted_len = 16; break;
    }
    // Setting the scope flag after the start keeps later mask requests from starting the agent
    // again while the flag stays set.
    if (minor == REG_MASK_REQUEST && client_manager.getVEVMode() == CLUSTER_MODE &&
        client_manager.getVEVPlatform() == ON_KVO && !client_manager.korvRunGlobalScope()) {
        s_agent_starter("traz");
        client_manager.setKorvRunGlobalScope(true);
    }
    // The length test must come first: it short-circuits, so payloadWord() does not read from a
    // payload of the wrong size. An address of 0xFFFFFFFF is refused with the same error.
    if (new_msg->payload_len != wanted_len || payloadWord(new_msg, 0) == 0xFFFFFFFF) {
        new_msg->hsRegisterFail(fail_minor, HS_INVALID_PAYLOAD);
        sendAnswer();
        return;
    }
    // Word 3 exists only in the 16-byte form, so it is read after the length check and for this
    // minor alone.
    if (minor == REG_MASK_REQUEST) mask = payloadWord(new_msg, 3);

    RegListRecord record;
    record.client_id = static_cast<uint32_t>(client_number);
    record.ip_address = payloadWord(new_msg, 0);
    record.start_time.tv_sec = static_cast<int32_t>(payloadWord(new_msg, 1));
    record.start_time.tv_usec = static_cast<int32_t>(payloadWord(new_msg, 2));
    record.reg_mask = mask;
    // Zero stands for success; both refusals set a reason code, so they can share one answer path
    // below.
    uint32_t failure = 0;
    try {
        global_config.localRegUp(new_msg, record);
    } catch (RegDupException&) {
        failure = HS_DUPLICATE_REG;
    } catch (RegMaxExceededException&) {
        failure = HS_FULL_REG_LIST;
    }
    if (failure != 0) {
        new_msg->hsRegisterFail(fail_minor, failure);
        hs_trace("KZTVHSCD: Writing HsClient, fd = %d, client_id = %d.", fd, client_number);
        sendAnswer();
        return;
    }
    // Set only after localRegUp() has succeeded, since it makes the destructor call localRegDown()
    // for this client number.
    client_registered = true;
    if (minor == REG_MASK_REQUEST) {
        new_msg->hsRegisterResponse(REG_MASK_RESPONSE);
        hs_trace("KZTVHSCD: Writing HsClient, fd = %d, client_id = %d.", fd, client_number);
        sendAnswer();
    } else {
        // The registration list's own messages tell the client.
        delete takeRequest();
    }
}

// Passes the request to the client at the vport named in the header. Success produces no answer
// here; only a wrong minor or an unknown vport is answered directly.
void HsClient::processWtnPassThrough() {
    if (hdr_ptr->minor != WTN_REQUEST) {
        badMinorOpcodeHandler();
        return;
    }
    printf("HsClient::processWtnPassThrough client_number is %d\n", client_number);
    fflush(stdout);
    try {
        // The request is released only after the send returns. If no client is found, new_msg is
        // still held and can carry the error; releasing it first would leave badVportHandler()
        // with a null pointer.
        global_config.sendToVport(new_msg, static_cast<uint32_t>(client_number), hdr_ptr->vport, WTN_CLIENT);
        takeRequest();
    } catch (ClientNotFoundException&) {
        badVportHandler();
    }
}

// Works like processWtnPassThrough(), but accepts two minors and looks for the vport among
// RLD_CLIENT clients.
void HsClient::processRldPassThrough() {
    uint8_t minor = hdr_ptr->minor;
    if (minor != RLD_NO_DATA_REQUEST && minor != RLD_DATA_REQUEST) {
        badMinorOpcodeHandler();
        return;
    }
    printf("HsClient::processRldPassThrough client_number is %d\n", client_number);
    fflush(stdout);
    try {
        global_config.sendToVport(new_msg, static_cast<uint32_t>(client_number), hdr_ptr->vport, RLD_CLIENT);
        // Ownership has passed to the receiver, so the returned pointer is dropped and not
        // deleted.
        takeRequest();
    } catch (ClientNotFoundException&) {
        __VWarning("In processRldPassThrough::Got Client Not Found Exception!!");
        badVportHandler();
    }
}

// Handles a command in one of three ways: routed to a device by vport, handed whole to the client
// manager, or given to a builder whose result decides whether an answer goes out now.
void HsClient::processKelCommand() {
    uint8_t minor = hdr_ptr->minor;
    bool cluster = client_manager.getVEVMode() == CLUSTER_MODE;
    const KelRow* row = nullptr;
    for (const KelRow& k : kKelCommands)
        if (k.minor == minor) row = &k;
    // The null test guards the use of row after it. In cluster mode without RUN_ADD,
    // KEL_ADD_CONNECTION_REQUEST is answered like an unknown minor, while
    // KEL_RESET_CONNECTION_REQUEST still goes through.
    if (row == nullptr || (row->cluster_needs_run_add && cluster && !RUN_ADD)) {
        __VErrorExternal("Unknown minor opcode <0x%x>!", minor);
        badMinorOpcodeHandler();
        return;
    }
    __VTrace("%s", row->text);

    if (row->action == KEL_ROUTE_KEL || row->action == KEL_ROUTE_RLD) {
        // The device link converts only frames that carry the marker and then
        // assigns its own token, so every routed request gets a reply that
        // finds its way back.
        hdr_ptr->bop = HS_BOP;
        uint32_t vport = hdr_ptr->vport;
        try {
            if (row->action == KEL_ROUTE_KEL)
                client_manager.sendToKelVport(new_msg, client_number, vport);
            else
                client_manager.sendToRldVport(new_msg, client_number, vport);
            takeRequest();
        } catch (ClientNotFoundException&) {
            if (row->action == KEL_ROUTE_KEL) {
                if (cluster)
                    __VWarning("In processKelCommand::KEL_PASSTHROUGH_REQUEST::Got Client Not Found Exception c!!");
                else
                    __VWarning("In processKelCommand::KEL_PASSTHROUGH_REQUEST::Got Client Not Found Exception!!");
            } else {
                if (cluster)
                    __VWarning("In processKelCommand::RLQ_PASSTHROUGH_REQUEST::Got Client Not Found Exception c!!");
                else
                    __VWarning("In processKelCommand::RLQ_PASSTHROUGH_REQUEST::Got Client Not Found Exception!!");
            }
            badVportHandler();
        }
        return;
    }

    if (row->action == KEL_TEMP_DISCONNECT) {
        // The manager receives the message for good, so nothing is answered from here.
        client_manager.temporarilyDisconnectAllKels(takeRequest());
        return;
    }

    // A builder that throws leaves the request here; one that returns false kept it.
    bool answer_now = false;
    // The routed and disconnect actions have returned above, so default is reached by none of the
    // rows in the table.
    switch (row->action) {
        case KEL_ADD: answer_now = client_manager.buildAddKelResponse(new_msg); break;
        case KEL_CHANGE_PWD: answer_now = client_manager.buildChangeKelPasswordResponse(new_msg); break;
        case KEL_RESET: answer_now = client_manager.buildResetKelConnectionResponse(new_msg); break;
        case KEL_SET_PLATFORM_PWD: answer_now = client_manager.buildSetKelPlatformPasswordResponse(new_msg); break;
        case RLD_RESET: answer_now = client_manager.buildResetConnectionResponse(ZK_RLD_CLIENT, new_msg); break;
        default: break;
    }
    // On true, new_msg holds the finished answer. On false the manager has kept the message, so it
    // is released without a delete; otherwise processRequest() would free it while still in use.
    if (answer_now)
        sendAnswer();
    else
        takeRequest();
}

void HsClient::processIBCommand() {
    uint8_t minor = hdr_ptr->minor;
    if (minor != IB_ADD_SWITCH_REQUEST && minor != IB_REMOVE_SWITCH_REQUEST) {
        badMinorOpcodeHandler();
        return;
    }
    // Both calls work on new_msg, which becomes the answer, and may also return a separate message
    // to be sent as an async; null means there is none.
    Message* async = minor == IB_ADD_SWITCH_REQUEST ? client_manager.addIBSwitch(new_msg)
                                                    : client_manager.removeIBSwitch(new_msg);
    // The answer is queued before the async is handed over, so the requester's answer enters its
    // queue first.
    sendAnswer();
    if (async != nullptr) client_manager.sendIBSwitchAsync(async);
}

// A list request is answered at once. Open, close and write go to the client manager, which
// reports whether it took the message.
void HsClient::processVirtualSerial() {
    printf("process virtual serial start\n");
    fflush(stdout);
    uint8_t minor = hdr_ptr->minor;
    if (minor == VSERIAL_LIST_REQUEST) {
        client_manager.buildListVirtualSerialResponse(new_msg);
        sendAnswer();
        return;
    }
    if (minor != VSERIAL_OPEN_REQUEST && minor != VSERIAL_CLOSE_REQUEST && minor != VSERIAL_WRITE_REQUEST) {
        badMinorOpcodeHandler();
        return;
    }
    bool taken = false;
    if (minor == VSERIAL_OPEN_REQUEST)
        taken = client_manager.sendOpenVirtualSerial(new_msg);
    else if (minor == VSERIAL_CLOSE_REQUEST)
        taken = client_manager.sendCloseVirtualSerial(new_msg);
    else
        taken = client_manager.sendWriteVirtualSerial(new_msg);
    // True means the manager now owns the message, so it is only released here. False means it is
    // still ours and goes back to the client in the state the call left it.
    if (taken)
        takeRequest();
    else
        sendAnswer();
}
