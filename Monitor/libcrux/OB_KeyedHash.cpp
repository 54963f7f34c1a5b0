#include "OB_KeyedHash.h"

#include "OB_Tools.h"

namespace {

// Up to 8 bytes as a little-endian word.
uint64_t wordOf(const unsigned char* bytes, size_t count) {
  uint64_t word = 0;
  for (size_t i = 0; i < count; ++i) word |= uint64_t{bytes[i]} << (8 * i);
  return word;
}

// From the kernel's pool: the library's random_device may read the processor's generator
// instead, which is not the source this secret is meant to come from.
OB_KeyedHash drawn() {
  unsigned char secret[16];
  OB_Tools::randomBytes(secret, sizeof secret);
  return OB_KeyedHash(wordOf(secret, 8), wordOf(secret + 8, 8));
}

}  // namespace

const OB_KeyedHash& OB_KeyedHash::process() {
  // A function's own static: drawn by whichever asks first, the load below or a table that
  // hashes while the libraries load, so that no key is ever hashed under a secret not drawn yet.
  static const OB_KeyedHash hash = drawn();
  return hash;
}

namespace {

// Drawn as the process starts, so that no packet waits for the system's random source.
[[maybe_unused]] const OB_KeyedHash& drawnAtStart = OB_KeyedHash::process();

}  // namespace

uint64_t OB_KeyedHash::ofBytes(const void* bytes, size_t length) const {
  const auto* at = static_cast<const unsigned char*>(bytes);
  State state = start();
  size_t left = length;
  for (; left >= 8; at += 8, left -= 8) absorb(state, wordOf(at, 8));
  return finish(state, uint64_t{length & 0xff} << 56 | wordOf(at, left));
}
