// The command record that the view driver hands to the run-time library's command entry point, and
// the block of records that the run-time returns for a block read. Both sides read and write the
// record through the byte helpers at the offsets below; it is little-endian, as laid out in memory.
//
//    0        4        8                16       20       24       28                36       40
//   +--------+--------+----------------+--------+--------+--------+----------------+--------+----
//   | code   | object | name pointer   | result | result | unused | result value   | arg    | 20
//   | u32    | id u32 | (NUL-ended)    | type   | length |        | (int low 32,   | count  | args
//   |        |        |                | u32    | u32    |        | double, text*) | u32    | ...
//   +--------+--------+----------------+--------+--------+--------+----------------+--------+----
//
// Argument i (at most 20) takes 20 bytes at 40 + 20 i:
//
//   +--------+--------+--------+----------------+
//   | type   | text   | unused | value: integer |
//   | u32    | length |        | in the low 32  |
//   |        | u32    |        | bits, or text* |
//   +--------+--------+--------+----------------+
//
// A text result is a caller block (platform AllocateCallerBlock) that the caller copies and frees.
//
// Block of records (the text result of a block read), big-endian:
//
//   u16 record count, then per record: u32 length L, L bytes. A record of length 0 marks the end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qln::views {

constexpr size_t kCommandRecordSize = 440;

// Field offsets.
constexpr size_t kCommandCode = 0;
constexpr size_t kCommandObjectId = 4;
constexpr size_t kCommandName = 8;
constexpr size_t kCommandResultType = 16;
constexpr size_t kCommandResultLength = 20;
constexpr size_t kCommandResultValue = 28;
constexpr size_t kCommandArgumentCount = 36;
constexpr size_t kCommandArguments = 40;

// Within one argument.
constexpr size_t kArgumentSize = 20;
constexpr size_t kArgumentType = 0;
constexpr size_t kArgumentTextLength = 4;
constexpr size_t kArgumentValue = 12;
constexpr uint32_t kMaxArguments = 20;

static_assert(kCommandArguments + kMaxArguments * kArgumentSize == kCommandRecordSize,
              "twenty arguments fill the command record");

// Command codes.
constexpr uint32_t kReadProperty = 1;
constexpr uint32_t kCallMethod = 3;
constexpr uint32_t kDropObject = 12;
constexpr uint32_t kExecuteText = 1001;
constexpr uint32_t kCreateObject = 1013;

// Value types of arguments and results.
constexpr uint32_t kTypeInteger = 1;
constexpr uint32_t kTypeInteger2 = 2;
constexpr uint32_t kTypeInteger3 = 3;
constexpr uint32_t kTypeDouble = 4;
constexpr uint32_t kTypeText = 6;

// What the command entry point returns when a command succeeded.
constexpr int32_t kCommandSucceeded = 1;

// Block of records.
constexpr size_t kBlockCountSize = 2;
constexpr size_t kBlockRecordLengthSize = 4;

}  // namespace qln::views
