// The small slots of the view driver (dictionary entries, the key, positions, restrictions), its
// table and its facts.
#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "qlnio.h"
#include "views/view_command.h"
#include "views/view_file.h"

namespace qln::views {

namespace {

// Bits of a comparison that the run-time does not take.
constexpr int32_t kLocalCompareBits = RMK_RESTRICT_NUMERIC | RMK_RESTRICT_EMPTY_IS_ZERO;

}  // namespace

// Entry 0 exists without asking the object (1 byte, nothing copied).
int32_t ViewDict(FileHandle* h, int32_t index, void* buffer, int32_t capacity) {
  if (index < 0) RaiseError(h, RMK_E_INVALID_KEY);
  if (index == 0) return 1;
  ViewCommand command(kCallMethod, StateOf(h).objectId, "GetFakeDictEntry$");
  command.AddInteger(index);
  const CommandResult result = command.Run();
  if (!result.succeeded || !result.isText || result.text.empty()) RaiseError(h, RMK_E_INVALID_KEY);
  if (buffer == nullptr || capacity <= 0) return 0;
  const size_t copied = std::min(result.text.size(), static_cast<size_t>(capacity));
  std::memcpy(buffer, result.text.data(), copied);
  return static_cast<int32_t>(copied);
}

// The object is asked for the key, but a view keeps no key (its longest key is 0 bytes): nothing is
// written.
int32_t ViewGetKey(FileHandle* h, void* /*buffer*/, int32_t /*capacity*/, int32_t keyNumber) {
  ViewCommand command(kCallMethod, StateOf(h).objectId, "GetKey$");
  command.AddInteger(keyNumber - 1);
  const CommandResult result = command.Run();
  if (!result.succeeded) RaiseError(h, RMK_E_FUNCTION_CODE);
  if (!result.isText) RaiseError(h, RMK_E_INVALID_KEY);
  return 0;
}

// A view hands out no positions: only position 0 is taken, and it changes nothing.
int32_t ViewSetpos(FileHandle* h, uint32_t position) {
  if (position != 0) RaiseError(h, RMK_E_FUNCTION_CODE);
  return 0;
}

int32_t ViewGetpos(FileHandle* /*h*/) { return 0; }

void ViewUnlockHeader(FileHandle* /*h*/, int32_t /*force*/, int32_t /*writeHeader*/) {}

void ViewSendRestriction(FileHandle* h, int32_t index, const RMK_RESTRICTION* restriction) {
  const uint32_t objectId = StateOf(h).objectId;
  if (index == -1) {
    if (!ViewCommand(kCallMethod, objectId, "ClearRestrict").Run().succeeded) RaiseError(h, RMK_E_FUNCTION_CODE);
    return;
  }
  const bool refused = restriction == nullptr || restriction->valueLength < 0 ||
                       (restriction->valueLength > 0 && restriction->value == nullptr);
  if (refused) RaiseError(h, RMK_E_BUFFER_CONTENTS);
  ViewCommand command(kCallMethod, objectId, "Restrict");
  command.AddInteger(restriction->field);
  command.AddInteger(restriction->compareOperator & ~kLocalCompareBits);
  command.AddText(restriction->value, static_cast<size_t>(restriction->valueLength));
  if (!command.Run().succeeded) RaiseError(h, RMK_E_FUNCTION_CODE);
}

namespace {

FileDriver MakeViewFileDriver() {
  FileDriver driver = kUnsupportedDriver;
  driver.close = ViewClose;
  driver.dict = ViewDict;
  driver.seek = ViewSeek;
  driver.setpos = ViewSetpos;
  driver.getpos = ViewGetpos;
  driver.ExtReadDirect = ViewExtReadDirect;
  driver.GetKey = ViewGetKey;
  driver.UnlockHeader = ViewUnlockHeader;
  driver.RestrictedRead = ViewRestrictedRead;
  return driver;
}

int32_t NoKeyWidth(FileHandle* /*h*/) { return 0; }

}  // namespace

const FileDriver kViewFileDriver = MakeViewFileDriver();

// In the order of KindFacts's fields: 0x8A separators, no long records, no key, no header, no count,
// no password, restrictions sent to the object.
const KindFacts kViewFileFacts{false,          false,         NoKeyWidth, NoKeyWidth, NoCachedHeader,
                               NoRecordCount,  NoPassword,    ViewSendRestriction};

}  // namespace qln::views
