// The one keyed hash of every table whose keys a sender chooses: the capture's sessions and
// address pairs, the analysis engine's clients, servers, names and domain cache, and what the
// files they fill bring back. SipHash-1-3 (one compression round a word, three to finish) under
// a secret of 128 bits drawn once per process: a sender who cannot read the process cannot
// choose keys that share a slot, whatever the table's own mixing. The hash decides only where
// an entry sits; nothing stores it, so files, replies and figures never depend on the secret.
// Tables keyed only by what the operator writes may keep a plain hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class OB_KeyedHash {
 public:
  // The process's hash: its secret drawn from the system's random source as the process starts
  // and kept for the rest of it. Safe from any thread.
  static const OB_KeyedHash& process();

  // A hash under a secret of one's own (the two halves of the 128-bit key).
  OB_KeyedHash(uint64_t key0, uint64_t key1) : key_{key0, key1} {}

  // SipHash-1-3 of length bytes.
  uint64_t ofBytes(const void* bytes, size_t length) const;
  uint64_t of(std::string_view text) const { return ofBytes(text.data(), text.size()); }
  // The same as ofBytes of the 4, 8 or 12 bytes the words make in little-endian order (the
  // first word first), in a few rounds with no loop: for the packet road.
  uint64_t of32(uint32_t word) const { return finish(start(), uint64_t{4} << 56 | word); }
  uint64_t of64(uint64_t word) const {
    State state = start();
    absorb(state, word);
    return finish(state, uint64_t{8} << 56);
  }
  uint64_t of96(uint64_t word0, uint32_t word1) const {
    State state = start();
    absorb(state, word0);
    return finish(state, uint64_t{12} << 56 | word1);
  }

 private:
  struct State {
    uint64_t v0, v1, v2, v3;
  };
  static uint64_t rotate(uint64_t x, int bits) { return x << bits | x >> (64 - bits); }
  static void round(State& s) {
    s.v0 += s.v1;
    s.v1 = rotate(s.v1, 13);
    s.v1 ^= s.v0;
    s.v0 = rotate(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = rotate(s.v3, 16);
    s.v3 ^= s.v2;
    s.v0 += s.v3;
    s.v3 = rotate(s.v3, 21);
    s.v3 ^= s.v0;
    s.v2 += s.v1;
    s.v1 = rotate(s.v1, 17);
    s.v1 ^= s.v2;
    s.v2 = rotate(s.v2, 32);
  }
  State start() const {
    return {key_[0] ^ 0x736f6d6570736575ull, key_[1] ^ 0x646f72616e646f6dull,
            key_[0] ^ 0x6c7967656e657261ull, key_[1] ^ 0x7465646279746573ull};
  }
  static void absorb(State& s, uint64_t word) {
    s.v3 ^= word;
    round(s);
    s.v0 ^= word;
  }
  // Absorbs the last word (the length in its top byte, the bytes left over below it) and
  // finishes.
  static uint64_t finish(State s, uint64_t last) {
    absorb(s, last);
    s.v2 ^= 0xff;
    round(s);
    round(s);
    round(s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  }

  uint64_t key_[2];
};

// The process's keyed hash in a standard unordered container's place for std::hash, for the
// containers whose keys a sender chooses (std::hash of an integer is the integer itself, and
// its bucket the integer modulo a bucket count anyone can predict).
struct OB_KeyedHasher {
  size_t operator()(uint32_t key) const { return OB_KeyedHash::process().of32(key); }
  size_t operator()(std::string_view key) const { return OB_KeyedHash::process().of(key); }
};
