// Reports of the resource-manager agent: inventory changes and the domain password.
#include "HsMain.h"
#include "Message.h"

// The caller keeps and frees the report.
void HsMain::processRMHsAsync(Message*) {}
