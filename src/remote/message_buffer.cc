/*
 * Holds one protocol message. Builders append big-endian fields after room for the frame header,
 * and the receive side fills a payload from offset 0 and hands it out field by field. Small
 * messages use the fixed base area; larger ones use large_, sized in whole multiples of the base
 * capacity, and area_ points at whichever one is current. Every take goes through a single bounds
 * check that latches failed_, so after the first short or inconsistent field each later take
 * yields zero, null or empty, and callers can check Failed once at the end.
 */
#include "remote/message_buffer.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

namespace qln::remote {

namespace {

// The size of an area that holds `need` bytes: the base capacity, or a whole multiple of it.
size_t AreaSizeFor(size_t need) {
  // Rounds up to whole base capacities: one byte over the base capacity gives two of them, and a
  // need of 0 gives 0.
  return (need + kMessageBaseCapacity - 1) / kMessageBaseCapacity * kMessageBaseCapacity;
}

}  // namespace

// The base area is sized once here; every larger area lives in large_.
MessageBuffer::MessageBuffer() : base_(kMessageBaseCapacity), area_(&base_) {}

// ---- Building ----------------------------------------------------------------------------------

void MessageBuffer::BeginReply() {
  // The previous payload is gone: nothing is left to take until the next one arrives.
  writeLength_ = kFrameHeaderSize;
  readPosition_ = 0;
  receivedLength_ = 0;
  failed_ = false;
}

// A request is an empty message whose first payload byte is its code.
void MessageBuffer::BeginRequest(uint8_t code) {
  BeginReply();
  PutU8(code);
}

void MessageBuffer::Reserve(size_t total) {
  if (total <= area_->size()) return;
  const size_t size = AreaSizeFor(total);
  // Leaving the base area copies everything put so far, header included, into the new area.
  if (area_ == &base_) {
    large_.assign(size, 0);
    std::memcpy(large_.data(), base_.data(), writeLength_);
    area_ = &large_;
  } else {
    large_.resize(size);  // keeps what was put
  }
}

// A zero-length put returns before memcpy, so a null source with length 0 is accepted.
void MessageBuffer::PutRaw(const void* bytes, size_t length) {
  if (length == 0) return;
  Reserve(writeLength_ + length);
  std::memcpy(area_->data() + writeLength_, bytes, length);
  writeLength_ += length;
}

void MessageBuffer::PutU8(uint8_t value) { PutRaw(&value, 1); }

void MessageBuffer::PutU16(uint16_t value) {
  uint8_t bytes[2];
  PutBE16(bytes, value);
  PutRaw(bytes, sizeof bytes);
}

void MessageBuffer::PutI16(int16_t value) { PutU16(static_cast<uint16_t>(value)); }

void MessageBuffer::PutU32(uint32_t value) {
  uint8_t bytes[4];
  PutBE32(bytes, value);
  PutRaw(bytes, sizeof bytes);
}

void MessageBuffer::PutI32(int32_t value) { PutU32(static_cast<uint32_t>(value)); }

void MessageBuffer::PutBool(bool value) { PutU8(value ? kBooleanTrue : kBooleanFalse); }

void MessageBuffer::PutCounted(const void* bytes, uint32_t length) {
  // A null source is sent as an empty field, never with its stated length.
  if (bytes == nullptr) length = 0;
  PutU32(length);
  PutRaw(bytes, length);
}

void MessageBuffer::PutString(const char* text) {
  PutString(text, text == nullptr ? 0 : std::strlen(text));
}

void MessageBuffer::PutString(const char* text, size_t length) {
  if (text == nullptr) length = 0;
  // The count includes the trailing NUL, e.g. "abc" goes as count 4 then a, b, c, 0; a null text
  // goes as count 1 and a lone 0.
  PutU32(static_cast<uint32_t>(length + 1));
  PutRaw(text, length);
  PutU8(0);
}

void MessageBuffer::PutCountedText(const char* text) {
  PutCounted(text, text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text)));
}

void MessageBuffer::PutTwiceCounted(const char* text, size_t length) {
  if (text == nullptr || length == 0) {
    PutU32(0);
    return;
  }
  // The length travels twice, once bare and once as PutCounted's count. An empty or null text is a
  // single 0, which TakeTwiceCounted reads as empty.
  PutU32(static_cast<uint32_t>(length));
  PutCounted(text, static_cast<uint32_t>(length));
}

void MessageBuffer::PutFlaggedString(const char* text) {
  // Flag 0 means no text; flag 1 is followed by the string with its NUL.
  if (text == nullptr || text[0] == '\0') {
    PutU16(0);
    return;
  }
  PutU16(1);
  PutString(text);
}

void MessageBuffer::PutShortKey(const void* key, uint8_t length) {
  if (key == nullptr) length = 0;
  PutU8(length);
  // The u8 length is followed by a counted copy only when it is nonzero, and TakeShortKey checks
  // that the two lengths agree.
  if (length > 0) PutCounted(key, length);
}

// ---- Receiving ---------------------------------------------------------------------------------

