/*
 * Converts between clear passwords and their stored form by rotation over a 95-character table.
 * The process's table is picked once, on first use, from the environment or the built-in default.
 * Callers pass a table to scrambling and descrambling, which shift each character's table place by
 * the key's place: forward to store, backward to read.
 */
#include "codec/signon_scramble.h"

#include "platform/platform.h"

namespace qln {

namespace {

constexpr char kDefaultTable[] =
    "[S@N*o+sniT<#]jr&,D~My_e32AP{-mX=ExJ?5^:vu ;baZ6OK%)|wd1UR9l.7}fphW/tz>q8F'C$\"0!gLk4GQIBHY\\(Vc`";
static_assert(sizeof kDefaultTable - 1 == kSignonTableSize);

constexpr size_t kNotInTable = std::string_view::npos;

}  // namespace

std::string_view DefaultSignonTable() { return {kDefaultTable, kSignonTableSize}; }

bool IsSignonTable(std::string_view table) {
  if (table.size() != kSignonTableSize) return false;
  // Indexes by character minus blank, so any character outside blank..'~', or any repeat, rejects
  // the table.
  bool seen[kSignonTableSize] = {};
  for (const char c : table) {
    const int index = static_cast<unsigned char>(c) - ' ';
    if (index < 0 || index >= static_cast<int>(kSignonTableSize) || seen[index]) return false;
    seen[index] = true;
  }
  return true;
}

std::string_view ProcessSignonTable() {
  static const std::string table = [] {
    const std::string chosen = platform::GetEnvironmentVariable(kSignonTableVariable);
    return IsSignonTable(chosen) ? chosen : std::string(DefaultSignonTable());
  }();
  return table;
}

std::optional<std::string> DescramblePassword(std::string_view stored, std::string_view table) {
  if (stored.empty() || stored[0] == ' ') return std::string();
  const size_t key = table.find(stored[0]);
  if (key == kNotInTable) return std::nullopt;
  std::string clear;
  // Only the eight characters after the key are read; anything past the ninth stored character is
  // ignored.
  for (const char c : stored.substr(1, kStoredPasswordSize - 1)) {
    const size_t place = table.find(c);
    if (place == kNotInTable) return std::nullopt;
    // c sits at `place` of the table, so at (place - key) of the table rotated to begin at the key.
    clear += table[(place + kSignonTableSize - key) % kSignonTableSize];
  }
  while (!clear.empty() && clear.back() == ' ') clear.pop_back();
  return clear;
}

std::optional<std::string> ScramblePassword(std::string_view clear, char key, std::string_view table) {
  const size_t keyPlace = table.find(key);
  if (keyPlace == kNotInTable || key == ' ' || clear.size() > kStoredPasswordSize - 1) return std::nullopt;
  std::string stored(1, key);
  std::string padded(clear);
  padded.resize(kStoredPasswordSize - 1, ' ');
  for (const char c : padded) {
    const size_t place = table.find(c);
    if (place == kNotInTable) return std::nullopt;
    // Example: with the key at place 10, a character at place 90 stores the character at place (10
    // + 90) % 95 = 5, and descrambling gives (5 + 95 - 10) % 95 = 90 back.
    stored += table[(keyPlace + place) % kSignonTableSize];
  }
  return stored;
}

}  // namespace qln
