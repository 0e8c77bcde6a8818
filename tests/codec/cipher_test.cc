/*
 * Tests the record cipher: SetupRecordCipher or SetupRecordCipherWith switches a RecordCipher on
 * from key text and cipher settings, EncipherRecord and DecipherRecord transform a block in place,
 * and FreeRecordCipher switches it off. A zero-initialised cipher, an empty key text or a freed
 * cipher leaves bytes unchanged. Each block is enciphered from the same starting state, so records
 * can be read back one at a time. CipherSettingsFrom overrides the password mask, initial state
 * and key table from hex strings, keeping each default unless its string is well formed.
 */
#include "codec/cipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codec/cipher_settings.h"
#include "support/test_seed.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes here only switch enciphering on; the tests below show that the output does not depend
// on them.
const uint8_t kKeyText[] = {0x11, 0x22, 0x33};

qln::CipherSettings FixedSettings() {
  // These are hex strings for the mask (2 digits), the initial state (16) and the key table (18),
  // the lengths CipherSettingsFrom accepts.
  return qln::CipherSettingsFrom("00", "0102030405060708", "112233445566778899");
}

// The enciphered form of a block under fixed keys: files written by earlier builds must keep reading.
TEST(Cipher, EnciphersAKnownBlock) {
  qln::RecordCipher cipher{};
  qln::SetupRecordCipherWith(FixedSettings(), cipher, kKeyText, sizeof kKeyText);
  ASSERT_TRUE(qln::RecordCipherOn(cipher));
  // The fields that setup derives are pinned as well as the enciphered bytes, so a change to the
  // derivation fails here first.
  EXPECT_EQ(cipher.startIndex, 3);
  EXPECT_EQ(cipher.mixer, 185);

  Bytes block = {'r', 'e', 'c', 'o', 'r', 'd', ' ', '0', '0', '0', '1', 0, 0, 0, 0, 0};
  const Bytes plain = block;
  qln::EncipherRecord(cipher, block.data(), block.size());
  EXPECT_EQ(block, (Bytes{0x93, 0x29, 0xAA, 0x2D, 0x6A, 0x75, 0xFD, 0x25, 0x6A, 0x25, 0xAB, 0x58, 0x94, 0xB4,
                          0x94, 0xB4}));
  qln::DecipherRecord(cipher, block.data(), block.size());
  EXPECT_EQ(block, plain);
}

TEST(Cipher, RandomBlocksRoundTrip) {
  const uint32_t seed = qln::testing::TestSeed();
  SCOPED_TRACE(qln::testing::SeedTrace(seed));
  std::mt19937 random(seed);
  qln::RecordCipher cipher{};
  qln::SetupRecordCipher(cipher, kKeyText, sizeof kKeyText);

  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 4096, so empty and very short blocks are included. The bytes are
    // required to change only for blocks of 16 bytes or more.
    Bytes block(std::uniform_int_distribution<size_t>(0, 4096)(random));
    for (uint8_t& b : block) b = static_cast<uint8_t>(random());
    Bytes coded = block;
    qln::EncipherRecord(cipher, coded.data(), coded.size());
    if (block.size() >= 16) {
      EXPECT_NE(coded, block);
    }
    qln::DecipherRecord(cipher, coded.data(), coded.size());
    ASSERT_EQ(coded, block) << "length " << block.size();
  }
}

// Every block starts from the same state: equal blocks give equal bytes, while equal bytes inside a
// block do not.
TEST(Cipher, BlocksAreEncipheredOnTheirOwn) {
  qln::RecordCipher cipher{};
  qln::SetupRecordCipher(cipher, kKeyText, sizeof kKeyText);
  Bytes first(512, 'x');
  Bytes second(512, 'x');
  qln::EncipherRecord(cipher, first.data(), first.size());
  qln::EncipherRecord(cipher, second.data(), second.size());
  // Two separate calls on equal blocks give equal output, so no state carries over from one call
  // to the next.
  EXPECT_EQ(first, second);
  EXPECT_NE(first, Bytes(512, 'x'));
  // The two equal halves of a block still encipher differently, so the state moves on within a
  // block.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 256), Bytes(first.begin() + 256, first.end()));
}

