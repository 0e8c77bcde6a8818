// The buffer of one connection: it builds a request (or, at the server, a reply) after room for the
// frame header, then holds the payload that came back, whose fields are taken in order.
//
// Areas: the base area of kMessageBaseCapacity bytes lives as long as the buffer; a larger need is met
// by an area rounded up to a multiple of it (growing while a message is built keeps what was put);
// receiving a payload of at most the base capacity goes back to the base area.
//
// Taking fields never reads past the payload received: a field that would overrun it yields zeros (or
// an empty text, or a null view) and marks the buffer failed; every later take fails too. A caller
// checks Failed() once after taking a reply's fields and treats a failed reply as a transport failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "remote/protocol.h"

namespace qln::remote {

class MessageBuffer {
 public:
  MessageBuffer();

  // ---- Building: the write length starts at kFrameHeaderSize; nothing is left to take ----
  void BeginRequest(uint8_t code);  // then the code byte
  void BeginReply();                // no code
  void PutU8(uint8_t value);
  void PutU16(uint16_t value);
  void PutI16(int16_t value);       // a 16-bit key length: -1 travels as FF FF
  void PutU32(uint32_t value);
  void PutI32(int32_t value);
  void PutBool(bool value);                                   // 'T' / 'F'
  void PutRaw(const void* bytes, size_t length);              // bytes as they are, no count
  void PutCounted(const void* bytes, uint32_t length);        // u32 length, bytes (null: length 0)
  void PutString(const char* text);                           // null or empty: u32 1, NUL
  void PutString(const char* text, size_t length);            // exactly `length` bytes, then NUL
  void PutCountedText(const char* text);                      // counted bytes without NUL
  void PutTwiceCounted(const char* text, size_t length);      // null or 0: u32 0
  void PutFlaggedString(const char* text);                    // null or empty: u16 0
  void PutShortKey(const void* key, uint8_t length);          // u8 k, then counted bytes when k > 0

  // The frame being sent: bytes [0, WriteLength()); the payload starts at kFrameHeaderSize.
  uint8_t* Data() { return area_->data(); }
  const uint8_t* Data() const { return area_->data(); }
  size_t WriteLength() const { return writeLength_; }

  // ---- Receiving ----
  // Makes room for a payload of `length` bytes at the start of the area (choosing the area by the
  // growth rule) and returns where to store it; the payload is then taken from offset 0.
  uint8_t* PrepareReceive(uint32_t length);
  // Makes room for a payload of `length` bytes, keeping the first `keep` bytes received so far (the
  // area grows as a long payload arrives, not when its length is announced).
  uint8_t* ExtendReceive(uint32_t keep, uint32_t length);
  // Sets the payload length after an expansion wrote into PrepareReceive's area.
  void SetReceivedLength(uint32_t length);
  // Marks the payload failed (a frame that did not arrive whole): every take fails.
  void MarkFailed();

  // ---- Taking fields of the received payload ----
  uint8_t TakeU8();
  uint16_t TakeU16();
  int16_t TakeI16();
  uint32_t TakeU32();
  int32_t TakeI32();
  bool TakeBool();  // 'T' is true; any other byte false
  // Counted bytes: their length into *length and a view into the payload (null on failure).
  const uint8_t* TakeCounted(uint32_t* length);
  // Counted bytes copied into `destination` of `capacity` bytes. More bytes than fit fail the buffer
  // (nothing is stored past `capacity`). Returns the length copied.
  uint32_t TakeCountedInto(void* destination, uint32_t capacity);
  // A string; the NUL dropped. A count of 0 or a last byte other than NUL fails.
  std::string TakeString();
  std::string TakeCountedText();    // counted text; one trailing NUL dropped
  std::string TakeTwiceCounted();   // its two counts differing fails
  std::string TakeFlaggedString();  // a flag other than 0 or 1 fails
  // A short key: its length into *length and a view (null when k is 0 or on failure). A count other
  // than k fails.
  const uint8_t* TakeShortKey(uint8_t* length);
  const uint8_t* TakeRaw(size_t length);  // a view of the next `length` bytes

  bool Failed() const { return failed_; }
  size_t ReadPosition() const { return readPosition_; }
  size_t ReceivedLength() const { return receivedLength_; }
  size_t Remaining() const { return receivedLength_ - readPosition_; }
  // The area now in use (for tests of the growth rule).
  size_t Capacity() const { return area_->size(); }

 private:
  void Reserve(size_t total);  // keeps bytes [0, writeLength_)
  const uint8_t* Take(size_t length);

  std::vector<uint8_t> base_;
  std::vector<uint8_t> large_;
  std::vector<uint8_t>* area_;
  size_t writeLength_ = 0;
  size_t readPosition_ = 0;
  size_t receivedLength_ = 0;
  bool failed_ = false;
};

}  // namespace qln::remote
