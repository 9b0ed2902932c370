// Requests the client manager queues for the main object.
#include "HsMain.h"

void HsMain::processMessages() {}
