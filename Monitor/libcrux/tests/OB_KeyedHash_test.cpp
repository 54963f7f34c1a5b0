// The keyed hash: SipHash-1-3 as other implementations of it give it, its word forms equal to
// its byte form, and the process's own secret.
#include "OB_KeyedHash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string littleEndian(uint64_t word, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(word >> (8 * i)));
  return out;
}

// Under the zero key, as two independent SipHash-1-3 implementations hash these messages; and
// under the key 00 01 .. 0f, the 12 bytes 00 .. 0b that a connection's ends make.
TEST(KeyedHashTest, GivesSipHash13OfItsBytes) {
  const OB_KeyedHash zero(0, 0);
  EXPECT_EQ(zero.of(""), 0xd1fba762150c532cull);
  EXPECT_EQ(zero.of("a"), 0x407448d2b89b1813ull);
  EXPECT_EQ(zero.of("abcdefgh"), 0x3f7b849c0b8e35eaull);
  EXPECT_EQ(zero.of("0123456789ab"), 0x58ad1e5ac2bf1033ull);
  EXPECT_EQ(zero.of("The quick brown fox jumps"), 0x9e719c78716a132bull);
  const OB_KeyedHash counting(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull);
  EXPECT_EQ(counting.of(littleEndian(0x0706050403020100ull, 8) + littleEndian(0x0b0a0908, 4)),
            0x78a384b157b4d9a2ull);
}

TEST(KeyedHashTest, TheWordFormsHashTheirLittleEndianBytes) {
  std::mt19937_64 random(71);
  for (int n = 0; n < 1000; ++n) {
    const OB_KeyedHash hash(random(), random());
    const uint64_t word0 = random();
    const auto word1 = static_cast<uint32_t>(random());
    ASSERT_EQ(hash.of32(word1), hash.of(littleEndian(word1, 4)));
    ASSERT_EQ(hash.of64(word0), hash.of(littleEndian(word0, 8)));
    ASSERT_EQ(hash.of96(word0, word1), hash.of(littleEndian(word0, 8) + littleEndian(word1, 4)));
  }
}

// One secret for the whole process, whichever thread hashes first, and not a key anyone knows.
TEST(KeyedHashTest, TheProcessHashesUnderOneSecretOfItsOwn) {
  std::vector<uint64_t> seen(8);
  std::vector<std::thread> threads;
  for (uint64_t& hash : seen)
    threads.emplace_back([&hash] { hash = OB_KeyedHash::process().of("10.0.0.1"); });
  for (std::thread& thread : threads) thread.join();
  for (uint64_t hash : seen) EXPECT_EQ(hash, seen[0]);
  EXPECT_NE(seen[0], OB_KeyedHash(0, 0).of("10.0.0.1"));
  EXPECT_EQ(OB_KeyedHasher()(std::string_view("10.0.0.1")), seen[0]);
}

}  // namespace
