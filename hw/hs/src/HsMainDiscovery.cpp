// Automatic discovery of service processors and power controllers.
#include "HsMain.h"

void HsMain::auto_discover() {}
