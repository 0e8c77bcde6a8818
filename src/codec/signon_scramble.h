// The scrambling of the passwords stored in the application's security file.
//
// A stored password is 9 characters. The first is the key; the table (a permutation of the 95
// printable characters from blank to "~") is rotated to begin at the key, and each further character,
// found in the rotated table, stands for the character at the same place of the table itself.
// Trailing blanks of the result are dropped; a stored value beginning with a blank holds no password.
//
// The table has a built-in default and may be replaced for the process by the environment variable
// QLN_SIGNON_TABLE holding another permutation of the 95 characters (exactly 95, each once); a value
// that is not such a permutation is ignored and the default kept. The variable is read once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qln {

constexpr const char kSignonTableVariable[] = "QLN_SIGNON_TABLE";
constexpr size_t kSignonTableSize = 95;
constexpr size_t kStoredPasswordSize = 9;

// The built-in table.
std::string_view DefaultSignonTable();
// True when `table` holds each of the 95 printable characters exactly once.
bool IsSignonTable(std::string_view table);
// The process's table: the variable's when it is a valid table, else the default (thread-safe).
std::string_view ProcessSignonTable();

// The clear password of a stored one, or nothing when it holds a character outside the table (no
// password entered can match a damaged value).
std::optional<std::string> DescramblePassword(std::string_view stored, std::string_view table);
// The stored form of `clear` (at most 8 characters, each in the table) under the key character `key`;
// nothing when either holds a character outside the table.
std::optional<std::string> ScramblePassword(std::string_view clear, char key, std::string_view table);

}  // namespace qln
