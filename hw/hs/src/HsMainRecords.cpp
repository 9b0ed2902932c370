// The connection-record table of the main object.
#include "HsMain.h"

void HsMain::checkConnectionTimers(Timer&, int) {}
