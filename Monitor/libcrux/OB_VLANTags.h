// The one rule for the VLAN tags a frame carries between its Ethernet addresses and its own
// type/length field, as a trunk's mirror port delivers them: 802.1Q (0x8100), 802.1ad (0x88A8)
// and the older provider tag 0x9100, stacked to any depth the frame holds. The packet decoder
// reads the frame behind them; the capture driver measures frames by them.
#pragma once

#include <cstdint>

namespace OB_VLANTags {

constexpr uint32_t kTypeOffset = 12;  // the first type field follows the two addresses
constexpr uint32_t kTagLength = 4;

inline bool isTagType(uint16_t type) { return type == 0x8100 || type == 0x88A8 || type == 0x9100; }

// The bytes of tags in front of the frame's own type/length field (0 for an untagged frame), of
// a frame of `captured` bytes; -1 when the tags, or the type field after them, run past them.
inline int64_t length(const unsigned char* frame, uint32_t captured) {
  uint32_t at = kTypeOffset;
  for (;;) {
    if (captured < 2 || at > captured - 2) return -1;
    const uint16_t type = static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
    if (!isTagType(type)) return at - kTypeOffset;
    at += kTagLength;
  }
}

}  // namespace OB_VLANTags
