// The attacker's tool, for the tests that pin down that no key a sender chooses slows a table:
// keys computed offline, from the inverse of the plain hashes the tables used before their keys
// were hashed with a secret and of the growing index's mixing, so that all of them share one
// slot (or one bucket) under those hashes; and the cost of a table's work on such keys beside
// the same work on as many random ones, in the same run.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corrana_test {

// The inverse of an odd number modulo 2^64.
constexpr uint64_t inverseOf(uint64_t odd) {
  uint64_t x = odd;  // right in its 3 low bits; each step doubles the right bits
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}
// The x that x ^ (x >> shift) gives y.
constexpr uint64_t unshiftRight(uint64_t y, int shift) {
  uint64_t x = y;
  for (int s = shift; s < 64; s += shift) x ^= y >> s;
  return x;
}

// The growing index's (OB_GrowingIndex) home slot of a hash in a block of 2^bits slots: the
// hash times the golden ratio, its halves folded.
constexpr uint64_t kIndexMultiplier = 0x9E3779B97F4A7C15ull;
constexpr uint64_t indexHome(uint64_t hash, int bits) {
  const uint64_t mixed = hash * kIndexMultiplier;
  return (mixed >> 32 ^ mixed) & ((uint64_t{1} << bits) - 1);
}
// count distinct 64-bit hashes that all take slot 0 of every block of the index up to 2^32
// slots: the halves of the mixed hash are equal, so their fold is 0.
inline std::vector<uint64_t> hashesOnOneSlot(size_t count) {
  std::vector<uint64_t> hashes;
  for (uint64_t half = 1; hashes.size() < count; ++half)
    hashes.push_back((half << 32 | half) * inverseOf(kIndexMultiplier));
  return hashes;
}

// Directed address pairs (source, destination) on slot 0 of the address pairs' index, as their
// hash was key ^ key >> 29 over source << 32 | destination.
inline std::vector<std::pair<uint32_t, uint32_t>> addressPairsOnOneSlot(size_t count) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (uint64_t hash : hashesOnOneSlot(count)) {
    const uint64_t key = unshiftRight(hash, 29);
    pairs.emplace_back(static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key));
  }
  return pairs;
}

// Addresses whose home slot is one in every block of the index up to 2^bits slots, as their
// hash was the address itself: a search of the addresses from 1 up (count << bits of them).
inline std::vector<uint32_t> addressesOnOneSlot(size_t count, int bits) {
  std::vector<uint32_t> addresses;
  for (uint64_t address = 1; addresses.size() < count && address <= UINT32_MAX; ++address)
    if (indexHome(address, bits) == 0) addresses.push_back(static_cast<uint32_t>(address));
  return addresses;
}

// Addresses in one bucket of a standard unordered map of count addresses (count below 65,536),
// as std::hash of an address is the address and its bucket the address modulo the bucket
// count, which the library makes the same for everyone: the multiples of that count.
inline std::vector<uint32_t> addressesInOneBucket(size_t count) {
  std::unordered_map<uint32_t, int> sized;
  for (uint32_t n = 0; n < count; ++n) sized.emplace(n, 0);
  std::vector<uint32_t> addresses;
  for (uint64_t n = 1; addresses.size() < count; ++n)
    addresses.push_back(static_cast<uint32_t>(n * sized.bucket_count()));
  return addresses;
}

// std::hash of a text as the standard library of GNU g++ computes it for 64-bit size_t: MurmurHash2
// (64-bit, 8 bytes at a time) with the library's fixed seed.
constexpr uint64_t kLibraryHashMultiplier = 0xc6a4a7935bd1e995ull;
constexpr uint64_t kLibraryHashSeed = 0xc70f6907ull;
inline uint64_t libraryHashMix(uint64_t word) { return word ^ word >> 47; }
inline uint64_t libraryHash(std::string_view text) {
  const uint64_t m = kLibraryHashMultiplier;
  uint64_t hash = kLibraryHashSeed ^ (text.size() * m);
  size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word = 0;
    memcpy(&word, text.data() + at, 8);
    hash ^= libraryHashMix(word * m) * m;
    hash *= m;
  }
  if (at < text.size()) {
    uint64_t word = 0;
    for (size_t i = text.size(); i-- > at;) word = word << 8 | static_cast<uint8_t>(text[i]);
    hash ^= word;
    hash *= m;
  }
  return libraryHashMix(libraryHashMix(hash) * m);
}
// lead and then n in seven letters: the first word of a chosen text.
inline std::string firstWordOf(char lead, uint64_t n) {
  std::string word(1, lead);
  for (int i = 0; i < 7; ++i, n /= 26) word.push_back(static_cast<char>('a' + n % 26));
  return word;
}
// count distinct texts of 16 bytes, a first word of firstWordOf and bytes computed for the
// second, whose std::hash is target: the hash run backwards from target to the second word. No
// text holds a NUL or a '.' past its lead (a domain key begins at the name's last '.').
inline std::vector<std::string> textsHashedTo(size_t count, uint64_t target, char lead = '/') {
  const uint64_t m = kLibraryHashMultiplier;
  const uint64_t mInverse = inverseOf(m);
  // After both words, before the finish.
  const uint64_t afterWords = libraryHashMix(libraryHashMix(target) * mInverse);
  std::vector<std::string> texts;
  for (uint64_t n = 0; texts.size() < count; ++n) {
    const std::string first = firstWordOf(lead, n);
    uint64_t word = 0;
    memcpy(&word, first.data(), 8);
    const uint64_t afterFirst = ((kLibraryHashSeed ^ (16 * m)) ^ libraryHashMix(word * m) * m) * m;
    const uint64_t mixedSecond = (afterWords * mInverse) ^ afterFirst;
    const uint64_t second = libraryHashMix(mixedSecond * mInverse) * mInverse;
    std::string text = first;
    text.append(reinterpret_cast<const char*>(&second), 8);
    if (text.find_first_of(std::string_view("\0.", 2), 8) != std::string::npos) continue;
    texts.push_back(std::move(text));
  }
  return texts;
}
// Names all on slot 0 of every block of the index, as their hash was std::hash: each with the
// same std::hash, so that they share a bucket of a standard unordered map too.
inline std::vector<std::string> namesOnOneSlot(size_t count, char lead = '/') {
  return textsHashedTo(count, hashesOnOneSlot(1)[0], lead);
}

