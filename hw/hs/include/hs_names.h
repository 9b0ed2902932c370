// Trace names of protocol codes and states. The texts are constant.
#ifndef HS_NAMES_H
#define HS_NAMES_H

#include <string>

const char* convertClientTypeToStr(int client_type);
const char* convertMajorOpToStr(int major);
const char* convertMinorOpToStr(int major, int minor);
const char* convertJnxPowerStateToStr(int state);
const char* convertJnxRunStateToStr(int state);
const char* convertConnStateToStr(int state);
const char* convertTargetOpToStr(int target, int opcode);
const char* convertResponseErrToStr(int status);
std::string convertTargetToStr(int target);

#endif
