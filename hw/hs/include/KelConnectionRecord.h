// The connection record of one service processor.
#ifndef HS_KEL_CONNECTION_RECORD_H
#define HS_KEL_CONNECTION_RECORD_H

#include <cstdio>

class KelConnectionRecord {
public:
    void dumpState(FILE* out);
};

#endif
