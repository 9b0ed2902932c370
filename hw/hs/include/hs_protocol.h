// Shared constants of the HS definitions.
#ifndef HS_PROTOCOL_H
#define HS_PROTOCOL_H

#include <cstdint>

// Running mode.
constexpr uint32_t CLUSTER_MODE = 0;
constexpr uint32_t STANDALONE_MODE = 1;
// Platform.
constexpr uint32_t ON_QRV = 0;
constexpr uint32_t ON_KVO = 1;

#endif
