// The connection-record table of the main object.
#include "HsMain.h"
#include "Message.h"

void HsMain::checkConnectionTimers(Timer&, int) {}

// Until the power-controller list is kept, the query is refused.
int HsMain::getRlqConnectionList(Message* msg) {
    msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE);
    return 0;
}

bool HsMain::removeDupConnectionRecord(KelConnectionRecord*, int) { return false; }

bool HsMain::removeDupConnectionRecord(RlqConnectionRecord*, int) { return false; }
