/*
 * Tests password checking and field lookup in a file's dictionary against an in-memory chain of
 * elements that Dictionary::Read serves through the callback CheckFilePassword and FindDictField
 * take. The helpers build elements as length-prefixed fields. AccessRecord builds an "EXT" element
 * holding, in order, the access level, a password element (level byte, then the password XORed
 * with the process password mask) and a two-byte CRC check over the password element and the
 * creation time. Check runs CheckFilePassword with the same fixed creation time, so a record built
 * here passes its check unless a test alters it.
 */
#include "codec/access_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/cipher_settings.h"
#include "codec/crc16.h"

namespace {

using Bytes = std::vector<uint8_t>;

// This value goes both into the CRC that CheckField stores and into every Check call. A record is
// refused when the two differ, as the test with a changed last byte shows.
const uint8_t kCreationTime[4] = {0x5F, 0x12, 0x34, 0x56};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// An element made of fields, each a length byte and its bytes.
Bytes Element(std::initializer_list<Bytes> fields) {
  // The length byte is the field's size. The code under test reads 0x80 as a negative length (see
  // MalformedElementsEndAtTheBadField), so fields built here stay at 127 bytes or fewer.
  Bytes element;
  for (const Bytes& field : fields) {
    element.push_back(static_cast<uint8_t>(field.size()));
    element.insert(element.end(), field.begin(), field.end());
  }
  return element;
}

// A dictionary held in memory, read through the callback the keyed formats provide.
struct Dictionary {
  std::vector<Bytes> elements;  // element 0 (the head of the chain) first

