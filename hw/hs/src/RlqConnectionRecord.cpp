#include "RlqConnectionRecord.h"

void RlqConnectionRecord::dumpState(FILE*) {}
