/*
 * Checks MessageBuffer's wire encoding and how it bounds taking. A buffer switches between roles.
 * BeginReply or BeginRequest starts building after the kFrameHeaderSize header, and the Put
 * methods append big-endian fields. PrepareReceive hands out an area for a received payload, and
 * the Take methods read from it in order. A take past the payload, or on a field that contradicts
 * itself, yields zero, empty or null and sets a failure that later takes keep. The area grows or
 * shrinks in whole multiples of kMessageBaseCapacity, both while building and when receiving.
 */
#include "remote/message_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "remote/frame_exchange.h"
#include "support/memory_transport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qln::remote::kFrameHeaderSize;
using qln::remote::kMessageBaseCapacity;
using qln::remote::MessageBuffer;

// The payload built so far (after the frame header).
Bytes BuiltPayload(const MessageBuffer& buffer) {
  // WriteLength counts from the start of the buffer, header included, so the payload is the span
  // from kFrameHeaderSize up to it; after one code byte and one u32 the write length is
  // kFrameHeaderSize + 5 and the span is 5 bytes.
  return Bytes(buffer.Data() + kFrameHeaderSize, buffer.Data() + buffer.WriteLength());
}

// Makes `payload` the received payload of `buffer`.
void Receive(MessageBuffer& buffer, const Bytes& payload) {
  // PrepareReceive sizes the area for exactly this payload length and switches the buffer to
  // taking; the payload must be placed at the returned pointer before any Take.
  uint8_t* area = buffer.PrepareReceive(static_cast<uint32_t>(payload.size()));
  // An empty payload has nothing to copy, so memcpy is only called when there are bytes to move.
  if (!payload.empty()) std::memcpy(area, payload.data(), payload.size());
}