  // Returns the element's full size even when only `capacity` bytes are copied, so a caller can
  // see that a read was cut. An index outside the list returns -1, which is all an empty
  // Dictionary ever returns.
  static int32_t Read(void* context, int32_t index, uint8_t* buffer, int32_t capacity) {
    const auto* dictionary = static_cast<const Dictionary*>(context);
    if (index < 0 || static_cast<size_t>(index) >= dictionary->elements.size()) return -1;
    const Bytes& element = dictionary->elements[static_cast<size_t>(index)];
    std::memcpy(buffer, element.data(), std::min(element.size(), static_cast<size_t>(capacity)));
    return static_cast<int32_t>(element.size());
  }
};

Bytes Scrambled(const std::string& password) {
  Bytes scrambled = Text(password);
  // XOR with the same mask undoes itself. The tests expect the enciphering key text to be these
  // scrambled bytes, not the plain password.
  for (uint8_t& b : scrambled) b ^= qln::ProcessCipherSettings().passwordMask;
  return scrambled;
}

// For example, level 1 and "pw" give three bytes: 1, then 'p' and 'w' each XORed with the mask.
Bytes PasswordElement(uint8_t level, const std::string& password) {
  Bytes element = {level};
  const Bytes scrambled = Scrambled(password);
  element.insert(element.end(), scrambled.begin(), scrambled.end());
  return element;
}

// CRC-16/ARC from 0xAE2B over the password field with its length byte, then the creation time.
Bytes CheckField(const Bytes& passwordElement, const uint8_t creationTime[4] = kCreationTime) {
  // For "secret" the password element is 7 bytes, so the CRC covers 1 + 7 + 4 = 12 bytes. The
  // result is stored high byte first.
  Bytes covered = {static_cast<uint8_t>(passwordElement.size())};
  covered.insert(covered.end(), passwordElement.begin(), passwordElement.end());
  covered.insert(covered.end(), creationTime, creationTime + 4);
  const uint16_t check = qln::Crc16Arc(0xAE2B, covered.data(), covered.size());
  return {static_cast<uint8_t>(check >> 8), static_cast<uint8_t>(check)};
}

// Counting the tag as field 1, the access level is field 2, the password element field 3 and the
// check field 4. This is the same numbering FindDictField uses.
Bytes AccessRecord(uint8_t level, const std::string& password, Bytes accessLevel = {}) {
  const Bytes passwordElement = PasswordElement(level, password);
  return Element({Text("EXT"), accessLevel, passwordElement, CheckField(passwordElement)});
}

// A null password is passed as a null pointer with length 0, while "" passes a real pointer with
// length 0. Level 0 refuses both.
qln::PasswordDecision Check(Dictionary& dictionary, const char* password) {
  return qln::CheckFilePassword(&Dictionary::Read, &dictionary, reinterpret_cast<const uint8_t*>(password),
                                password != nullptr ? static_cast<int32_t>(std::strlen(password)) : 0,
                                kCreationTime);
}

TEST(AccessRecord, ProtectionLevelsDecideWithoutTheRightPassword) {
  struct Case {
    uint8_t level;
    const char* given;  // null: no password
    int32_t error;
    bool readOnly;
    bool encipher;
  };
  // From the table: level 0 refuses anything but the exact password with error 31. Level 1 opens
  // read-only without it. Level 2 enciphers with it and refuses without it. Level 3 enciphers
  // either way and is read-only without it. Levels 4 and 200 always give full access without
  // enciphering.
  const Case cases[] = {
      {0, "secret", 0, false, false},   {0, "secreT", 31, false, false}, {0, nullptr, 31, false, false},
      {0, "secre", 31, false, false},   {0, "", 31, false, false},
      {1, "secret", 0, false, false},   {1, "wrong!", 0, true, false},   {1, nullptr, 0, true, false},
      {2, "secret", 0, false, true},    {2, "wrong!", 31, false, false}, {2, nullptr, 31, false, false},
      {3, "secret", 0, false, true},    {3, "wrong!", 0, true, true},    {3, nullptr, 0, true, true},
      {4, "secret", 0, false, false},   {4, "wrong!", 0, false, false},  {4, nullptr, 0, false, false},
      {200, nullptr, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " given " + (c.given ? c.given : "(none)"));
    // The "ABC" element comes first, so the check must move past it to find the EXT record at
    // index 1.
    Dictionary dictionary{{Element({Text("ABC"), Text("other")}), AccessRecord(c.level, "secret")}};
    const qln::PasswordDecision decision = Check(dictionary, c.given);
    EXPECT_EQ(decision.error, c.error);
    // A refused open has no other fields worth checking.
    if (c.error != 0) continue;
    EXPECT_EQ(decision.readOnly, c.readOnly);
    EXPECT_EQ(decision.encipher, c.encipher);
    if (c.encipher) {
      // The key text is the stored (scrambled) password.
      EXPECT_EQ(Bytes(decision.keyText, decision.keyText + decision.keyLength), Scrambled("secret"));
    }
  }
}

TEST(AccessRecord, LongPasswordsCompareOnTheirFirstEightBytes) {
  struct Case {
    std::string stored;
    const char* given;
    int32_t error;
  };
  // "longpasX" differs within the first eight bytes and is refused, while "longpassXYZW" matches
  // them and opens. A given text shorter than the first eight stored bytes, such as "ninebyt", is
  // refused.
  const Case cases[] = {
      {"longpassword", "longpassword", 0},
      {"longpassword", "longpassXYZW", 0},
      {"longpassword", "longpass", 0},
      {"longpassword", "longpasX", 31},
      {"ninebytes", "ninebytes", 0},
      {"ninebytes", "ninebyte", 0},
      {"ninebytes", "ninebyteX", 0},
      {"ninebytes", "ninebyt", 31},
  };
  for (const Case& c : cases) {
    Dictionary dictionary{{AccessRecord(0, c.stored)}};
    EXPECT_EQ(Check(dictionary, c.given).error, c.error) << c.stored << " given " << c.given;
  }
}

TEST(AccessRecord, AWrongOrMissingCheckValueRefusesTheOpen) {
  const Bytes passwordElement = PasswordElement(4, "secret");
  Bytes badCheck = CheckField(passwordElement);
  // Flips the lowest bit of the check's second byte.
  badCheck[1] ^= 1;
  const uint8_t otherTime[4] = {0x5F, 0x12, 0x34, 0x57};
  // The password is right and level 4 would give full access, yet each record fails its check: the
  // check value is altered, computed over another creation time, missing, or only one byte long.
  const std::vector<Bytes> records = {
      Element({Text("EXT"), {}, passwordElement, badCheck}),
      Element({Text("EXT"), {}, passwordElement, CheckField(passwordElement, otherTime)}),
      Element({Text("EXT"), {}, passwordElement}),
      Element({Text("EXT"), {}, passwordElement, {CheckField(passwordElement)[0]}}),
  };
  for (const Bytes& record : records) {
    Dictionary dictionary{{record}};
    EXPECT_EQ(Check(dictionary, "secret").error, 31);
  }
}

TEST(AccessRecord, FilesWithoutAPasswordElementOpenWithFullAccess) {
  // None of these holds a usable EXT password element. The chain is empty, the tag is ABC, the EXT
  // password element is empty, the element ends before it, or the tag is "EXTRA", which does not
  // match "EXT". Each opens fully with or without a password.
  const std::vector<Dictionary> dictionaries = {
      Dictionary{},
      Dictionary{{Element({Text("ABC"), {0, 5}, PasswordElement(0, "secret")})}},
      Dictionary{{Element({Text("EXT"), {}, {}, {}})}},          // empty password element
      Dictionary{{Element({Text("EXT"), {}})}},                  // ends before it
      Dictionary{{Element({Text("EXTRA"), {}, PasswordElement(0, "x")})}},
  };
  for (const Dictionary& original : dictionaries) {
    // A copy is needed because Check takes a non-const Dictionary.
    Dictionary dictionary = original;
    for (const char* given : {static_cast<const char*>(nullptr), "secret"}) {
      const qln::PasswordDecision decision = Check(dictionary, given);
      EXPECT_EQ(decision.error, 0);
      EXPECT_FALSE(decision.readOnly);
      EXPECT_FALSE(decision.encipher);
      EXPECT_FALSE(decision.accessLevelSet);
    }
  }
}

TEST(AccessRecord, AccessLevelFieldSetsTheHandlesLevel) {
  struct Case {
    Bytes field;
    bool set;
    uint16_t level;
  };
  // The first two bytes of field 2 form the level, high byte first: {0x01, 0x02} gives 0x0102 and
  // a third byte is ignored. A field shorter than two bytes leaves the level unset at 0.
  const Case cases[] = {
      {{0x01, 0x02}, true, 0x0102},
      {{0xFF, 0xFE, 0x00}, true, 0xFFFE},
      {{0x07}, false, 0},
      {{}, false, 0},
  };
  for (const Case& c : cases) {
    Dictionary dictionary{{AccessRecord(1, "pw", c.field)}};
    const qln::PasswordDecision decision = Check(dictionary, "pw");
    EXPECT_EQ(decision.accessLevelSet, c.set) << c.field.size();
    EXPECT_EQ(decision.accessLevel, c.level) << c.field.size();
  }
  // Without a password element the level is still read.
  Dictionary levelOnly{{Element({Text("EXT"), {0x00, 0x09}})}};
  EXPECT_EQ(Check(levelOnly, nullptr).accessLevel, 9);
}

// FindDictField returns the field's length and copies it into the output. It returns -2 after
// copying only `capacity` bytes when the field is longer, and 0 when the tagged element lacks the
// field. It returns -1 when no element's tag matches in full, so "EX" does not find "EXT". An
// empty field is treated as absent, and the search moves on to a later element with the same tag.
TEST(AccessRecord, FindDictFieldSearchesElementsInOrder) {
  Dictionary dictionary{{
      Element({Text("ABC"), Text("x")}),
      Element({Text("EXT"), {}, Text("p3")}),
      Element({Text("EXT"), Text("lvl"), {}, Text("f4")}),
      Element({Text("EXT")}),
  }};
  struct Case {
    const char* tag;
    int32_t field;
    int32_t capacity;
    int32_t result;
    std::string copied;
  };
  const Case cases[] = {
      {"EXT", 3, 10, 2, "p3"},
      {"EXT", 2, 10, 3, "lvl"},  // the second element's field 2 is empty: the third has it
      {"EXT", 2, 2, -2, "lv"},   // longer than the capacity: its first bytes
      {"EXT", 4, 10, 0, ""},     // the second element ends before field 4
      {"ABC", 2, 10, 1, "x"},
      {"EX", 1, 10, -1, ""},
      {"XYZ", 1, 10, -1, ""},
  };
  for (const Case& c : cases) {
    // Zero-filling the output lets the check below see exactly where copying stopped.
    uint8_t output[16] = {};
    const int32_t result = qln::FindDictField(&Dictionary::Read, &dictionary,
                                              reinterpret_cast<const uint8_t*>(c.tag),
                                              static_cast<int32_t>(std::strlen(c.tag)), c.field, output, c.capacity);
    EXPECT_EQ(result, c.result) << c.tag << " field " << c.field;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(output), c.copied.size()), c.copied);
    EXPECT_EQ(output[c.copied.size()], 0) << "copied more than the field or the capacity";
  }
}

TEST(AccessRecord, MalformedElementsEndAtTheBadField) {
  const Bytes field(127, 'z');
  struct Case {
    Bytes element;
    int32_t field;
  };
  const Case cases[] = {
      {{3, 'E', 'X', 'T', 0x10, 'a', 'b'}, 2},  // runs past the element
      {{3, 'E', 'X', 'T', 0x80, 'a', 'b'}, 2},  // a negative length
      {Element({Text("EXT"), field, field, field, field}), 5},  // runs past the 512 bytes read
  };
  for (const Case& c : cases) {
    Dictionary dictionary{{c.element}};
    uint8_t output[200] = {};
    // A bad length ends the element, and the lookup answers 0 as for a missing field rather than
    // reading beyond the bytes it has.
    EXPECT_EQ(qln::FindDictField(&Dictionary::Read, &dictionary, reinterpret_cast<const uint8_t*>("EXT"), 3,
                                 c.field, output, sizeof output),
              0);
  }
}

}  // namespace
