/*
 * Decides what opening a keyed file gets from the access record in its dictionary. FindDictField
 * walks elements through the caller's reader, splitting each with LocateField, and
 * CheckFilePassword calls it up to three times on one chain: password element, check value, access
 * level. The check is recomputed with AccessRecordCheck, the given password is scrambled with the
 * process mask to compare with the stored bytes, and ProtectionFor gives the rule for the stored
 * level.
 */
#include "codec/access_record.h"

#include <array>
#include <cstring>

#include "codec/cipher_settings.h"
#include "codec/crc16.h"
#include "common/bytes.h"
#include "qlnio.h"

namespace qln {

namespace {

// Levels 0..3; every higher level gives full access without enciphering.
constexpr std::array<ProtectionRule, 4> kProtectionRules = {{
    {true, false, false},
    {false, true, false},
    {true, false, true},
    {false, true, true},
}};
constexpr ProtectionRule kUnprotected = {false, false, false};

// A field's place inside an element.
struct FieldSpan {
  int32_t offset;
  int32_t length;
};

// Locates field `number` (from 1) of an element; false when the element ends before it.
bool LocateField(const uint8_t* element, int32_t elementLength, int32_t number, FieldSpan* span) {
  int32_t at = 0;
  for (int32_t field = 1; at < elementLength; ++field) {
    const int32_t length = static_cast<int8_t>(element[at]);
    // A zero-length field is accepted; a length byte of 4 at offset 0 of a 5-byte element fits
    // exactly.
    if (length < 0 || length > elementLength - at - 1) return false;
    if (field == number) {
      *span = FieldSpan{at + 1, length};
      return true;
    }
    at += 1 + length;
  }
  return false;
}

}  // namespace

int32_t FindDictField(DictionaryReader read, void* context, const uint8_t* tag, int32_t tagLength,
                      int32_t fieldNumber, uint8_t* output, int32_t capacity) {
  uint8_t element[kDictElementCapacity];
  for (int32_t index = 0; index < kDictElementsSearched; ++index) {
    int32_t length = read(context, index, element, kDictElementCapacity);
    if (length < 0) return kDictTagNotFound;
    // The reader reports the full length, which may exceed the buffer; only the stored bytes are
    // searched.
    if (length > kDictElementCapacity) length = kDictElementCapacity;

    FieldSpan name{};
    if (!LocateField(element, length, 1, &name) || name.length != tagLength ||
        std::memcmp(element + name.offset, tag, static_cast<size_t>(tagLength)) != 0) {
      continue;
    }
    FieldSpan wanted{};
    // An element with the tag that ends before the field stops the search with 0, whereas an empty
    // field moves on to later elements.
    if (!LocateField(element, length, fieldNumber, &wanted)) return 0;
    if (wanted.length == 0) continue;
    // The leading `capacity` bytes are still copied, so a short buffer gets the start of a longer
    // field.
    if (wanted.length > capacity) {
      if (capacity > 0) std::memcpy(output, element + wanted.offset, static_cast<size_t>(capacity));
      return kDictFieldTooLong;
    }
    std::memcpy(output, element + wanted.offset, static_cast<size_t>(wanted.length));
    return wanted.length;
  }
  return kDictTagNotFound;
}

ProtectionRule ProtectionFor(uint8_t level) {
  return level < kProtectionRules.size() ? kProtectionRules[level] : kUnprotected;
}

void ScramblePassword(const uint8_t* in, size_t length, uint8_t* out) {
  const uint8_t mask = ProcessCipherSettings().passwordMask;
  for (size_t i = 0; i < length; ++i) out[i] = in[i] ^ mask;
}

uint16_t AccessRecordCheck(const uint8_t* passwordElement, uint8_t elementLength,
                           const uint8_t creationTime[4]) {
  uint16_t crc = Crc16Arc(kAccessCheckInitial, &elementLength, 1);
  crc = Crc16Arc(crc, passwordElement, elementLength);
  return Crc16Arc(crc, creationTime, 4);
}

PasswordDecision CheckFilePassword(DictionaryReader read, void* context, const uint8_t* password,
                                   int32_t passwordLength, const uint8_t creationTime[4]) {
  PasswordDecision decision{};

  // A field's length byte is signed, so a whole field fits in 127 bytes.
  uint8_t element[127];
  // A field holds at most 127 bytes, so found is never kDictFieldTooLong; 0 or below skips the
  // whole password block.
  const int32_t found = FindDictField(read, context, kAccessRecordTag, sizeof kAccessRecordTag,
                                      kPasswordField, element, sizeof element);
  if (found > 0) {
    // The check value covers the field as stored.
    uint8_t check[2] = {0, 0};
    const int32_t checkLength = FindDictField(read, context, kAccessRecordTag, sizeof kAccessRecordTag,
                                              kCheckField, check, sizeof check);
    // A check field longer than 2 bytes still counts, on its first two bytes.
    const bool checkPresent = checkLength == 2 || checkLength == kDictFieldTooLong;
    if (!checkPresent ||
        GetBE16(check) != AccessRecordCheck(element, static_cast<uint8_t>(found), creationTime)) {
      decision.error = RMK_E_PASSWORD;
      return decision;
    }

    // found includes the level byte, e.g. 6 gives a 5-byte stored password, and is the length the
    // check covered.
    const uint8_t level = element[0];
    int32_t storedLength = found - 1;
    if (storedLength > kPasswordSignificantBytes) storedLength = kPasswordSignificantBytes;
    const uint8_t* stored = element + 1;

    bool matches = false;
    if (password != nullptr) {
      // Both sides are capped at 8 bytes; an empty given password matches an empty stored one,
      // while a null one never matches.
      int32_t givenLength = passwordLength < 0 ? 0 : passwordLength;
      if (givenLength > kPasswordSignificantBytes) givenLength = kPasswordSignificantBytes;
      uint8_t given[kPasswordSignificantBytes];
      ScramblePassword(password, static_cast<size_t>(givenLength), given);
      matches = givenLength == storedLength &&
                std::memcmp(given, stored, static_cast<size_t>(givenLength)) == 0;
    }

    const ProtectionRule rule = ProtectionFor(level);
    // A match lifts any restriction; e.g. level 1 with a wrong password opens read-only, level 4
    // fully.
    if (!matches) {
      if (rule.failsWithoutPassword) {
        decision.error = RMK_E_PASSWORD;
        return decision;
      }
      decision.readOnly = rule.readOnlyWithoutPassword;
    }
    // An empty stored password is an empty key text, which leaves enciphering off.
    if (rule.enciphered && storedLength > 0) {
      decision.encipher = true;
      // The key text is the stored bytes still scrambled.
      std::memcpy(decision.keyText, stored, static_cast<size_t>(storedLength));
      decision.keyLength = storedLength;
    }
  }

  // Looked up independently, so the access level is reported even without a password element.
  uint8_t level[10];
  const int32_t levelLength = FindDictField(read, context, kAccessRecordTag, sizeof kAccessRecordTag,
                                            kAccessLevelField, level, sizeof level);
  if (levelLength >= 2 || levelLength == kDictFieldTooLong) {
    decision.accessLevelSet = true;
    decision.accessLevel = GetBE16(level);
  }
  return decision;
}

}  // namespace qln
