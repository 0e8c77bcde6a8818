/*
 * Builds one command record for the run-time library, runs it, and reads its result. Integer and
 * text arguments are written into numbered slots of the fixed record. Text arguments and the name
 * are kept in the object's own strings, whose addresses go into the record, so they stay valid
 * until Run. Run hands the record to the run-time, then converts the result it filled in into an
 * integer or a copied string. A failed command's text result is shown in a message box.
 */
#include "views/view_command.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/bytes.h"
#include "diag/ui_hooks.h"
#include "platform/platform.h"
#include "views/view_runtime.h"

namespace qln::views {

namespace {

// A text result longer than this is not believed: the record was damaged.
constexpr uint32_t kLargestTextResult = 1u << 24;

uint64_t PointerValue(const void* pointer) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)); }

int64_t IntegerOfDouble(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  if (!std::isfinite(value)) return 0;
  // Just under the int64 maximum of about 9.22e18. Example: 1e19 gives the maximum, -3.7 gives -3
  // (truncated toward zero), and NaN gives 0.
  constexpr double kLimit = 9.2e18;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Reads the result fields the run-time completed, taking over a text block.
void ReadResult(const uint8_t* record, CommandResult* result) {
  const uint32_t type = GetLE32(record + kCommandResultType);
  const uint64_t value = GetLE64(record + kCommandResultValue);
  switch (type) {
    case kTypeInteger:
    case kTypeInteger2:
    case kTypeInteger3:
      // Only the low 32 bits are kept and read as signed: a value of 0xFFFFFFFF gives -1.
      result->integer = static_cast<int32_t>(static_cast<uint32_t>(value));
      break;
    case kTypeDouble:
      result->integer = IntegerOfDouble(value);
      break;
    case kTypeText: {
      void* block = reinterpret_cast<void*>(static_cast<uintptr_t>(value));
      if (block == nullptr) break;
      const uint32_t length = GetLE32(record + kCommandResultLength);
      if (length <= kLargestTextResult) {
        result->text.assign(static_cast<const char*>(block), length);
        result->isText = true;
      }
      // The block is freed even when its length is not believed, so a damaged result never leaks
      // the run-time's allocation.
      platform::FreeCallerBlock(block);
      break;
    }
    default:
      break;
  }
}

}  // namespace

ViewCommand::ViewCommand(uint32_t code, uint32_t objectId, const char* name) {
  PutLE32(record_.data() + kCommandCode, code);
  PutLE32(record_.data() + kCommandObjectId, objectId);
  if (name != nullptr) {
    name_ = name;
    // The pointer targets name_, which lives as long as the command. Copying is deleted so that
    // this address never points into another object.
    PutLE64(record_.data() + kCommandName, PointerValue(name_.c_str()));
  }
}

size_t ViewCommand::NextArgument() {
  const uint32_t count = GetLE32(record_.data() + kCommandArgumentCount);
  // Once 20 arguments are in the record, the count stays at 20 and callers drop the argument.
  if (count >= kMaxArguments) return kMaxArguments;
  PutLE32(record_.data() + kCommandArgumentCount, count + 1);
  return count;
}

void ViewCommand::AddInteger(int32_t value) {
  const size_t index = NextArgument();
  if (index == kMaxArguments) return;
  uint8_t* argument = record_.data() + kCommandArguments + index * kArgumentSize;
  PutLE32(argument + kArgumentType, kTypeInteger);
  // Widened without sign extension: -1 is stored as 0x00000000FFFFFFFF in the 64-bit value field.
  PutLE64(argument + kArgumentValue, static_cast<uint32_t>(value));
}

void ViewCommand::AddText(const void* text, size_t length) {
  const size_t index = NextArgument();
  if (index == kMaxArguments) return;
  std::string& kept = texts_[index];
  if (length > 0) {
    kept.assign(static_cast<const char*>(text), length);
  } else {
    kept.clear();
  }
  uint8_t* argument = record_.data() + kCommandArguments + index * kArgumentSize;
  PutLE32(argument + kArgumentType, kTypeText);
  PutLE32(argument + kArgumentTextLength, static_cast<uint32_t>(length));
  // Even an empty argument gets a valid pointer to a NUL. The text stays in texts_[index] so the
  // address holds until Run.
  PutLE64(argument + kArgumentValue, PointerValue(kept.c_str()));
}

CommandResult ViewCommand::Run() {
  CommandResult result;
  result.succeeded = RunRuntimeCommand(record_.data()) == kCommandSucceeded;
  // The result is read on failure too, so an error text returned by the run-time is copied, freed
  // and shown.
  ReadResult(record_.data(), &result);
  if (!result.succeeded && result.isText && !result.text.empty()) {
    ShowMessage(result.text.c_str(), kCommandErrorCaption);
  }
  return result;
}

}  // namespace qln::views
