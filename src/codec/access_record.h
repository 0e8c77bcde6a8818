// The access record of a keyed file's dictionary: who may open the file, whether writes need the
// password, and whether its blocks are stored enciphered.
//
// A dictionary element is a sequence of fields, each a length byte (read as signed; a negative
// length, or a field running past the element, ends the element) followed by that many bytes. The
// access record is the first element whose field 1 is "EXT":
//
//   field 1   "EXT"
//   field 2   access level, 2 bytes high byte first (empty when not set)
//   field 3   password element: protection level (1 byte), then the scrambled password
//             (the password's bytes XORed with the password mask; empty when none is set)
//   field 4   check value, 2 bytes high byte first: CRC-16/ARC started at 0xAE2B over field 3's
//             length byte and bytes as stored, continued over the file's 4 creation-time bytes as
//             its header stores them
//
// Protection levels, and what an open without the right password gets:
//
//   0          the open fails with error 31          blocks plain
//   1          the file opens read-only              blocks plain
//   2          the open fails with error 31          blocks enciphered
//   3          the file opens read-only              blocks enciphered
//   4 and up   full access                           blocks plain
//
// Enciphering depends on the level, not on the password given: levels 2 and 3 set up the record
// cipher with the stored scrambled password as key text, so a read-only open still reads deciphered
// records (an empty stored password is an empty key text and leaves the cipher off).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qln {

// Reads dictionary element `index` (0 = the head of the chain, 1, 2, ...) into the buffer; returns its length (the first
// `capacity` bytes are stored when it is longer), or -1 when there is no such element. The keyed
// formats supply it over their own dictionary chains.
using DictionaryReader = int32_t (*)(void* context, int32_t index, uint8_t* buffer, int32_t capacity);

// Each element is read into a buffer of this size.
constexpr int32_t kDictElementCapacity = 512;
// The access record sits near the front of the chain; the search gives up after this many elements
// (a damaged chain that loops would otherwise be walked without end).
constexpr int32_t kDictElementsSearched = 1024;

constexpr uint8_t kAccessRecordTag[] = {'E', 'X', 'T'};
constexpr int32_t kAccessLevelField = 2;
constexpr int32_t kPasswordField = 3;
constexpr int32_t kCheckField = 4;
constexpr uint16_t kAccessCheckInitial = 0xAE2B;
// Passwords are compared on at most this many bytes.
constexpr int32_t kPasswordSignificantBytes = 8;

// FindDictField results besides a length.
constexpr int32_t kDictFieldTooLong = -2;   // the first `capacity` bytes were copied
constexpr int32_t kDictTagNotFound = -1;

// Searches elements 0, 1, 2, ... for the first one whose field 1 equals the tag and whose field
// `fieldNumber` is not empty, and copies that field. Returns its length, kDictFieldTooLong when it is
// longer than `capacity`, kDictTagNotFound when no element with the tag has the field filled, or 0
// when the first matching element that ends before field `fieldNumber` is met.
int32_t FindDictField(DictionaryReader read, void* context, const uint8_t* tag, int32_t tagLength,
                      int32_t fieldNumber, uint8_t* output, int32_t capacity);

struct ProtectionRule {
  bool failsWithoutPassword;    // error 31
  bool readOnlyWithoutPassword;
  bool enciphered;
};

ProtectionRule ProtectionFor(uint8_t level);

// XORs each byte with the process's password mask (in place when `out` == `in`).
void ScramblePassword(const uint8_t* in, size_t length, uint8_t* out);

// The check value of a password element (field 3 without its length byte) and creation time.
uint16_t AccessRecordCheck(const uint8_t* passwordElement, uint8_t elementLength,
                           const uint8_t creationTime[4]);

// What an open must do with the handle it built.
struct PasswordDecision {
  int32_t error;                    // 0, or 31: close the handle and fail the open
  bool readOnly;                    // set the handle's read-only flag
  bool encipher;                    // set up the record cipher with keyText
  uint8_t keyText[kPasswordSignificantBytes + 1];
  int32_t keyLength;
  bool accessLevelSet;              // store accessLevel in the handle
  uint16_t accessLevel;
};

// Decides the outcome of opening a keyed file with a password (null when none was given; only the
// first 8 bytes count) against its access record:
//   - no access record (no "EXT" element with a password element): full access, no cipher;
//   - a check value that is missing or differs: error 31;
//   - a password that does not match: the protection level's rule;
//   - levels 2 and 3: the cipher is switched on whatever the password;
//   - an access level field of at least 2 bytes: the access level.
// A stored password longer than 8 bytes is compared on its first 8, like a supplied one.
PasswordDecision CheckFilePassword(DictionaryReader read, void* context, const uint8_t* password,
                                   int32_t passwordLength, const uint8_t creationTime[4]);

}  // namespace qln
