/*
 * Completes and joins file names by pure string rules over drive letters, network shares and
 * rooted names, without touching any file system. CompleteLocalName decides against the current
 * directory and JoinToDirectory against a settings directory; both lean on the small helpers
 * below.
 */
#include "common/path_rules.h"

namespace qln {

namespace {

std::string JoinWithSeparator(const std::string& directory, const std::string& name, char separator) {
  std::string joined = directory;
  // Adds a separator only when neither side has one: "C:\work" and "a.txt" give "C:\work\a.txt",
  // never a doubled separator. The directory must be non-empty, since back() is read.
  if (joined.back() != separator && (name.empty() || name.front() != separator)) joined += separator;
  return joined + name;
}

// Any text whose second character is ':' counts as drive-qualified; the first character is not
// checked.
bool HasDriveLetter(const std::string& text) { return text.size() >= 2 && text[1] == ':'; }

bool IsNetworkPath(const std::string& text, char separator) {
  return text.size() >= 2 && text[0] == separator && text[1] == separator;
}

}  // namespace

std::optional<std::string> CompleteLocalName(const std::string& currentDirectory, const std::string& name,
                                             char separator) {
  if (currentDirectory.size() < 3 || HasDriveLetter(name)) return std::nullopt;
  if (name.empty() || name[0] != separator) return JoinWithSeparator(currentDirectory, name, separator);
  if (name.size() >= 2 && name[1] == separator) return std::nullopt;
  // A rooted name keeps only the directory's drive: "C:\work" with "\data.txt" gives
  // "C:\data.txt".
  if (HasDriveLetter(currentDirectory)) return currentDirectory.substr(0, 2) + name;
  if (IsNetworkPath(currentDirectory, separator)) {
    // The root of a network directory ends before the separator that follows the share name.
    const size_t afterServer = currentDirectory.find(separator, 2);
    // For "\\srv\share\dir" the searches find separators at 5 and 11, so "\a" becomes
    // "\\srv\share\a"; when no separator follows the share, the whole directory is the root.
    const size_t afterShare =
        afterServer == std::string::npos ? std::string::npos : currentDirectory.find(separator, afterServer + 1);
    if (afterShare == std::string::npos) return JoinWithSeparator(currentDirectory, name, separator);
    return currentDirectory.substr(0, afterShare) + name;
  }
  return std::nullopt;
}

std::optional<std::string> JoinToDirectory(const std::string& directory, const std::string& name) {
  if (IsNetworkPath(name, '\\') || HasDriveLetter(name) || (!name.empty() && name[0] == '/')) return name;
  if (!name.empty() && name[0] == '\\') return std::nullopt;
  if (directory.empty()) return name;
  const char last = directory.back();
  if (last == '/' || last == '\\') return directory + name;
  // "/etc" with "x.ini" gives "/etc/x.ini", while "C:\cfg" gives "C:\cfg\x.ini".
  return directory + (directory[0] == '/' ? '/' : '\\') + name;
}

std::string WithSeparator(std::string name, char separator) {
  for (char& c : name) {
    if (c == '\\') c = separator;
  }
  return name;
}

}  // namespace qln