// Each value kind travels as these bytes, and taking them back gives the value again.
TEST(MessageBuffer, EncodesEveryValueKind) {
  // One field kind: put builds it, bytes is the exact payload it must produce, and takesBack reads
  // those bytes as a received payload and checks that the value came back.
  struct Case {
    const char* name;
    std::function<void(MessageBuffer&)> put;
    Bytes bytes;
    std::function<bool(MessageBuffer&)> takesBack;
  };
  // Multi-byte numbers are big-endian. A counted field is a 4-byte count, then the bytes. A
  // string's count includes its trailing NUL, so "abc" counts 4, and "" and nullptr both count 1
  // with a single 0. Counted text leaves the NUL out. A twice-counted field repeats its count, but
  // an empty one writes the count once. A flagged string is a 2-byte flag 1 and then a string, or
  // flag 0 alone. A short key is a 1-byte length, a 4-byte count and the bytes, or a single 0 byte
  // when empty.
  const Case cases[] = {
      {"u8", [](MessageBuffer& b) { b.PutU8(0xA5); }, {0xA5}, [](MessageBuffer& b) { return b.TakeU8() == 0xA5; }},
      {"u16", [](MessageBuffer& b) { b.PutU16(0x1234); }, {0x12, 0x34},
       [](MessageBuffer& b) { return b.TakeU16() == 0x1234; }},
      {"i16 -1", [](MessageBuffer& b) { b.PutI16(-1); }, {0xFF, 0xFF}, [](MessageBuffer& b) { return b.TakeI16() == -1; }},
      {"u32", [](MessageBuffer& b) { b.PutU32(0x01020304); }, {1, 2, 3, 4},
       [](MessageBuffer& b) { return b.TakeU32() == 0x01020304; }},
      {"i32 -1", [](MessageBuffer& b) { b.PutI32(-1); }, {0xFF, 0xFF, 0xFF, 0xFF},
       [](MessageBuffer& b) { return b.TakeI32() == -1; }},
      {"bool true", [](MessageBuffer& b) { b.PutBool(true); }, {'T'}, [](MessageBuffer& b) { return b.TakeBool(); }},
      {"bool false", [](MessageBuffer& b) { b.PutBool(false); }, {'F'}, [](MessageBuffer& b) { return !b.TakeBool(); }},
      {"counted", [](MessageBuffer& b) { b.PutCounted("xy", 2); }, {0, 0, 0, 2, 'x', 'y'},
       [](MessageBuffer& b) {
         uint32_t n = 0;
         // TakeCounted hands back where the counted bytes start and writes their count through n.
         const uint8_t* p = b.TakeCounted(&n);
         return n == 2 && p != nullptr && std::memcmp(p, "xy", 2) == 0;
       }},
      {"counted null", [](MessageBuffer& b) { b.PutCounted(nullptr, 5); }, {0, 0, 0, 0},
       [](MessageBuffer& b) {
         // n starts at 9 so the check proves the take wrote the zero count instead of leaving n
         // alone.
         uint32_t n = 9;
         b.TakeCounted(&n);
         return n == 0;
       }},
      {"string abc", [](MessageBuffer& b) { b.PutString("abc"); }, {0, 0, 0, 4, 'a', 'b', 'c', 0},
       [](MessageBuffer& b) { return b.TakeString() == "abc"; }},
      {"string empty", [](MessageBuffer& b) { b.PutString(""); }, {0, 0, 0, 1, 0},
       [](MessageBuffer& b) { return b.TakeString().empty(); }},
      {"string null", [](MessageBuffer& b) { b.PutString(nullptr); }, {0, 0, 0, 1, 0},
       [](MessageBuffer& b) { return b.TakeString().empty(); }},
      {"string by length", [](MessageBuffer& b) { b.PutString("secret", 3); }, {0, 0, 0, 4, 's', 'e', 'c', 0},
       [](MessageBuffer& b) { return b.TakeString() == "sec"; }},
      {"counted text", [](MessageBuffer& b) { b.PutCountedText("abc"); }, {0, 0, 0, 3, 'a', 'b', 'c'},
       [](MessageBuffer& b) { return b.TakeCountedText() == "abc"; }},
      {"twice-counted abc", [](MessageBuffer& b) { b.PutTwiceCounted("abc", 3); },
       {0, 0, 0, 3, 0, 0, 0, 3, 'a', 'b', 'c'}, [](MessageBuffer& b) { return b.TakeTwiceCounted() == "abc"; }},
      {"twice-counted empty", [](MessageBuffer& b) { b.PutTwiceCounted("", 0); }, {0, 0, 0, 0},
       [](MessageBuffer& b) { return b.TakeTwiceCounted().empty(); }},
      {"flagged string", [](MessageBuffer& b) { b.PutFlaggedString("ab"); }, {0, 1, 0, 0, 0, 3, 'a', 'b', 0},
       [](MessageBuffer& b) { return b.TakeFlaggedString() == "ab"; }},
      {"flagged empty", [](MessageBuffer& b) { b.PutFlaggedString(""); }, {0, 0},
       [](MessageBuffer& b) { return b.TakeFlaggedString().empty(); }},
      {"short key", [](MessageBuffer& b) { b.PutShortKey("K1", 2); }, {2, 0, 0, 0, 2, 'K', '1'},
       [](MessageBuffer& b) {
         uint8_t k = 0;
         const uint8_t* key = b.TakeShortKey(&k);
         return k == 2 && key != nullptr && std::memcmp(key, "K1", 2) == 0;
       }},
      {"short key empty", [](MessageBuffer& b) { b.PutShortKey("K1", 0); }, {0},
       [](MessageBuffer& b) {
         // k starts at 7 to show that an empty short key resets the length to 0 as well as
         // returning null.
         uint8_t k = 7;
         return b.TakeShortKey(&k) == nullptr && k == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer per case keeps one case's failure or leftover bytes from reaching the next.
    MessageBuffer buffer;
    // BeginReply starts the payload with no request code, so the built payload is the field alone
    // and can be compared and received as it stands.
    buffer.BeginReply();
    c.put(buffer);
    EXPECT_EQ(BuiltPayload(buffer), c.bytes);

    // The same buffer now takes back what it just built; Receive switches it from building to
    // taking.
    Receive(buffer, c.bytes);
    EXPECT_TRUE(c.takesBack(buffer));
    EXPECT_FALSE(buffer.Failed());
    // Nothing remaining proves the take consumed exactly the field's bytes, no more and no fewer.
    EXPECT_EQ(buffer.Remaining(), 0u);
  }
}

// A request's code is payload byte 0; a short request goes plain, so N = L.
TEST(MessageBuffer, FramesAGetPositionRequest) {
  MessageBuffer buffer;
  // BeginRequest writes the request code as payload byte 0, ahead of anything put.
  buffer.BeginRequest(qln::remote::kGetPosition);
  buffer.PutU32(7);
  qln::testing::MemoryTransport transport;
  // A default TrafficCompression; the test's own comment says a payload this short goes plain.
  qln::remote::TrafficCompression compression;
  ASSERT_TRUE(qln::remote::SendFrame(transport, buffer, compression));
  // Both header words are big-endian 5: the code byte 0x0C plus the 4 bytes of 7. The 5 payload
  // bytes follow.
  EXPECT_EQ(transport.Sent(), (Bytes{0, 0, 0, 5, 0, 0, 0, 5, 0x0C, 0, 0, 0, 7}));
}

// Every field kind cut short at every length, at the very end of an area that ends with the payload
// (4096 bytes), fails without reading past it and yields nothing.
TEST(MessageBuffer, TakingPastThePayloadFails) {
  struct Case {
    const char* name;
    Bytes whole;  // the complete field
    std::function<bool(MessageBuffer&)> takesNothing;  // true when the take yielded zero, empty or null
  };
  const Case cases[] = {
      {"u8", {7}, [](MessageBuffer& b) { return b.TakeU8() == 0; }},
      {"u16", {7, 7}, [](MessageBuffer& b) { return b.TakeU16() == 0; }},
      {"i16", {7, 7}, [](MessageBuffer& b) { return b.TakeI16() == 0; }},
      {"u32", {7, 7, 7, 7}, [](MessageBuffer& b) { return b.TakeU32() == 0; }},
      {"i32", {7, 7, 7, 7}, [](MessageBuffer& b) { return b.TakeI32() == 0; }},
      {"bool", {'T'}, [](MessageBuffer& b) { return !b.TakeBool(); }},
      {"raw", {1, 2, 3}, [](MessageBuffer& b) { return b.TakeRaw(3) == nullptr; }},
      {"counted", {0, 0, 0, 3, 'a', 'b', 'c'},
       [](MessageBuffer& b) {
         uint32_t n = 9;
         return b.TakeCounted(&n) == nullptr && n == 0;
       }},
      {"counted into", {0, 0, 0, 3, 'a', 'b', 'c'},
       [](MessageBuffer& b) {
         // out starts zeroed, so out[0] == 0 shows nothing was copied into it.
         char out[8] = {};
         return b.TakeCountedInto(out, sizeof out) == 0 && out[0] == 0;
       }},
      {"string", {0, 0, 0, 4, 'a', 'b', 'c', 0}, [](MessageBuffer& b) { return b.TakeString().empty(); }},
      {"counted text", {0, 0, 0, 3, 'a', 'b', 'c'}, [](MessageBuffer& b) { return b.TakeCountedText().empty(); }},
      {"twice-counted", {0, 0, 0, 3, 0, 0, 0, 3, 'a', 'b', 'c'},
       [](MessageBuffer& b) { return b.TakeTwiceCounted().empty(); }},
      {"flagged", {0, 1, 0, 0, 0, 3, 'a', 'b', 0}, [](MessageBuffer& b) { return b.TakeFlaggedString().empty(); }},
      {"short key", {2, 0, 0, 0, 2, 'K', '1'},
       [](MessageBuffer& b) {
         uint8_t k = 9;
         return b.TakeShortKey(&k) == nullptr && k == 0;
       }},
  };
  // One buffer serves every case and cut; the ASSERT after the skip shows that each Receive clears
  // the failure left by the previous cut.
  MessageBuffer buffer;
  for (const Case& c : cases) {
    // Every strict prefix of the field, from no bytes up to one byte short.
    for (size_t cut = 0; cut < c.whole.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(cut) + " bytes");
      // Filler makes the whole payload exactly kMessageBaseCapacity bytes: a u32 cut to 3 bytes
      // gets 4093 filler bytes, then 7, 7, 7.
      Bytes payload(kMessageBaseCapacity - cut, 0x5A);
      payload.insert(payload.end(), c.whole.begin(), c.whole.begin() + static_cast<ptrdiff_t>(cut));
      Receive(buffer, payload);
      // With the capacity equal to the payload, the truncated field sits flush against the end of
      // the area, so any read of a missing byte would leave the area.
      ASSERT_EQ(buffer.Capacity(), payload.size()) << "the area must end with the payload";
      // Skipping the filler leaves exactly the cut bytes to take.
      buffer.TakeRaw(kMessageBaseCapacity - cut);
      ASSERT_FALSE(buffer.Failed());
      EXPECT_TRUE(c.takesNothing(buffer));
      // The take must also mark the buffer failed, not just return nothing.
      EXPECT_TRUE(buffer.Failed());
    }
  }
}

// Fields that are complete but contradict themselves fail too, and a failure sticks: a later field
// that is there is not taken either.
TEST(MessageBuffer, InconsistentFieldsFailAndTheFailureSticks) {
  struct Case {
    const char* name;
    Bytes payload;  // the field, then one more byte 0x42
    std::function<void(MessageBuffer&)> take;
  };
  const Case cases[] = {
      {"count past the payload", {0, 0, 0, 9, 'a', 0x42},
       [](MessageBuffer& b) {
         // n is never read; only the failure state is checked afterwards.
         uint32_t n;
         b.TakeCounted(&n);
       }},
      {"count near 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0x42},
       [](MessageBuffer& b) {
         // A count of 0xFFFFFFFF is far past the single byte and 0x42 that follow, and must fail
         // like any count past the payload.
         uint32_t n;
         b.TakeCounted(&n);
       }},
      {"destination too small", {0, 0, 0, 3, 'a', 'b', 'c', 0x42},
       [](MessageBuffer& b) {
         // Two bytes of room for a 3-byte counted text.
         char out[2];
         b.TakeCountedInto(out, sizeof out);
       }},
      {"string without its NUL", {0, 0, 0, 2, 'a', 'b', 0x42}, [](MessageBuffer& b) { b.TakeString(); }},
      {"string of count 0", {0, 0, 0, 0, 0x42}, [](MessageBuffer& b) { b.TakeString(); }},
      {"twice-counted counts differ", {0, 0, 0, 2, 0, 0, 0, 1, 'a', 0x42}, [](MessageBuffer& b) { b.TakeTwiceCounted(); }},
      {"flag other than 0 or 1", {0, 2, 0, 0, 0, 1, 0, 0x42}, [](MessageBuffer& b) { b.TakeFlaggedString(); }},
      {"short key count differs", {2, 0, 0, 0, 1, 'K', 0x42},
       [](MessageBuffer& b) {
         uint8_t k;
         b.TakeShortKey(&k);
       }},
  };
  // Each case gets a fresh buffer, so any failure seen comes from this case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBuffer buffer;
    Receive(buffer, c.payload);
    c.take(buffer);
    EXPECT_TRUE(buffer.Failed());
    // The 0x42 after the field is there to take, yet TakeU8 yields 0 because the failure sticks.
    EXPECT_EQ(buffer.TakeU8(), 0);
    EXPECT_TRUE(buffer.Failed());
  }
  // A too small destination receives nothing.
  MessageBuffer buffer;
  Receive(buffer, {0, 0, 0, 3, 'a', 'b', 'c'});
  char out[3] = {'-', '-', '-'};
  // The capacity passed is 2 while out holds 3, and all three '-' survive, so not even a partial
  // copy or terminator is written.
  EXPECT_EQ(buffer.TakeCountedInto(out, 2), 0u);
  EXPECT_EQ(std::string(out, 3), "---");
}

