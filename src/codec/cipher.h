// The record cipher of password-protected keyed files: a byte-wise substitution through a fixed
// permutation, chained through an 8-byte running state, so equal bytes encipher differently along a
// block while every block (a byte run transformed on its own) starts from the same state. Equal
// blocks therefore encipher to equal bytes, and the blocks of a file can be read in any order.
//
// The cipher key is built in (cipher_settings.h); a file's key text only switches enciphering on.
// Set-up, from the initial state S (8 bytes) and the key table K (9 non-zero bytes):
//
//   mixer = 0; 32 rounds r = 0..31, c = next byte of K, cycling K[0..8], 0xA8, K[1..8], 0xA8, ...
//     mixer ^= c; r % 3 == 0: S[r % 8] ^= c;  1: S[r % 8] += c;  2: S[r % 8] -= c   (byte arithmetic)
//   start = (S[1] + S[2] + S[3]) & 7
//   P = identity; x = mixer; for i = 0..255: swap P[i], P[((x + i) * 23) & 0xFF]; x = x * 57 (mod 2^32)
//   Q = inverse of P
//
// Enciphering byte p with the work state s (a copy of S) and index k (from start):
//   f = P[p]; s[k] ^= f; out = s[k] ^ mixer; k = (s[f & 7] + f) & 7
// Deciphering byte b:
//   t = b ^ mixer; u = t ^ s[k]; s[k] = t; out = Q[u]; k = (s[u & 7] + u) & 7
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/cipher_settings.h"

namespace qln {

struct RecordCipher {
  std::array<uint8_t, 8> state;     // running state after the key rounds; never changes afterwards
  int8_t startIndex = -1;           // 0..7, or -1 while enciphering is off
  uint8_t mixer;
  std::array<uint8_t, 512> table;   // [0, 256): permutation; [256, 512): its inverse
};

inline bool RecordCipherOn(const RecordCipher& cipher) { return cipher.startIndex >= 0; }

// Turns enciphering on (a non-empty key text) with the process's built-in keys, or off (empty).
void SetupRecordCipher(RecordCipher& cipher, const uint8_t* keyText, size_t length);

// The same with the given keys.
void SetupRecordCipherWith(const CipherSettings& settings, RecordCipher& cipher, const uint8_t* keyText,
                           size_t length);

// Transform a byte run in place; they do nothing while enciphering is off.
void EncipherRecord(const RecordCipher& cipher, uint8_t* bytes, size_t length);
void DecipherRecord(const RecordCipher& cipher, uint8_t* bytes, size_t length);

// Turns enciphering off and clears the key material.
void FreeRecordCipher(RecordCipher& cipher);

}  // namespace qln
