// Reading a view: the current record, the next one out of the block of records the object returns,
// and the first record at a key.
#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "core/errors.h"
#include "qlnio.h"
#include "views/view_command.h"
#include "views/view_file.h"

namespace qln::views {

namespace {

// True when `block` holds its count's worth of whole records and nothing after them.
bool IsWholeBlock(const std::string& block) {
  if (block.size() < kBlockCountSize) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
  const uint32_t count = GetBE16(bytes);
  size_t place = kBlockCountSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (block.size() - place < kBlockRecordLengthSize) return false;
    const uint32_t length = GetBE32(bytes + place);
    place += kBlockRecordLengthSize;
    if (block.size() - place < length) return false;
    place += length;
  }
  return place == block.size();
}

// Asks the object for the next block of records. A failed command, a result that is no text or a
// block that is not whole raise 17.
void FetchBlock(FileHandle* h) {
  ViewState& state = StateOf(h);
  ViewCommand command(kCallMethod, state.objectId, "ReadBlock$");
  command.AddInteger(kBlockReadSize);
  CommandResult result = command.Run();
  if (!result.succeeded || !result.isText || !IsWholeBlock(result.text)) RaiseError(h, RMK_E_FUNCTION_CODE);
  state.block = std::move(result.text);
  state.blockRecordsLeft = GetBE16(reinterpret_cast<const uint8_t*>(state.block.data()));
  state.blockPlace = kBlockCountSize;
}

void SetCurrentRecord(FileHandle* h, const char* bytes, size_t length) {
  const size_t kept = std::min(length, static_cast<size_t>(kViewMaxRecord));
  if (kept > 0) std::memcpy(h->recordBuffer.data(), bytes, kept);
  StateOf(h).currentLength = static_cast<int32_t>(kept);
}

// Takes the next record of the buffered block (fetching one when none is left) as the current record.
// A block without records, and a record of length 0, mark the end of the view: error 4.
void TakeNextRecord(FileHandle* h) {
  ViewState& state = StateOf(h);
  if (state.blockRecordsLeft == 0) FetchBlock(h);
  if (state.blockRecordsLeft == 0) {
    state.block.clear();
    state.currentLength = 0;
    RaiseError(h, RMK_E_END_OF_FILE);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(state.block.data());
  const uint32_t length = GetBE32(bytes + state.blockPlace);
  const char* record = state.block.data() + state.blockPlace + kBlockRecordLengthSize;
  SetCurrentRecord(h, record, length);
  state.blockPlace += kBlockRecordLengthSize + length;
  if (--state.blockRecordsLeft == 0) {
    state.block.clear();
    state.block.shrink_to_fit();
  }
  if (length == 0) RaiseError(h, RMK_E_END_OF_FILE);
}

}  // namespace

int32_t ViewExtReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t dataOffset,
                          uint32_t /*position*/) {
  if (dataOffset < 0) RaiseError(h, RMK_E_RECORD_OFFSET);
  if (mode == RMK_READ_NEXT) {
    TakeNextRecord(h);
  } else if (mode != RMK_READ_CURRENT) {
    RaiseError(h, RMK_E_FUNCTION_CODE);
  }
  const int32_t length = StateOf(h).currentLength;
  if (buffer == nullptr) return length;
  if (dataOffset >= length) return 0;
  const int32_t rest = length - dataOffset;
  const int32_t copied = std::min(rest, std::max(capacity, 0));
  std::memcpy(buffer, h->recordBuffer.data() + dataOffset, static_cast<size_t>(copied));
  return copied < rest ? RMK_READ_TOO_SMALL : copied;
}

// Records still buffered from an earlier block read stay: a next read after a seek returns them first.
int32_t ViewSeek(FileHandle* h, const void* key, int32_t keyLength, int32_t /*keyNumber*/) {
  ViewCommand command(kCallMethod, StateOf(h).objectId, "ReadFirst$");
  command.AddText(key, keyLength > 0 ? static_cast<size_t>(keyLength) : 0);
  const CommandResult result = command.Run();
  if (!result.succeeded) RaiseError(h, RMK_E_FUNCTION_CODE);
  if (!result.isText) RaiseError(h, RMK_E_INVALID_KEY);
  SetCurrentRecord(h, result.text.data(), result.text.size());
  return 0;
}

// The run-time filters the records itself: the restricted read is a plain read whose end of the view
// is the restricted read's end.
int32_t ViewRestrictedRead(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* /*keyOut*/,
                           uint8_t* keyLengthOut, int32_t /*reserved*/, uint8_t /*keyCapacity*/, int32_t /*flags*/) {
  if (keyLengthOut != nullptr) *keyLengthOut = 0;
  const int32_t result = RMK_ExtReadDirect(h, buffer, capacity, mode, 0, 0);
  if (result != -1) return result;
  return h->errorNumber == RMK_E_END_OF_FILE ? RMK_RESTRICTED_END : -1;
}

}  // namespace qln::views