TEST(Cipher, OffLeavesBytesAlone) {
  Bytes block = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes plain = block;

  qln::RecordCipher cipher{};
  qln::EncipherRecord(cipher, block.data(), block.size());
  EXPECT_EQ(block, plain) << "a fresh cipher is off";

  qln::SetupRecordCipher(cipher, kKeyText, sizeof kKeyText);
  // Setup with a zero length turns off a cipher that was already on.
  qln::SetupRecordCipher(cipher, kKeyText, 0);
  qln::EncipherRecord(cipher, block.data(), block.size());
  EXPECT_EQ(block, plain) << "an empty key text turns it off";

  qln::SetupRecordCipher(cipher, kKeyText, sizeof kKeyText);
  qln::FreeRecordCipher(cipher);
  EXPECT_FALSE(qln::RecordCipherOn(cipher));
  qln::DecipherRecord(cipher, block.data(), block.size());
  EXPECT_EQ(block, plain) << "a freed cipher is off";
}

// The key text only switches enciphering on; the keys themselves are the settings.
TEST(Cipher, KeysComeFromTheSettingsNotTheKeyText) {
  const Bytes plain(64, 'p');
  auto encipher = [&plain](const qln::CipherSettings& settings, const Bytes& keyText) {
    qln::RecordCipher cipher{};
    qln::SetupRecordCipherWith(settings, cipher, keyText.data(), keyText.size());
    Bytes block = plain;
    qln::EncipherRecord(cipher, block.data(), block.size());
    return block;
  };
  const qln::CipherSettings defaults = qln::DefaultCipherSettings();
  // Key texts of different bytes and lengths give the same output under the same settings.
  EXPECT_EQ(encipher(defaults, {1}), encipher(defaults, {9, 9, 9, 9}));
  EXPECT_NE(encipher(defaults, {1}), encipher(FixedSettings(), {1}));
  // A null string keeps that part's default, so changing the state alone, or below the key table
  // alone, still changes the output.
  EXPECT_NE(encipher(defaults, {1}), encipher(qln::CipherSettingsFrom(nullptr, "0102030405060708", nullptr), {1}));
  EXPECT_NE(encipher(defaults, {1}), encipher(qln::CipherSettingsFrom(nullptr, nullptr, "112233445566778899"), {1}));
}

TEST(CipherSettings, OverridesMustBeWellFormedHex) {
  const qln::CipherSettings defaults = qln::DefaultCipherSettings();
  // No default key byte is zero, which matters because an override with a zero key byte is
  // rejected in the last case.
  for (uint8_t k : defaults.keyTable) EXPECT_NE(k, 0);

  struct Case {
    const char *mask, *state, *keys;
    bool maskApplied, stateApplied, keysApplied;
  };
  // Each part is applied on its own, only with exactly its length in hex digits, in either letter
  // case. Empty strings are rejected, and so is a key table containing a zero byte.
  const Case cases[] = {
      {"5a", "a1b2c3d4e5f60718", "0102030405060708F9", true, true, true},
      {"5A", nullptr, nullptr, true, false, false},
      {"5", "a1b2c3d4e5f6071", "0102030405060708f9ff", false, false, false},   // wrong lengths
      {"5g", "a1b2c3d4e5f6071x", "01020304050607 8f9", false, false, false},  // not hex
      {"", "", "", false, false, false},
      {nullptr, nullptr, "010203040506070800", false, false, false},  // a zero key byte
  };
  for (const Case& c : cases) {
    // The pointer difference gives the case's index in the table.
    SCOPED_TRACE("case " + std::to_string(&c - cases));
    const qln::CipherSettings s = qln::CipherSettingsFrom(c.mask, c.state, c.keys);
    EXPECT_EQ(s.passwordMask, c.maskApplied ? 0x5A : defaults.passwordMask);
    EXPECT_EQ(s.initialState, c.stateApplied ? (std::array<uint8_t, 8>{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18})
                                             : defaults.initialState);
    EXPECT_EQ(s.keyTable, c.keysApplied ? (std::array<uint8_t, 9>{1, 2, 3, 4, 5, 6, 7, 8, 0xF9}) : defaults.keyTable);
  }
}

}  // namespace
