// The built-in keys of file passwords and the record cipher, kept in this one place.
//
//   password mask   1 byte    every password byte is XORed with it before it is stored or compared
//   initial state   8 bytes   the cipher's running state before the key rounds
//   key table       9 bytes   non-zero; fed cyclically into the key rounds
//
// Each has a built-in default and may be overridden for the process by an environment variable
// holding exactly twice as many hex digits as the setting has bytes (either case, nothing else):
//
//   QLN_PASSWORD_MASK  2 hex digits      e.g. "a7"
//   QLN_CIPHER_STATE   16 hex digits     e.g. "3c915e07d268b41f"
//   QLN_CIPHER_KEYS    18 hex digits     e.g. "6be3298d54f117c63a" (no 00 byte)
//
// A malformed value, a wrong length, or a key table with a zero byte is ignored and the default
// kept. The variables are read once, on first use. A file whose password or blocks were written
// under one set of keys reads correctly only under the same set.
#pragma once

#include <array>
#include <cstdint>

namespace qln {

constexpr const char kPasswordMaskVariable[] = "QLN_PASSWORD_MASK";
constexpr const char kCipherStateVariable[] = "QLN_CIPHER_STATE";
constexpr const char kCipherKeysVariable[] = "QLN_CIPHER_KEYS";

struct CipherSettings {
  uint8_t passwordMask;
  std::array<uint8_t, 8> initialState;
  std::array<uint8_t, 9> keyTable;
};

// The built-in defaults.
CipherSettings DefaultCipherSettings();

// The defaults with each override applied that is given (not null) and well formed.
CipherSettings CipherSettingsFrom(const char* maskHex, const char* stateHex, const char* keysHex);

// The process's settings: the defaults with the environment's overrides, read once (thread-safe).
const CipherSettings& ProcessCipherSettings();

}  // namespace qln
