// Little-endian integers in byte buffers, for file and wire records read and written byte by
// byte. Pure inline functions; any thread.
#pragma once

#include <cstdint>

namespace orbusta {

inline void Put16(uint8_t* P, uint16_t V) {
    P[0] = static_cast<uint8_t>(V);
    P[1] = static_cast<uint8_t>(V >> 8);
}
inline void Put32(uint8_t* P, uint32_t V) {
    for (int i = 0; i < 4; ++i) P[i] = static_cast<uint8_t>(V >> (8 * i));
}
inline uint16_t Get16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
inline uint32_t Get32(const uint8_t* P) {
    return uint32_t{P[0]} | (uint32_t{P[1]} << 8) | (uint32_t{P[2]} << 16) | (uint32_t{P[3]} << 24);
}

}  // namespace orbusta
