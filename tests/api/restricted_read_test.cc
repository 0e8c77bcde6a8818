/*
 * Checks record filtering in the qlnio library. Restriction lists are stored on a handle with
 * RMK_PutRestrictInfo, or parsed from an RMK_read_FIRST request packet, and they decide which
 * records RMK_RestrictedRead returns; a key limit stored with RMK_PutMaxKeyInfo ends a scan early.
 * The fixture builds a small keyed file of four '|'-separated records. Scan turns a whole pass
 * from the first record into one text of record codes ending in "end" or "error N", so a single
 * comparison checks both which records pass and how the scan stopped. Restrictions and limits stay
 * on the handle between reads, so tests that reuse one handle depend on the order of their calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlnio.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"

namespace {

using qln::testing::FieldKeyDesign;
using qln::testing::LengthPrefixedDesign;
using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;

// Records "code|name|amount|note", key 1 the 4-byte code.
const std::vector<std::string> kPeople = {
    "A001|AB|1250|x",
    "A002|ABC|999|",
    "A003|B|01250|y",
    "A004|A||z",
};

// One restriction as the cases write it, in the order field, operator, value. The three trailing
// members default to 0, so most cases name only the first three. Fields count from 1, so in
// kPeople field 1 is the code, 2 the name, 3 the amount and 4 the note.
struct Restriction {
  int32_t field;
  int32_t op;
  std::string value;
  // Decimal places of the field's digits in numeric comparisons. With scale 2 the amount 1250
  // reads as 12.50 and equals the value "12.5", as the numeric cases below expect.
  int32_t scale = 0;
  int32_t fieldOffset = 0;
  // Limits the comparison to part of the field: fieldOffset bytes are skipped and fieldLength
  // bytes compared, with 0 meaning the rest of the field. With length 1 the names AB, ABC and A
  // all become "A", which is less than "AB" by length, while B stays greater. Offset 3 with length
  // 1 compares the fourth byte of each code, so only A003 equals "3".
  int32_t fieldLength = 0;
};

// The descriptor's value is a pointer into r.value, not a copy, so it is usable only while r lives
// and its text is unchanged; Store hands it to the library at once.
RMK_RESTRICTION Descriptor(const Restriction& r) {
  return {r.field, r.fieldOffset, r.fieldLength, r.op, r.scale, static_cast<int32_t>(r.value.size()), r.value.data()};
}

// A request packet of RMK_read_FIRST: 16-bit big-endian integers and counted bytes.
class Packet {
 public:
  // Writes the high byte first. Only the low 16 bits of v survive, so 0x0134 becomes the bytes
  // 0x01, 0x34.
  Packet& U16(uint32_t v) {
    bytes_ += static_cast<char>(v >> 8);
    bytes_ += static_cast<char>(v & 0xFF);
    return *this;
  }
  Packet& Bytes(const std::string& s) {
    bytes_ += s;
    return *this;
  }
  // A restriction in the packet is six 16-bit numbers (field, offset, length, operator, scale,
  // value length) followed by the value's bytes, 12 + n bytes in all; {2, 1, "AB"} takes 14.
  Packet& Add(const Restriction& r) {
    U16(r.field).U16(r.fieldOffset).U16(r.fieldLength).U16(r.op).U16(r.scale).U16(r.value.size());
    return Bytes(r.value);
  }
  // The seek part ends a packet: key length, key number, then the key. An empty key with key
  // number 0 takes 4 bytes, and the tests below use it to start from the first record.
  Packet& Seek(const std::string& key, uint32_t keyNumber) { return U16(key.size()).U16(keyNumber).Bytes(key); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class RestrictedReadTest : public qln::testing::FileTest {
 protected:
  // Makes a fresh file and inserts each kPeople record without an external key (null pointer,
  // length 0). The caller owns the handle and must close it.
  FileHandle* People() {
    FileHandle* h = Create(FieldKeyDesign(60, {{4}}));
    for (const std::string& r : kPeople) EXPECT_EQ(RMK_insert(h, r.data(), static_cast<int32_t>(r.size()), nullptr, 0), 0);
    return h;
  }
  // Stores restriction i at index i, so the list is always contiguous from 0 and never has the
  // gaps that WhichEntriesAndFlagsApply tests. A failed ASSERT_EQ returns only from Store; the
  // calling test goes on and then also fails on the scan's text.
  static void Store(FileHandle* h, const std::vector<Restriction>& restrictions) {
    for (size_t i = 0; i < restrictions.size(); ++i) {
      const RMK_RESTRICTION d = Descriptor(restrictions[i]);
      ASSERT_EQ(RMK_PutRestrictInfo(h, static_cast<int32_t>(i), &d), 0) << i;
    }
  }
  // The records that pass from the start of the file: "<first 4 bytes> ..." then "end", or "error N".
  static std::string Scan(FileHandle* h, int32_t flags = RMK_RESTRICT_APPLY, int32_t skip = 0) {
    // An empty seek key places the handle before the first record, so the first RMK_READ_NEXT
    // yields A001 even after an earlier scan ran to the end.
    RMK_seek(h, "", -1, 1);
    std::string out;
    char buffer[100];
    for (;;) {
      // Each call passes over records that fail a restriction and returns the length of the next
      // one that passes, or RMK_RESTRICTED_END at the end of the file or past the key limit. Any
      // other negative result ends the text with the handle's error number, which is 0 for a
      // missing field.
      const int32_t n =
          RMK_RestrictedRead(h, buffer, sizeof buffer, RMK_READ_NEXT, nullptr, nullptr, nullptr, 0, 0, flags);
      if (n == RMK_RESTRICTED_END) return out + "end";
      if (n < 0) return out + "error " + std::to_string(RMK_geterrno(h));
      // skip passes over bytes in front of the 4-byte code, such as the length byte of a
      // length-prefixed record.
      out += std::string(buffer + skip, 4) + " ";
    }
  }
};

// Each case gets a fresh file, so restrictions never carry from one case to the next.
TEST_F(RestrictedReadTest, OperatorsCompareBytesAndNumbers) {
  // Both are ORed into the operator. kNum compares the field as a number scaled by the
  // restriction's scale, and kZero lets an empty field stand for zeros. Going by the case names,
  // operators 0 to 6 are any, equal, not equal, less or equal, less, greater or equal and greater.
  constexpr int32_t kNum = RMK_RESTRICT_NUMERIC;
  constexpr int32_t kZero = RMK_RESTRICT_EMPTY_IS_ZERO;
  struct Case {
    const char* what;
    std::vector<Restriction> restrictions;
    std::string expected;
  };
  // Worked text rules against "AB": ABC ties over two characters and A over one, so equal passes
  // A001, A002 and A004. Less and greater break a tie by length, so A is less and ABC greater.
  // Less or equal and greater or equal accept any tie, so A passes greater or equal. For amounts,
  // 999 with scale 2 is 9.99, below 12.5. A note that is no number fails every numeric test, which
  // leaves only A002, whose empty note counts as less than 0 and so not equal.
  const std::vector<Case> cases = {
      // Names AB, ABC, B, A against "AB": equal over the shorter text; length decides ties of < and >.
      {"any", {{2, 0, "AB"}}, "A001 A002 A003 A004 end"},
      {"equal", {{2, 1, "AB"}}, "A001 A002 A004 end"},
      {"not equal", {{2, 2, "AB"}}, "A003 end"},
      {"less or equal", {{2, 3, "AB"}}, "A001 A002 A004 end"},
      {"less: fewer characters", {{2, 4, "AB"}}, "A004 end"},
      {"greater or equal", {{2, 5, "AB"}}, "A001 A002 A003 A004 end"},
      {"greater: more characters", {{2, 6, "AB"}}, "A002 A003 end"},
      {"less, one character compared", {{2, 4, "AB", 0, 0, 1}}, "A001 A002 A004 end"},
      {"less, two characters compared", {{2, 4, "AB", 0, 0, 2}}, "A004 end"},
      {"field offset", {{1, 1, "3", 0, 3, 1}}, "A003 end"},
      // Amounts 1250, 999, 01250 and empty.
      {"numeric equal with scale", {{3, kNum | 1, "12.5", 2}}, "A001 A003 end"},
      {"numeric less with scale; empty is less", {{3, kNum | 4, "12.5", 2}}, "A002 A004 end"},
      {"numeric greater", {{3, kNum | 6, "1000"}}, "A001 A003 end"},
      {"numeric greater or equal", {{3, kNum | 5, "999"}}, "A001 A002 A003 end"},
      {"not a number fails", {{4, kNum | 2, "0"}}, "A002 end"},
      {"empty field equals zeros", {{3, kZero | 1, "000"}}, "A004 end"},
      {"empty field is less without the rule", {{3, 1, "000"}}, "end"},
      {"empty field against other digits", {{3, kZero | 1, "010"}}, "end"},
      {"empty field equal is not less", {{3, kZero | 4, "000"}}, "end"},
      {"every restriction must pass", {{2, 5, "AB"}, {3, kNum | 6, "1000"}}, "A001 A003 end"},
      {"an empty value ends the list", {{2, 1, ""}, {2, 1, "B"}}, "A001 A002 A003 A004 end"},
      {"a missing field", {{5, 0, "x"}}, "error 0"},
      {"a missing field after a failing one", {{2, 1, "B"}, {5, 1, "x"}}, "error 0"},
      {"unknown operator", {{2, 7, "AB"}}, "error 34"},
      {"unknown operator bits", {{2, 0x20001, "AB"}}, "error 34"},
  };
  // In "a missing field after a failing one", A001's name already fails B, yet the absent field 5
  // still stops the scan with error 0, so a failing entry does not end evaluation. In "an empty
  // value ends the list", the empty first entry ends the list, so the later name-equal-B entry is
  // never applied and all four records pass.
  for (const Case& c : cases) {
    FileHandle* h = People();
    Store(h, c.restrictions);
    EXPECT_EQ(Scan(h), c.expected) << c.what;
    RMK_close(h);
  }
}

// A record with only two fields does not simply fail the amount restriction. The read returns -1
// with error RMK_OK, and the next call goes on past that record.
TEST_F(RestrictedReadTest, MissingFieldStopsTheScanWithErrorZero) {
  FileHandle* h = People();
  const std::string shortRecord = "A005|only";
  ASSERT_EQ(RMK_insert(h, shortRecord.data(), static_cast<int32_t>(shortRecord.size()), nullptr, 0), 0);
  Store(h, {{3, RMK_RESTRICT_NUMERIC | 6, "1000"}});
  char buffer[100];
  auto next = [&] {
    return RMK_RestrictedRead(h, buffer, sizeof buffer, RMK_READ_NEXT, nullptr, nullptr, nullptr, 0, 0, 2);
  };
  RMK_seek(h, "", -1, 1);
  // 14 is the length of "A001|AB|1250|x" (4 + 1 + 2 + 1 + 4 + 1 + 1), returned because amount 1250
  // is greater than 1000.
  EXPECT_EQ(next(), 14);
  EXPECT_EQ(std::string(buffer, 4), "A001");
  // A002's 999 fails, so this call returns A003, whose "A003|B|01250|y" is also 14 bytes and whose
  // "01250" compares as 1250.
  EXPECT_EQ(next(), 14) << "A002 is skipped";
  EXPECT_EQ(std::string(buffer, 4), "A003");
  EXPECT_EQ(next(), -1) << "A004 fails, A005 has two fields";
  EXPECT_EQ(RMK_geterrno(h), RMK_OK);
  // After the -1 the scan resumes past A005, and the end of the file reports RMK_E_END_OF_FILE.
  EXPECT_EQ(next(), RMK_RESTRICTED_END);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_END_OF_FILE);
  EXPECT_EQ(RMK_close(h), 0);
}

TEST_F(RestrictedReadTest, WhichEntriesAndFlagsApply) {
  const Restriction equalB{2, 1, "B"};
  const Restriction equalA{2, 1, "A"};
  const RMK_RESTRICTION nameB = Descriptor(equalB);
  const RMK_RESTRICTION nameA = Descriptor(equalA);
  FileHandle* h = People();
  EXPECT_EQ(Scan(h), "A001 A002 A003 A004 end") << "nothing stored";
  ASSERT_EQ(RMK_PutRestrictInfo(h, 2, &nameB), 0);
  EXPECT_EQ(Scan(h), "A001 A002 A003 A004 end") << "entry 0 was never stored: the list is empty";
  ASSERT_EQ(RMK_PutRestrictInfo(h, 0, &nameA), 0);
  EXPECT_EQ(Scan(h), "A001 A002 A004 end") << "entry 1 is a gap: entry 2 is not applied";
  ASSERT_EQ(RMK_PutRestrictInfo(h, 0, &nameB), 0);
  EXPECT_EQ(Scan(h), "A003 end") << "a later call replaces the entry";
  // RMK_RESTRICT_IGNORE beside RMK_RESTRICT_APPLY, and flags 0, both read every record while the
  // entry stays stored; the Scan near the end of the test still gives "A003 end".
  EXPECT_EQ(Scan(h, RMK_RESTRICT_APPLY | RMK_RESTRICT_IGNORE), "A001 A002 A003 A004 end");
  EXPECT_EQ(Scan(h, 0), "A001 A002 A003 A004 end");

  char buffer[100];
  RMK_seek(h, "", -1, 1);
  std::string odbc;
  // Reads until a result of 0 or less. The name-equal-B entry is still stored, so the four codes
  // show this call does not consult it.
  for (int32_t n; (n = RMK_read_ODBC(h, buffer, sizeof buffer, RMK_READ_NEXT, nullptr, nullptr, 0, 0)) > 0;) {
    odbc += std::string(buffer, 4) + " ";
  }
  EXPECT_EQ(odbc, "A001 A002 A003 A004 ") << "RMK_read_ODBC ignores the restrictions";
  EXPECT_EQ(RMK_geterrno(h), RMK_E_END_OF_FILE) << "the end of the file leaves error 4";

  struct Refused {
    int32_t index;
    RMK_RESTRICTION descriptor;
  };
  const std::vector<Refused> refused = {
      {50, nameA}, {-1, nameA}, {0, {2, 0, 0, 1, 0, -1, "A"}}, {0, {2, 0, 0, 1, 0, 3, nullptr}}};
  for (const Refused& r : refused) {
    EXPECT_EQ(RMK_PutRestrictInfo(h, r.index, &r.descriptor), -1) << r.index;
    EXPECT_EQ(RMK_geterrno(h), RMK_E_BUFFER_CONTENTS) << r.index;
  }
  // A null descriptor is refused as well; its error number is not checked.
  EXPECT_EQ(RMK_PutRestrictInfo(h, 0, nullptr), -1);
  EXPECT_EQ(Scan(h), "A003 end") << "refused calls change nothing";
  EXPECT_EQ(RMK_PutRestrictInfo(nullptr, 0, &nameA), -1);
  EXPECT_EQ(RMK_close(h), 0);
}

TEST_F(RestrictedReadTest, KeyLimitStopsTheScan) {
  struct Case {
    std::string limit;
    int32_t length;
    std::string expected;
  };
  // The limit and each key are compared over the shorter length, and the scan ends at the first
  // key above the limit. "A00" ties with every code, so all pass, while "0" sorts below "A001" and
  // ends the scan before the first record. Length 0, length 257 and a key of NUL bytes all set no
  // limit.
  const std::vector<Case> cases = {
      {"A002", 4, "A001 A002 end"},
      {"A001", 4, "A001 end"},
      {"A0029", 5, "A001 A002 end"},   // cut to the key's width
      {"A00", 3, "A001 A002 A003 A004 end"},  // compared over the shorter length
      {"0", 1, "end"},
      {std::string("\0\0", 2), 2, "A001 A002 A003 A004 end"},  // an empty key: no limit
      {"A001", 0, "A001 A002 A003 A004 end"},
      {"A001", 257, "A001 A002 A003 A004 end"},
  };
  for (const Case& c : cases) {
    FileHandle* h = People();
    // Each call replaces the handle's limit, which then holds for every later read on the handle,
    // with or without restrictions.
    ASSERT_EQ(RMK_PutMaxKeyInfo(h, c.limit.data(), c.length), 0);
    EXPECT_EQ(Scan(h), c.expected) << c.limit << "/" << c.length;
    EXPECT_EQ(Scan(h, 0), c.expected) << "the limit applies without restrictions too";
    RMK_close(h);
  }
  FileHandle* h = People();
  // Name not equal to AB passes only A003 ("B"), so the limit alone decides whether A003 is
  // reached.
  Store(h, {{2, 2, "AB"}});
  ASSERT_EQ(RMK_PutMaxKeyInfo(h, "A003", 4), 0);
  EXPECT_EQ(Scan(h), "A003 end");
  ASSERT_EQ(RMK_PutMaxKeyInfo(h, "A002", 4), 0);
  EXPECT_EQ(Scan(h), "end") << "A003 would pass the restriction but lies past the limit";
  RMK_close(h);
}

TEST_F(RestrictedReadTest, FieldOneStartsAfterTheExternalKey) {
  KeyedFileDesign design;
  design.maxRecordLength = 40;
  design.externalKeyLength = 6;
  design.separator = ';';
  design.keys = {{{SegmentDesign{255, 0, 6}}}};
  FileHandle* h = Create(design);
  const std::vector<std::pair<std::string, std::string>> records = {{"K1", "blue;1"}, {"K2", "red;2"}, {"K3", "red;3"}};
  for (const auto& [key, data] : records) {
    // The keys are 2 bytes while the external key is 6 long. The record read starts with the key
    // padded by NUL bytes, which is why the expected code is "K3" and two NULs.
    ASSERT_EQ(RMK_insert(h, data.data(), static_cast<int32_t>(data.size()), key.data(), 2), 0);
  }
  // Field 1 is the first ';'-separated field of the data after the key, not the key itself. Colour
  // equal to red keeps K2 and K3, and field 2 greater than "2" then keeps K3 only.
  Store(h, {{1, 1, "red"}, {2, 6, "2"}});
  EXPECT_EQ(Scan(h), std::string("K3") + '\0' + '\0' + " end");
  RMK_close(h);
}

TEST_F(RestrictedReadTest, LengthPrefixedFieldsAreFoundByTheirCodes) {
  FileHandle* h = Create(LengthPrefixedDesign(40, {{1, 0, 4}}));
  // Field 1 is the code; field 2 a name. '|' is an ordinary byte here.
  for (const std::string& r : {std::string("\x04" "A001" "\x03" "B|C"), std::string("\x04" "A002" "\x01" "B")}) {
    ASSERT_EQ(RMK_insert(h, r.data(), static_cast<int32_t>(r.size()), nullptr, 0), 0);
  }
  // "B|C" ties with "B" over one character and is longer, so it is greater; A002's "B" only ties
  // and fails. Skip 1 passes over the code's length byte.
  Store(h, {{2, 6, "B"}});
  EXPECT_EQ(Scan(h, RMK_RESTRICT_APPLY, 1), "A001 end");
  // Replaces entry 0. Field 3 is absent from both records, so the scan stops with error 0 at once.
  Store(h, {{3, 0, "x"}});
  EXPECT_EQ(Scan(h, RMK_RESTRICT_APPLY, 1), "error 0");
  RMK_close(h);
}

TEST_F(RestrictedReadTest, ReadFirstStoresSeeksAndReads) {
  FileHandle* h = People();
  char buffer[100];
  // Sends one packet, with the key limit given as bytes plus a length; an empty limit has length 0
  // and sets none. Returns the first 4 bytes of the record read, or the result and error number
  // when nothing is read.
  auto readFirst = [&](const Packet& p, int32_t mode, const std::string& limit = "") {
    const int32_t n = RMK_read_FIRST(h, buffer, sizeof buffer, mode, nullptr, nullptr, nullptr, limit.data(),
                                     static_cast<int32_t>(limit.size()), p.bytes().data(),
                                     static_cast<int32_t>(p.bytes().size()));
    return n > 0 ? std::string(buffer, 4) : "result " + std::to_string(n) + " error " + std::to_string(RMK_geterrno(h));
  };
  EXPECT_EQ(readFirst(Packet().U16(0).Seek("A002", 1), RMK_READ_CURRENT), "A002");
  // The seek lands on A003, above the limit A002, so nothing is read: the result is -4 with error
  // 0.
  EXPECT_EQ(readFirst(Packet().U16(0).Seek("A003", 1), RMK_READ_CURRENT, "A002"), "result -4 error 0")
      << "past the limit";
  EXPECT_EQ(readFirst(Packet().U16(0).Seek("", 0), RMK_READ_NEXT), "A001") << "empty seek key";
  const Restriction bigAmount{3, RMK_RESTRICT_NUMERIC | 6, "1000"};
  // Name ≥ "A" passes every record and amount > 1000 fails A002's 999, so RMK_READ_CURRENT at A002
  // moves on to the next passing record, A003.
  EXPECT_EQ(readFirst(Packet().U16(2).Add({2, 5, "A"}).Add(bigAmount).Seek("A002", 1), RMK_READ_CURRENT), "A003");
  EXPECT_EQ(Scan(h), "A001 A003 end") << "the restrictions stay for later reads";
  // A packet with one restriction overwrites entry 0 and ends the list after it, so the earlier
  // entry 1 stays stored but unused.
  EXPECT_EQ(readFirst(Packet().U16(1).Add({2, 1, "B"}).Seek("", 0), RMK_READ_NEXT), "A003");
  EXPECT_EQ(Scan(h), "A003 end") << "entry 1 of the earlier packet is not applied";
  uint32_t position = 0;
  const std::string p = Packet().U16(0).Seek("A004", 1).bytes();
  // Given a position pointer, the call stores the record's position there. 9 is the length of
  // "A004|A||z".
  ASSERT_EQ(RMK_read_FIRST(h, buffer, sizeof buffer, RMK_READ_CURRENT, nullptr, nullptr, &position, nullptr, 0, p.data(),
                           static_cast<int32_t>(p.size())),
            9);
  EXPECT_EQ(position, static_cast<uint32_t>(RMK_getpos(h)));
  EXPECT_NE(position, 0u);
  EXPECT_EQ(RMK_close(h), 0);
}

TEST_F(RestrictedReadTest, ReadFirstRefusesMalformedPackets) {
  // fine has a 2-byte count, a 14-byte restriction and an 8-byte seek part for "A001", 24 bytes in
  // all. The cases cut it at 14 (inside the value), 9 (inside the header), 23 (the last key byte),
  // 16 (before the seek header) and 1 (half the count); tooMany claims 51 restrictions.
  const std::string fine = Packet().U16(1).Add({2, 1, "AB"}).Seek("A001", 1).bytes();
  std::string tooMany = Packet().U16(51).bytes();
  for (int i = 0; i < 51; ++i) tooMany += Packet().Add({2, 1, "A"}).bytes();
  tooMany += Packet().Seek("", 0).bytes();
  struct Case {
    const char* what;
    std::string packet;
    int32_t length;
  };
  const std::vector<Case> cases = {
      {"count above 50", tooMany, static_cast<int32_t>(tooMany.size())},
      {"value runs past the end", fine.substr(0, 14), 14},
      {"restriction cut short", fine.substr(0, 9), 9},
      {"seek key runs past the end", fine, static_cast<int32_t>(fine.size()) - 1},
      {"seek header missing", fine.substr(0, 16), 16},
      {"no count", fine.substr(0, 1), 1},
  };
  FileHandle* h = People();
  // A stored restriction that each refused packet must leave unchanged.
  Store(h, {{2, 1, "B"}});
  char buffer[100];
  for (const Case& c : cases) {
    // The packet is copied to a buffer of exactly the given length, so reading past it is caught.
    std::vector<char> exact(c.packet.begin(), c.packet.begin() + std::max(0, std::min<int32_t>(c.length, c.packet.size())));
    EXPECT_EQ(RMK_read_FIRST(h, buffer, sizeof buffer, RMK_READ_NEXT, nullptr, nullptr, nullptr, nullptr, 0,
                             exact.empty() ? fine.data() : exact.data(), c.length),
              -1)
        << c.what;
    EXPECT_EQ(RMK_geterrno(h), RMK_E_BUFFER_CONTENTS) << c.what;
  }
  EXPECT_EQ(Scan(h), "A003 end") << "a refused packet changes no restriction";
  // With no packet and length 0 the call reads from the first record, and the stored name-equal-B
  // entry is not applied, since A001 comes back.
  EXPECT_EQ(RMK_read_FIRST(h, buffer, sizeof buffer, RMK_READ_NEXT, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0),
            14)
      << "no packet: no restrictions, an empty seek key";
  EXPECT_EQ(std::string(buffer, 4), "A001");
  // fine's name-equal-AB restriction with seek key A001 and RMK_READ_CURRENT returns A001 itself.
  EXPECT_EQ(RMK_read_FIRST(h, buffer, sizeof buffer, RMK_READ_CURRENT, nullptr, nullptr, nullptr, nullptr, 0,
                           fine.data(), static_cast<int32_t>(fine.size())),
            14);
  EXPECT_EQ(std::string(buffer, 4), "A001");
  EXPECT_EQ(RMK_close(h), 0);
}

// A packet length bounds the packet only when it is above 0; without one the packet's own counts say
// how much is read. Each packet is an exact-size copy, so that reading past its counts is caught.
TEST_F(RestrictedReadTest, ReadFirstReadsAPacketWithoutALengthByItsCounts) {
  const std::string tooMany = Packet().U16(51).bytes();
  struct Case {
    const char* what;
    std::string packet;
    int32_t length;
    int32_t mode;
    std::string expected;
  };
  // With a length of 0 or less, the call takes the packet's size from its own counts, so each
  // exact copy is read to its end and no further. The cases share one handle: the second stores
  // name equal B, the third replaces it with not equal AB, and both leave A003 as the only record
  // that passes.
  const std::vector<Case> cases = {
      {"length 0", Packet().U16(0).Seek("A002", 1).bytes(), 0, RMK_READ_CURRENT, "A002"},
      {"length 0 with a restriction", Packet().U16(1).Add({2, 1, "B"}).Seek("", 0).bytes(), 0, RMK_READ_NEXT,
       "A003"},
      {"length below 0", Packet().U16(1).Add({2, 2, "AB"}).Seek("", 0).bytes(), -1, RMK_READ_NEXT, "A003"},
      {"length 0, count above 50", tooMany, 0, RMK_READ_NEXT, "error 41"},
  };
  FileHandle* h = People();
  char buffer[100];
  for (const Case& c : cases) {
    const std::vector<char> exact(c.packet.begin(), c.packet.end());
    const int32_t n = RMK_read_FIRST(h, buffer, sizeof buffer, c.mode, nullptr, nullptr, nullptr, nullptr, 0,
                                     exact.data(), c.length);
    EXPECT_EQ(n > 0 ? std::string(buffer, 4) : "error " + std::to_string(RMK_geterrno(h)), c.expected) << c.what;
  }
  EXPECT_EQ(RMK_close(h), 0);
}

}  // namespace
