/*
 * Reads a fixed-layout command record written by the caller into a ReceivedCommand and writes
 * results back into the same record. Field offsets and sizes come from the view command format;
 * integers are little-endian, and text and names arrive as 64-bit fields holding addresses in this
 * process. ReadCommand checks in a fixed order, and it may leave `command` partly filled when it
 * returns a problem.
 */
#include "viewrt/command_record.h"

#include <cstring>

#include "common/bytes.h"
#include "platform/platform.h"
#include "views/view_command_format.h"

namespace qln::viewrt {

namespace {

using namespace qln::views;

// Texts longer than this are refused as damaged lengths.
constexpr uint32_t kLargestTextArgument = 1u << 20;

bool KnownCode(uint32_t code) {
  return code == kReadProperty || code == kCallMethod || code == kDropObject || code == kExecuteText ||
         code == kCreateObject;
}

// A zero field gives a null pointer, which callers treat as "no name" or "no text".
const char* PointerAt(const uint8_t* place) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(GetLE64(place)));
}

// Every byte from the result type field up to the argument count must be zero, so a record that
// already carries a result is refused.
bool ResultFieldsZero(const uint8_t* record) {
  for (size_t i = kCommandResultType; i < kCommandArgumentCount; ++i) {
    if (record[i] != 0) return false;
  }
  return true;
}

// The length is checked before the pointer is used, so a damaged length never drives a copy; a
// null text with length 0 is accepted as empty text.
std::string ReadArgument(const uint8_t* argument, CommandArgument* read) {
  const uint32_t type = GetLE32(argument + kArgumentType);
  if (type == kTypeInteger) {
    read->integer = static_cast<int32_t>(GetLE32(argument + kArgumentValue));
    return "";
  }
  if (type != kTypeText) return "argument type " + std::to_string(type);
  const uint32_t length = GetLE32(argument + kArgumentTextLength);
  const char* text = PointerAt(argument + kArgumentValue);
  if (length > kLargestTextArgument) return "text argument of " + std::to_string(length) + " bytes";
  if (text == nullptr && length > 0) return "text argument without its text";
  read->isText = true;
  if (length > 0) read->text.assign(text, length);
  return "";
}

}  // namespace

std::string ReadCommand(const uint8_t* record, ReceivedCommand* command) {
  command->code = GetLE32(record + kCommandCode);
  if (!KnownCode(command->code)) return "unknown command code " + std::to_string(command->code);
  command->objectId = GetLE32(record + kCommandObjectId);
  if (const char* name = PointerAt(record + kCommandName)) {
    command->hasName = true;
    // strnlen stops at 256 bytes, so an unterminated name is never read any further.
    command->name.assign(name, strnlen(name, 256));
  }
  if (!ResultFieldsZero(record)) return "result fields not cleared";
  const uint32_t count = GetLE32(record + kCommandArgumentCount);
  // The count is checked before resize, so a damaged count cannot cause a huge allocation.
  if (count > kMaxArguments) return std::to_string(count) + " arguments";
  command->arguments.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string problem = ReadArgument(record + kCommandArguments + i * kArgumentSize, &command->arguments[i]);
    if (!problem.empty()) return "argument " + std::to_string(i) + ": " + problem;
  }
  return "";
}

std::string DescribeCommand(const ReceivedCommand& command) {
  std::string line = std::to_string(command.code) + "\t" + std::to_string(command.objectId) + "\t" +
                     (command.hasName ? command.name : "-");
  for (const CommandArgument& argument : command.arguments) {
    line += argument.isText ? "\tt:" + argument.text : "\ti:" + std::to_string(argument.integer);
  }
  return line;
}

void SetIntegerResult(uint8_t* record, int32_t value) {
  PutLE32(record + kCommandResultType, kTypeInteger);
  // Widening through uint32_t leaves the upper half zero; for example, -1 is stored as
  // 0x00000000FFFFFFFF.
  PutLE64(record + kCommandResultValue, static_cast<uint32_t>(value));
}

void SetTextResult(uint8_t* record, const std::string& text) {
  // When no block can be allocated, the function returns before touching the record, so the result
  // fields keep whatever they held.
  void* block = platform::AllocateCallerBlock(text.size());
  if (block == nullptr) return;
  if (!text.empty()) std::memcpy(block, text.data(), text.size());
  PutLE32(record + kCommandResultType, kTypeText);
  PutLE32(record + kCommandResultLength, static_cast<uint32_t>(text.size()));
  PutLE64(record + kCommandResultValue, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)));
}

}  // namespace qln::viewrt
