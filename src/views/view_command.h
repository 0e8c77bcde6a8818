// One command for the run-time library: its record built field by field, run under the command lock,
// and its result read back. A text result is copied and its block freed here, so callers only see
// strings. A failed command whose result is a text shows that text to the user.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "views/view_command_format.h"

namespace qln::views {

struct CommandResult {
  bool succeeded = false;  // the entry point returned success
  bool isText = false;     // a text result was returned (and copied into `text`)
  int64_t integer = 0;     // an integer result, or a double result converted to an integer
  std::string text;
};

class ViewCommand {
 public:
  // `name` names the method, property or class (null: none).
  ViewCommand(uint32_t code, uint32_t objectId, const char* name);
  ViewCommand(const ViewCommand&) = delete;
  ViewCommand& operator=(const ViewCommand&) = delete;

  // Arguments in order; at most kMaxArguments (further ones are dropped).
  void AddInteger(int32_t value);
  void AddText(const void* text, size_t length);
  void AddText(const std::string& text) { AddText(text.data(), text.size()); }

  CommandResult Run();

 private:
  size_t NextArgument();

  alignas(8) std::array<uint8_t, kCommandRecordSize> record_{};
  std::string name_;
  std::array<std::string, kMaxArguments> texts_;  // the argument texts, NUL-terminated while they run
};

// Caption of the message box that shows the run-time's error texts.
constexpr const char kCommandErrorCaption[] = "OLE Command Error";

}  // namespace qln::views
