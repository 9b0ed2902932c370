// The connection record of one power controller.
#ifndef HS_RLQ_CONNECTION_RECORD_H
#define HS_RLQ_CONNECTION_RECORD_H

#include <cstdio>

class RlqConnectionRecord {
public:
    void dumpState(FILE* out);
};

#endif
