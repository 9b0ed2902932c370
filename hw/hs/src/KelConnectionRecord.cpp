#include "KelConnectionRecord.h"

void KelConnectionRecord::dumpState(FILE*) {}