// 16-byte URIs that, with the MIME type mime, all take slot 0 of the resources' (URI, MIME type)
// index, as its hash was a multiply-and-shift of 8 bytes at a time over the URI and then the
// MIME type, lengths mixed in, whose low bits picked the slot: the hash run backwards.
inline std::vector<std::string> urisOnOneResourceSlot(size_t count, std::string_view mime) {
  constexpr uint64_t m = 0x9E3779B97F4A7C15ull;
  const uint64_t mInverse = inverseOf(m);
  auto mixInverse = [&](uint64_t h) { return unshiftRight(h, 29) * mInverse; };
  std::vector<uint64_t> mimeWords;
  for (size_t at = 0; at + 8 <= mime.size(); at += 8) {
    uint64_t word = 0;
    memcpy(&word, mime.data() + at, 8);
    mimeWords.push_back(word);
  }
  uint64_t mimeRest = 0;
  memcpy(&mimeRest, mime.data() + mimeWords.size() * 8, mime.size() % 8);
  std::vector<std::string> uris;
  for (uint64_t n = 1; uris.size() < count; ++n) {
    // The pair's hash, its low 40 bits 0; back through the MIME type's part to the URI's.
    uint64_t h = unshiftRight(n << 40, 32) * mInverse ^ mimeRest;
    for (size_t i = mimeWords.size(); i-- > 0;) h = mixInverse(h) ^ mimeWords[i];
    h ^= mime.size() * m;
    // Back through the URI's finish (no bytes left over) to its second word.
    const uint64_t afterWords = unshiftRight(h, 32) * mInverse;
    const std::string first = firstWordOf('/', n);
    uint64_t word = 0;
    memcpy(&word, first.data(), 8);
    uint64_t afterFirst = (0xCBF29CE484222325ull ^ 16 * m ^ word) * m;
    afterFirst ^= afterFirst >> 29;
    const uint64_t second = mixInverse(afterWords) ^ afterFirst;
    std::string uri = first;
    uri.append(reinterpret_cast<const char*>(&second), 8);
    if (uri.find('\0') != std::string::npos) continue;
    uris.push_back(std::move(uri));
  }
  return uris;
}

// Random texts like those of textsHashedTo: lead, then 15 random letters (distinct but by a
// chance of one in 26^15).
inline std::vector<std::string> randomTexts(size_t count, char lead = '/', uint32_t seed = 71) {
  std::mt19937 random(seed);
  std::vector<std::string> texts;
  while (texts.size() < count) {
    std::string text(1, lead);
    while (text.size() < 16) text.push_back(static_cast<char>('a' + random() % 26));
    texts.push_back(std::move(text));
  }
  return texts;
}
// count distinct random addresses.
inline std::vector<uint32_t> randomAddresses(size_t count, uint32_t seed = 71) {
  std::mt19937 random(seed);
  std::unordered_map<uint32_t, int> drawn;
  std::vector<uint32_t> addresses;
  while (addresses.size() < count)
    if (const auto address = static_cast<uint32_t>(random()); drawn.emplace(address, 0).second)
      addresses.push_back(address);
  return addresses;
}

// The CPU seconds the calling thread has used.
inline double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
// The least CPU seconds of three runs of work(keys), each on a table of its own: the thread's
// time, so that other work on a shared machine counts as little as it can.
template <class Keys, class Work>
double leastSeconds(const Keys& keys, Work work) {
  double least = 0;
  for (int run = 0; run < 3; ++run) {
    const double start = threadSeconds();
    work(keys);
    const double took = threadSeconds() - start;
    if (run == 0 || took < least) least = took;
  }
  return least;
}
// What a shared machine allows between two runs of the same work.
constexpr double kCostFactor = 5;

}  // namespace corrana_test
