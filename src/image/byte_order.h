// SPDX-License-Identifier: GPL-3.0-or-later
// Little- and big-endian integers in byte buffers: the one place the formats
// read and write multi-byte fields. Reads take any alignment; writes store the
// low bits of the value (callers clamp where a field must saturate).
#pragma once

#include <cstdint>
#include <vector>

namespace tavrelo {

inline uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t GetSignedLE32(const uint8_t* p) { return int32_t(GetLE32(p)); }
inline uint16_t GetBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t GetBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
// The byte order chosen at run time (TIFF files say theirs in the header).
inline uint16_t Get16(const uint8_t* p, bool littleEndian) { return littleEndian ? GetLE16(p) : GetBE16(p); }
inline uint32_t Get32(const uint8_t* p, bool littleEndian) { return littleEndian ? GetLE32(p) : GetBE32(p); }

inline void PutLE16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The same, appended to a byte vector.
inline void AppendLE16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
inline void AppendLE32(std::vector<uint8_t>& v, uint32_t x) {
  AppendLE16(v, x);
  AppendLE16(v, x >> 16);
}
inline void AppendBE16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
inline void AppendBE32(std::vector<uint8_t>& v, uint32_t x) {
  AppendBE16(v, x >> 16);
  AppendBE16(v, x);
}

}  // namespace tavrelo
