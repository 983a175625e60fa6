// SPDX-License-Identifier: GPL-3.0-or-later
// IPTC records, bare (TIFF tag 33723) or inside a JPEG APP13 segment
// ("Photoshop 3.0" image resources, resource 0x0404).
#pragma once

#include <cstdint>
#include <vector>

#include "image/params.h"

namespace tavrelo {

// Appends the IPTC records found in an APP13 payload (also accepts bare IPTC
// records starting with 0x1C). Returns false on malformed data; records read
// before the fault are kept.
bool ParseIPTCSegment(const uint8_t* data, int64_t length, TIEIPTCInfoList& into);

// The list as IPTC-IIM records (0x1C, record, data set, 16-bit length, data; data
// longer than 32767 bytes is cut): what a TIFF file keeps in tag 33723 and the
// APP13 segment in its IPTC resource.
std::vector<uint8_t> BuildIPTCRecords(const TIEIPTCInfoList& list);

// APP13 payload holding the list's records; empty when the list is empty.
std::vector<uint8_t> BuildIPTCSegment(const TIEIPTCInfoList& list);

}  // namespace tavrelo
