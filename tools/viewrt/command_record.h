// The stand-in's side of the command record: reading what the caller wrote, refusing records that do
// not follow the layout, and writing results back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qln::viewrt {

struct CommandArgument {
  bool isText = false;
  int32_t integer = 0;
  std::string text;
};

struct ReceivedCommand {
  uint32_t code = 0;
  uint32_t objectId = 0;
  bool hasName = false;
  std::string name;
  std::vector<CommandArgument> arguments;
};

// Reads the record. Returns "" or why it is malformed: an unknown command code, more than twenty
// arguments, an argument type other than integer or text, a text argument without its text, result
// fields that were not left zero.
std::string ReadCommand(const uint8_t* record, ReceivedCommand* command);

// One line for the command log: code, object id, name ("-" for none), then each argument as
// "i:<integer>" or "t:<text>", separated by tabs.
std::string DescribeCommand(const ReceivedCommand& command);

// Results written into the record. A text is handed over in a caller block.
void SetIntegerResult(uint8_t* record, int32_t value);
void SetTextResult(uint8_t* record, const std::string& text);

}  // namespace qln::viewrt
