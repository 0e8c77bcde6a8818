/*
 * Converts bytes to a printable escaped form and back. EscapeBytes keeps printable ASCII
 * 0x20..0x7E, doubles each backslash and writes every other byte as \xNN in uppercase hex.
 * UnescapeText reverses this, taking hex digits in either case, and rejects any escape it does not
 * know.
 */
#include "cli/printable.h"

#include <cstdio>

namespace qln::tools {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeBytes(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      char escaped[5];
      // Four characters plus the terminator; for example, byte 0x0A becomes "\x0A".
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

bool UnescapeText(const std::string& text, std::string* bytes) {
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *bytes += text[i];
      continue;
    }
    // A lone backslash at the end of the text is malformed.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\': *bytes += '\\'; break;
      case 't': *bytes += '\t'; break;
      case 'n': *bytes += '\n'; break;
      case 'r': *bytes += '\r'; break;
      case '0': *bytes += '\0'; break;
      case 'x': {
        // Two characters must follow the x: for "\x4", i is at the x, i + 2 equals the size, and
        // the text is rejected.
        if (i + 2 >= text.size()) return false;
        const int high = HexDigit(text[i + 1]);
        const int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        *bytes += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace qln::tools
