/*
 * Supplies the cipher keys: built-in defaults, overridden per setting from hex text.
 * ProcessCipherSettings reads the three environment variables once and hands them to
 * CipherSettingsFrom, which starts from the defaults and replaces only those settings whose text
 * parses.
 */
#include "codec/cipher_settings.h"

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace qln {

namespace {

constexpr uint8_t kDefaultPasswordMask = 0xA7;
constexpr std::array<uint8_t, 8> kDefaultInitialState = {0x3C, 0x91, 0x5E, 0x07, 0xD2, 0x68, 0xB4, 0x1F};
constexpr std::array<uint8_t, 9> kDefaultKeyTable = {0x6B, 0xE3, 0x29, 0x8D, 0x54, 0xF1, 0x17, 0xC6, 0x3A};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses exactly 2 * size hex digits into `out`; leaves `out` alone and returns false otherwise.
bool ParseHex(const char* text, uint8_t* out, size_t size) {
  // The length must be exact: size 8 needs 16 digits, so an empty or 15-digit text is rejected;
  // parsed holds the largest size used here, 9.
  if (text == nullptr || std::strlen(text) != 2 * size) return false;
  uint8_t parsed[16];
  for (size_t i = 0; i < size; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    parsed[i] = static_cast<uint8_t>(high * 16 + low);
  }
  // Copying only after every digit parsed keeps a half-valid text from changing `out`.
  std::memcpy(out, parsed, size);
  return true;
}

}  // namespace

CipherSettings DefaultCipherSettings() {
  return CipherSettings{kDefaultPasswordMask, kDefaultInitialState, kDefaultKeyTable};
}

CipherSettings CipherSettingsFrom(const char* maskHex, const char* stateHex, const char* keysHex) {
  CipherSettings settings = DefaultCipherSettings();
  // Mask and state parse straight into the defaults since a failed parse leaves them untouched;
  // the keys go through a temporary so zero bytes can be checked first.
  ParseHex(maskHex, &settings.passwordMask, 1);
  ParseHex(stateHex, settings.initialState.data(), settings.initialState.size());
  std::array<uint8_t, 9> keys{};
  if (ParseHex(keysHex, keys.data(), keys.size())) {
    bool allNonZero = true;
    for (uint8_t k : keys) allNonZero = allNonZero && k != 0;
    // A zero byte would end the key table early (a zero marks its end in the key rounds).
    if (allNonZero) settings.keyTable = keys;
  }
  return settings;
}

const CipherSettings& ProcessCipherSettings() {
  // A function-local static is initialised once, even with concurrent callers; later changes to
  // the environment are not seen.
  static const CipherSettings settings = [] {
    bool maskSet = false;
    bool stateSet = false;
    bool keysSet = false;
    const std::string mask = platform::GetEnvironmentVariable(kPasswordMaskVariable, &maskSet);
    const std::string state = platform::GetEnvironmentVariable(kCipherStateVariable, &stateSet);
    const std::string keys = platform::GetEnvironmentVariable(kCipherKeysVariable, &keysSet);
    return CipherSettingsFrom(maskSet ? mask.c_str() : nullptr, stateSet ? state.c_str() : nullptr,
                              keysSet ? keys.c_str() : nullptr);
  }();
  return settings;
}

}  // namespace qln