// Building a message never leaves what was put behind, whichever area it ends in.
TEST(MessageBuffer, GrowsWhileBuildingAndKeepsWhatWasPut) {
  // A new buffer starts with the base area.
  MessageBuffer buffer;
  EXPECT_EQ(buffer.Capacity(), kMessageBaseCapacity);
  buffer.BeginRequest(qln::remote::kWriteRecord);
  // 8 header bytes + 1 code byte + 10000 bytes = 10009, more than two areas (8192) hold, so the
  // buffer grows to three (12288).
  for (uint32_t i = 0; i < 2500; ++i) buffer.PutU32(i);  // 8 + 1 + 10000 bytes
  EXPECT_EQ(buffer.WriteLength(), kFrameHeaderSize + 1 + 10000);
  EXPECT_EQ(buffer.Capacity(), 3 * kMessageBaseCapacity);
  // A 4-byte count and 5000 bytes bring the length to 15013, past 12288, so a fourth area is added
  // (16384).
  buffer.PutCounted(Bytes(5000, 9).data(), 5000);  // grows again: 15013 bytes
  EXPECT_EQ(buffer.Capacity(), 4 * kMessageBaseCapacity);

  Bytes expected{qln::remote::kWriteRecord};
  // Each index goes big-endian; below 2500 it fits in 16 bits, so its top two bytes are 0.
  for (uint32_t i = 0; i < 2500; ++i) expected.insert(expected.end(), {0, 0, uint8_t(i >> 8), uint8_t(i)});
  // The count 5000 is 0x1388.
  expected.insert(expected.end(), {0, 0, 0x13, 0x88});
  expected.insert(expected.end(), 5000, 9);
  EXPECT_EQ(BuiltPayload(buffer), expected);
}

