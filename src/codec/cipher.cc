/*
 * Builds a RecordCipher from CipherSettings and runs it over byte runs. SetupRecordCipherWith
 * derives state, mixer, start index and both tables once; EncipherRecord and DecipherRecord only
 * read them, each on a local copy of the state, so blocks can be handled in any order.
 */
#include "codec/cipher.h"

#include <utility>

namespace qln {

namespace {

constexpr int kKeyRounds = 32;
constexpr uint8_t kKeyTableWrap = 0xA8;  // fed in place of the key table's terminating zero
constexpr uint32_t kShuffleStep = 57;
constexpr uint32_t kShuffleSpread = 23;

}  // namespace

void SetupRecordCipher(RecordCipher& cipher, const uint8_t* keyText, size_t length) {
  SetupRecordCipherWith(ProcessCipherSettings(), cipher, keyText, length);
}

void SetupRecordCipherWith(const CipherSettings& settings, RecordCipher& cipher, const uint8_t* keyText,
                           size_t length) {
  // The key text's bytes never enter the key rounds; it only decides on or off, and off leaves the
  // other fields as they were.
  if (keyText == nullptr || length == 0) {
    cipher.startIndex = -1;
    return;
  }

  std::array<uint8_t, 8> state = settings.initialState;
  uint8_t mixer = 0;
  size_t next = 0;  // position in the key table; the table's size stands for its terminating zero
  for (int round = 0; round < kKeyRounds; ++round) {
    uint8_t c;
    // With a 9-byte table, rounds 0..8 take K[0..8], round 9 the wrap byte, then K[1..8] again, so
    // the wrap falls on rounds 9, 18 and 27.
    if (next == settings.keyTable.size()) {
      c = kKeyTableWrap;
      next = 1;
    } else {
      c = settings.keyTable[next++];
    }
    mixer ^= c;
    uint8_t& s = state[round % 8];
    switch (round % 3) {
      case 0: s ^= c; break;
      case 1: s = static_cast<uint8_t>(s + c); break;
      default: s = static_cast<uint8_t>(s - c); break;
    }
  }

  cipher.state = state;
  cipher.mixer = mixer;
  cipher.startIndex = static_cast<int8_t>((state[1] + state[2] + state[3]) & 7);

  uint8_t* permutation = cipher.table.data();
  uint8_t* inverse = cipher.table.data() + 256;
  for (int i = 0; i < 256; ++i) permutation[i] = static_cast<uint8_t>(i);
  uint32_t x = mixer;
  for (uint32_t i = 0; i < 256; ++i) {
    // Every step is a swap, so the table stays a permutation and its inverse below is complete; x
    // wraps modulo 2^32.
    const uint32_t j = ((x + i) * kShuffleSpread) & 0xFF;
    std::swap(permutation[i], permutation[j]);
    x *= kShuffleStep;
  }
  for (int i = 0; i < 256; ++i) inverse[permutation[i]] = static_cast<uint8_t>(i);
}

void EncipherRecord(const RecordCipher& cipher, uint8_t* bytes, size_t length) {
  if (!RecordCipherOn(cipher)) return;
  const uint8_t* permutation = cipher.table.data();
  std::array<uint8_t, 8> s = cipher.state;
  unsigned k = static_cast<unsigned>(cipher.startIndex) & 7;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t f = permutation[bytes[i]];
    s[k] ^= f;
    bytes[i] = s[k] ^ cipher.mixer;
    k = (s[f & 7] + f) & 7u;
  }
}

void DecipherRecord(const RecordCipher& cipher, uint8_t* bytes, size_t length) {
  if (!RecordCipherOn(cipher)) return;
  const uint8_t* inverse = cipher.table.data() + 256;
  std::array<uint8_t, 8> s = cipher.state;
  unsigned k = static_cast<unsigned>(cipher.startIndex) & 7;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t t = bytes[i] ^ cipher.mixer;
    // t is the enciphering side's updated s[k], so u recovers f and the next index comes from the
    // same values as when enciphering.
    const uint8_t u = t ^ s[k];
    s[k] = t;
    bytes[i] = inverse[u];
    k = (s[u & 7] + u) & 7u;
  }
}

// Value-initialising zeroes state, mixer and table and sets startIndex back to -1.
void FreeRecordCipher(RecordCipher& cipher) { cipher = RecordCipher{}; }

}  // namespace qln