uint8_t* MessageBuffer::PrepareReceive(uint32_t length) {
  // A payload that fits the base capacity goes into the base area.
  if (length <= kMessageBaseCapacity) {
    area_ = &base_;
    std::vector<uint8_t>().swap(large_);  // a large area is not kept for the next small reply
  } else {
    const size_t size = AreaSizeFor(length);
    // A large area of exactly the needed size is reused without being cleared.
    if (large_.size() != size) {
      std::vector<uint8_t>().swap(large_);  // the old area goes before the new one is made
      large_.resize(size);
    }
    area_ = &large_;
  }
  // A received payload starts at offset 0, with no header room in front.
  writeLength_ = 0;
  readPosition_ = 0;
  receivedLength_ = length;
  failed_ = false;
  return area_->data();
}

// Grows the area while keeping the first `keep` bytes already received, so a long payload can
// arrive in growing steps.
uint8_t* MessageBuffer::ExtendReceive(uint32_t keep, uint32_t length) {
  if (area_->size() < length) {
    std::vector<uint8_t> grown(AreaSizeFor(length));
    std::memcpy(grown.data(), area_->data(), std::min<size_t>(keep, area_->size()));
    large_.swap(grown);  // an old large area goes with `grown`
    area_ = &large_;
  }
  receivedLength_ = length;
  return area_->data();
}

void MessageBuffer::SetReceivedLength(uint32_t length) {
  // The length is clamped to the area, and the read position is pulled back so it never passes the
  // received length.
  receivedLength_ = length <= area_->size() ? length : area_->size();
  if (readPosition_ > receivedLength_) readPosition_ = receivedLength_;
}

void MessageBuffer::MarkFailed() { failed_ = true; }

// ---- Taking fields -----------------------------------------------------------------------------

const uint8_t* MessageBuffer::Take(size_t length) {
  // Once failed, every take fails, even one that would fit.
  if (failed_ || length > Remaining()) {
    failed_ = true;
    return nullptr;
  }
  const uint8_t* field = area_->data() + readPosition_;
  readPosition_ += length;
  return field;
}

const uint8_t* MessageBuffer::TakeRaw(size_t length) { return Take(length); }

uint8_t MessageBuffer::TakeU8() {
  const uint8_t* field = Take(1);
  return field == nullptr ? 0 : field[0];
}

uint16_t MessageBuffer::TakeU16() {
  const uint8_t* field = Take(2);
  return field == nullptr ? 0 : GetBE16(field);
}

int16_t MessageBuffer::TakeI16() { return static_cast<int16_t>(TakeU16()); }

uint32_t MessageBuffer::TakeU32() {
  const uint8_t* field = Take(4);
  return field == nullptr ? 0 : GetBE32(field);
}

int32_t MessageBuffer::TakeI32() { return static_cast<int32_t>(TakeU32()); }

bool MessageBuffer::TakeBool() { return TakeU8() == kBooleanTrue; }

const uint8_t* MessageBuffer::TakeCounted(uint32_t* length) {
  const uint32_t count = TakeU32();
  // *length is 0 whenever the take failed, so a caller never sees a count without its bytes.
  const uint8_t* bytes = Take(count);
  *length = bytes == nullptr ? 0 : count;
  return bytes;
}

uint32_t MessageBuffer::TakeCountedInto(void* destination, uint32_t capacity) {
  const uint32_t count = TakeU32();
  // A count above capacity fails before anything is taken or copied, so the destination is never
  // written beyond capacity.
  if (count > capacity) {
    failed_ = true;
    return 0;
  }
  const uint8_t* bytes = Take(count);
  if (bytes == nullptr) return 0;
  // With a count of 0 the destination is not touched, so it may be null.
  if (count > 0) std::memcpy(destination, bytes, count);
  return count;
}

std::string MessageBuffer::TakeString() {
  uint32_t length = 0;
  const uint8_t* bytes = TakeCounted(&length);
  if (bytes == nullptr) return std::string();
  // A string always carries its NUL, so its count is at least 1.
  if (length == 0 || bytes[length - 1] != 0) {
    failed_ = true;
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(bytes), length - 1);
}

std::string MessageBuffer::TakeCountedText() {
  uint32_t length = 0;
  const uint8_t* bytes = TakeCounted(&length);
  if (bytes == nullptr) return std::string();
  // The trailing NUL is optional here and dropped when present.
  if (length > 0 && bytes[length - 1] == 0) --length;
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::string MessageBuffer::TakeTwiceCounted() {
  const uint32_t announced = TakeU32();
  // A bare 0 is the whole of an empty field; no counted part follows it.
  if (announced == 0) return std::string();
  uint32_t length = 0;
  const uint8_t* bytes = TakeCounted(&length);
  if (bytes == nullptr) return std::string();
  if (length != announced) {  // the two counts of one text disagree
    failed_ = true;
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::string MessageBuffer::TakeFlaggedString() {
  const uint16_t flag = TakeU16();
  if (flag == 0) return std::string();
  // Any flag other than 0 or 1 fails the buffer.
  if (flag != 1) {
    failed_ = true;
    return std::string();
  }
  return TakeString();
}

const uint8_t* MessageBuffer::TakeShortKey(uint8_t* length) {
  *length = 0;
  const uint8_t announced = TakeU8();
  // A length of 0 means no key and no count follows it; this returns null with length 0 without
  // failing the buffer.
  if (announced == 0) return nullptr;
  uint32_t counted = 0;
  const uint8_t* key = TakeCounted(&counted);
  if (key == nullptr) return nullptr;
  if (counted != announced) {  // the key length and its count disagree
    failed_ = true;
    return nullptr;
  }
  *length = announced;
  return key;
}

}  // namespace qln::remote
