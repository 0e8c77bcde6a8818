// Restricted reads: storing field restrictions and the upper key limit on a handle, and the read that
// every local kind puts in its RestrictedRead slot.
//
// The read calls the kind's own slots (ExtReadDirect, keyadjust, getpos) directly rather than the
// exported calls, so an error raised by an inner slot leaves the exported call that the caller made.
// An end of file raised by the inner read is caught here and becomes -4.
//
// Rules of the read:
//
// * Field 1 starts after the record's key part as the read hands it to the caller
//   (FileControl::keyPartLength): a keyed record begins with its external key area (the file's
//   external key length in bytes, always copied out in full), an indexed record with its eight digits.
// * Separator: keyed files use their own (FileControl::fieldSeparator); a keyed file whose fields are
//   length-prefixed (separator -1) locates fields by their length codes. Other kinds use 0x8A.
// * A kind without a keyadjust slot (indexed files) compares the limit as given; a keyadjust that
//   raises leaves the limit unconverted and the read goes on, as the inner exported call would have.
// * The key-out buffer is cleared over the key limit's length but never beyond keyCapacity bytes.
// * A record that did not fit the buffer (-2) is judged on the bytes that were stored; the read then
//   returns -2 when it passes.
#include "core/restricted_read.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "core/driver.h"
#include "core/entry.h"
#include "core/errors.h"
#include "core/kind_facts.h"
#include "core/restriction_compare.h"

