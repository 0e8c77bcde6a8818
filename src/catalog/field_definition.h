// Field definitions: the short texts ("NUMERIC,LEN=7.2,FIELD=4") that describe one catalog column.
//
// A definition is a run of tokens, each a keyword optionally followed by an operator ("=", "<" or ">")
// and a value; tokens are ended by blanks or commas. Keywords match by abbreviation (at least three
// letters, the first four compared) in a fixed order, so the earlier keyword wins an ambiguous
// abbreviation. Unknown keywords are ignored. Keywords longer than 31 characters and values longer than
// 79 are cut there (the rest of the token is skipped), never stored past their buffers.
#pragma once

#include <cstddef>
#include <string>

#include "qlnio.h"

namespace qln::catalog {

constexpr size_t kKeywordCapacity = 32;
constexpr size_t kValueCapacity = 80;

struct DefinitionToken {
  std::string keyword;  // upper-cased, at most kKeywordCapacity - 1 characters
  char op = ' ';        // '=', '<', '>' or ' ' when no value follows
  std::string value;    // at most kValueCapacity - 1 characters
};

// Reads the token at `position` of `text`: the position after it, or `text.size() + 1` when only
// blanks remain (no token).
size_t NextDefinitionToken(const std::string& text, size_t position, DefinitionToken* token);

// The abbreviation rule: `token` has at least 3 characters and its first (up to 4) equal `keyword`'s.
bool KeywordMatches(const std::string& token, const char* keyword);

// Sets string type and variable storage (every other field keeps its value unless a token sets it),
// then applies every token in
// order (the last of two setting one field wins) and finally the length text ("n.m").
void ParseFieldDefinition(ColumnDef* column, const std::string& text);

// The leading decimal number of `text` (an optional sign allowed), 0 when there are no digits.
int32_t LeadingNumber(const std::string& text);

// Storages whose field ends at the separator: variable, padded, delimited.
bool IsSeparatorTerminated(int32_t storage);

// A running offset moved on by `length` times `count`, held at the largest 32-bit value rather than
// wrapping (hostile lengths).
int32_t AdvancedOffset(int32_t offset, int32_t length, int32_t count);

// Copies `text` into a fixed field of `capacity` bytes, cut to capacity - 1, NUL-terminated.
void CopyText(char* field, size_t capacity, const std::string& text);

}  // namespace qln::catalog