// Receiving picks the area by the payload's length: up to the base capacity the base area, above it
// a whole multiple of it; the next request is built in the area the last reply left.
TEST(MessageBuffer, ReceivingChoosesTheAreaByLength) {
  struct Step {
    uint32_t received;
    size_t capacity;
  };
  // Capacity is the payload length rounded up to whole areas, and never less than one area. 20000
  // needs ceil(20000/4096) = 5, 4097 and 8192 need 2, 8193 needs 3, and 0 still gets the base
  // area. The order matters: 100 right after 20000 shows the area shrinks back.
  const Step steps[] = {
      {20000, 5 * kMessageBaseCapacity}, {100, kMessageBaseCapacity},        {kMessageBaseCapacity, kMessageBaseCapacity},
      {4097, 2 * kMessageBaseCapacity},  {8192, 2 * kMessageBaseCapacity},   {8193, 3 * kMessageBaseCapacity},
      {0, kMessageBaseCapacity},
  };
  MessageBuffer buffer;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.received);
    // The buffer carries over between steps, so each step grows or shrinks from the previous
    // step's area.
    buffer.PrepareReceive(step.received);
    EXPECT_EQ(buffer.Capacity(), step.capacity);
    EXPECT_EQ(buffer.ReceivedLength(), step.received);
    buffer.BeginRequest(qln::remote::kGetError);
    // Starting a request keeps the area the reply left.
    EXPECT_EQ(buffer.Capacity(), step.capacity);
    // Nothing of the last reply is left to take once a request is being built.
    EXPECT_EQ(buffer.Remaining(), 0u);
    // Taking now has no received bytes to read, so it must fail.
    buffer.TakeU8();
    EXPECT_TRUE(buffer.Failed());
  }
}

}  // namespace