namespace qln {

// The restriction descriptor crosses the C interface: six 32-bit integers, then the value pointer.
static_assert(offsetof(RMK_RESTRICTION, field) == 0 && offsetof(RMK_RESTRICTION, fieldOffset) == 4 &&
                  offsetof(RMK_RESTRICTION, fieldLength) == 8 && offsetof(RMK_RESTRICTION, compareOperator) == 12 &&
                  offsetof(RMK_RESTRICTION, scale) == 16 && offsetof(RMK_RESTRICTION, valueLength) == 20 &&
                  offsetof(RMK_RESTRICTION, value) == 24,
              "restriction descriptor layout");
static_assert(sizeof(RMK_RESTRICTION) == 24 + sizeof(void*), "restriction descriptor size");

namespace {

constexpr int32_t kMinimumValueCapacity = 32;
constexpr uint8_t kUnlimitedKeyByte = 0xFF;

RecordFields FieldsOf(FileHandle* h) {
  RecordFields fields{0, kDefaultFieldSeparator};
  if (h->file != nullptr) fields.fieldStart = h->file->keyPartLength;
  if (FactsOf(h).ownFieldSeparator && h->file != nullptr) fields.separator = h->file->fieldSeparator;
  return fields;
}

struct KeyLimit {
  std::array<uint8_t, kKeyLimitCapacity> key;  // in the active key's stored form
  int32_t length;
  bool on;
};

// The limit for this read: maxKey over 0xFF bytes, cut to the active key's width and at its first
// 0xFF byte, converted to the active key's stored form.
KeyLimit PrepareKeyLimit(FileHandle* h) {
  KeyLimit limit{};
  limit.key.fill(kUnlimitedKeyByte);
  const int32_t given = std::clamp(h->maxKeyLength, 0, kKeyLimitCapacity);
  std::memcpy(limit.key.data(), h->maxKey, static_cast<size_t>(given));
  const int32_t width = std::min(FactsOf(h).limitKeyWidth(h), kKeyLimitCapacity);
  const auto* cut = std::find(limit.key.begin(), limit.key.begin() + width, kUnlimitedKeyByte);
  limit.length = static_cast<int32_t>(cut - limit.key.begin());
  limit.on = limit.key[0] != kUnlimitedKeyByte && limit.length > 0;
  if (limit.on && h->driver->keyadjust != unsupported::keyadjust) {
    try {
      h->driver->keyadjust(h, limit.key.data(), limit.length, h->activeKey + 1);
    } catch (const RaisedError&) {
      // The limit stays as the caller gave it.
    }
  }
  return limit;
}

// True when the current key (length byte and value in keyBuffer) is beyond the limit.
bool IsPastLimit(const FileHandle* h, const KeyLimit& limit) {
  if (h->keyBuffer == nullptr || h->keyBuffer[0] == kUnlimitedKeyByte) return false;
  const int32_t compared = std::min<int32_t>(h->keyBuffer[0], limit.length);
  return std::memcmp(h->keyBuffer + 1, limit.key.data(), static_cast<size_t>(compared)) > 0;
}

void ClearKeyOut(const FileHandle* h, void* keyOut, uint8_t* keyLengthOut, uint8_t keyCapacity) {
  if (keyOut != nullptr) {
    const int32_t cleared = std::min<int32_t>(std::clamp(h->maxKeyLength, 0, kKeyLimitCapacity), keyCapacity);
    std::memset(keyOut, 0, static_cast<size_t>(cleared));
  }
  if (keyLengthOut != nullptr) *keyLengthOut = 0;
}

// One read through the kind's slot, as the exported read would make it; an end of file gives -4.
int32_t ReadRecord(FileHandle* h, void* buffer, int32_t capacity, int32_t mode) {
  ArmCall(h);
  try {
    return h->driver->ExtReadDirect(h, buffer, capacity, mode, 0, 0);
  } catch (const RaisedError&) {
    if (h->errorNumber == RMK_E_END_OF_FILE) return RMK_RESTRICTED_END;
    throw;
  }
}

// How many bytes of the record the buffer holds after a read that returned `readLength`.
int32_t BytesInBuffer(const void* buffer, int32_t capacity, int32_t readLength) {
  if (buffer == nullptr || capacity <= 0) return 0;
  if (readLength == RMK_READ_TOO_SMALL) return capacity;
  return std::clamp(readLength, 0, capacity);
}

bool RestrictionsApply(const FileHandle* h, int32_t flags) {
  return (flags & RMK_RESTRICT_APPLY) != 0 && (flags & RMK_RESTRICT_IGNORE) == 0 && h->restrictOwner == h;
}

enum class RecordVerdict { kPasses, kFails, kMissingField };

// Applies the stored restrictions from index 0 up to the first entry never stored or stored empty.
RecordVerdict CheckRestrictions(FileHandle* h, const RecordFields& fields, const uint8_t* record, int32_t length) {
  const int32_t last = std::min(h->restrictLast, kRestrictionCount - 1);
  for (int32_t i = 0; i <= last; ++i) {
    const RestrictionEntry& entry = h->restrictions[static_cast<size_t>(i)];
    if (entry.value.empty() || entry.valueLength == 0) break;
    const ComparedText text = LocateComparedText(entry, fields, record, length);
    if (!text.found) return RecordVerdict::kMissingField;
    const RestrictionVerdict verdict = EvaluateRestriction(entry, record + text.offset, text.length);
    if (verdict == RestrictionVerdict::kUnknownOperator) RaiseError(h, RMK_E_RESTRICT_OPERATOR);
    if (verdict == RestrictionVerdict::kFails) return RecordVerdict::kFails;
  }
  return RecordVerdict::kPasses;
}

}  // namespace

int32_t LocalRestrictedRead(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                            uint8_t* keyLengthOut, int32_t /*reserved*/, uint8_t keyCapacity, int32_t flags) {
  ClearKeyOut(h, keyOut, keyLengthOut, keyCapacity);
  const RecordFields fields = FieldsOf(h);
  const KeyLimit limit = PrepareKeyLimit(h);
  const bool restricted = RestrictionsApply(h, flags);
  const auto* record = static_cast<const uint8_t*>(buffer);
  for (int32_t length = ReadRecord(h, buffer, capacity, mode); length != RMK_RESTRICTED_END;
       length = ReadRecord(h, buffer, capacity, RMK_READ_NEXT)) {
    if (limit.on && IsPastLimit(h, limit)) return RMK_RESTRICTED_END;
    if (!restricted) return length;
    switch (CheckRestrictions(h, fields, record, BytesInBuffer(buffer, capacity, length))) {
      case RecordVerdict::kPasses:
        return length;
      case RecordVerdict::kMissingField:
        h->errorNumber = RMK_OK;
        return -1;
      case RecordVerdict::kFails:
        break;
    }
  }
  return RMK_RESTRICTED_END;
}

void StoreRestriction(FileHandle* h, int32_t index, const RMK_RESTRICTION* restriction) {
  if (const auto send = FactsOf(h).sendRestriction) {
    send(h, index, restriction);
    return;
  }
  const bool refused = index < 0 || index >= kRestrictionCount || restriction == nullptr ||
                       restriction->valueLength < 0 || (restriction->valueLength > 0 && restriction->value == nullptr);
  if (refused) RaiseError(h, RMK_E_BUFFER_CONTENTS);
  h->restrictOwner = h;
  RestrictionEntry& entry = h->restrictions[static_cast<size_t>(index)];
  entry.field = restriction->field;
  entry.fieldOffset = restriction->fieldOffset;
  entry.fieldLength = restriction->fieldLength;
  entry.compareOperator = restriction->compareOperator;
  entry.scale = restriction->scale;
  entry.valueLength = restriction->valueLength;
  entry.valueCapacity = std::max(kMinimumValueCapacity, restriction->valueLength);
  entry.value.assign(static_cast<size_t>(entry.valueCapacity) + 1, 0);
  if (entry.valueLength > 0) std::memcpy(entry.value.data(), restriction->value, static_cast<size_t>(entry.valueLength));
  entry.number = 0;
  if ((entry.compareOperator & RMK_RESTRICT_NUMERIC) != 0) {
    const auto* text = reinterpret_cast<const char*>(entry.value.data());
    if (!ParseDecimal(text, text + std::strlen(text), &entry.number)) entry.number = 0;
  }
  h->restrictActive = 1;
  h->restrictLast = std::max(h->restrictLast, index);
}

void EndRestrictionsAt(FileHandle* h, int32_t index) {
  if (index >= 0 && index < kRestrictionCount) h->restrictions[static_cast<size_t>(index)].valueLength = 0;
}

void StoreKeyLimit(FileHandle* h, const void* key, int32_t length) {
  std::memset(h->maxKey, 0, sizeof h->maxKey);
  h->maxKeyLength = length;
  if (length < 1 || length > kKeyLimitCapacity) {
    h->maxKeyLength = 0;
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(key);
  const bool empty = bytes == nullptr || (bytes[0] == 0 && (length < 2 || bytes[1] < kUnlimitedKeyByte));
  if (empty) {
    std::memset(h->maxKey, kUnlimitedKeyByte, static_cast<size_t>(length));
  } else {
    std::memcpy(h->maxKey, bytes, static_cast<size_t>(length));
  }
}

int32_t ReadRestricted(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                       uint8_t* keyLengthOut, uint32_t* position, int32_t reserved, uint8_t keyCapacity,
                       int32_t flags) {
  const int32_t result =
      h->driver->RestrictedRead(h, buffer, capacity, mode, keyOut, keyLengthOut, reserved, keyCapacity, flags);
  if (position != nullptr) *position = static_cast<uint32_t>(h->driver->getpos(h));
  return result;
}

}  // namespace qln
