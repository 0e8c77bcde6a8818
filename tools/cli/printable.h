// Records and keys on a terminal: bytes that are not printable ASCII are written as \xNN (and a
// backslash as \\), and command-line arguments may use the same escapes to give any byte.
#pragma once

#include <string>

namespace qln::tools {

std::string EscapeBytes(const std::string& bytes);

// Undoes EscapeBytes (also accepts \t, \n, \r and \0). Returns false for a malformed escape.
bool UnescapeText(const std::string& text, std::string* bytes);

}  // namespace qln::tools
