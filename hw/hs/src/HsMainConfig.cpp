// The main object's configuration files: session table, network configuration
// and the run-time trace options.
#include "HsMain.h"

void HsMain::parseKvoSessionConfig() {}

void HsMain::parseKvoNetConfig() {}

void HsMain::writeKvoNetConfig() {}

void HsMain::resetRunTimeParameter() {}
