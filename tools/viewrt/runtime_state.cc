/*
 * Turns the caller's prefix command into a list of directories and loads the view definitions file
 * from the first of them that can be read. ParsePrefixCommand checks the fixed quoting form and
 * undoes the doubled quotes; LoadDefinitions then hands the file text and its directory to
 * ParseViewDefinitions.
 */
#include "viewrt/runtime_state.h"

#include "platform/platform.h"

namespace qln::viewrt {

namespace {

constexpr const char kDefinitionsName[] = "views.json";
constexpr size_t kLargestDefinitions = 1u << 20;

// Replaces every run of `from` in `text` by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement is never rescanned.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// The caller's text is `prefix ""<dir>"" ""<dir>"""`, or `prefix ""` without directories; a quote
// inside a directory comes as four.
bool ParsePrefixCommand(const std::string& command, std::vector<std::string>* directories) {
  static const std::string kWord = "prefix \"\"";
  static const std::string kEnd = "\"\"\"";
  static const std::string kBetween = "\"\" \"\"";
  if (command.compare(0, kWord.size(), kWord) != 0) return false;
  directories->clear();
  // `prefix ""` alone means the command lists no directories.
  if (command.size() == kWord.size()) return true;
  if (command.size() < kWord.size() + kEnd.size() ||
      command.compare(command.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
    return false;
  }
  // For `prefix ""a"" ""b"""`, the list is `a"" ""b`, which the loop splits at `"" ""` into "a"
  // and "b".
  const std::string list = command.substr(kWord.size(), command.size() - kWord.size() - kEnd.size());
  size_t start = 0;
  for (;;) {
    const size_t between = list.find(kBetween, start);
    const std::string directory = list.substr(start, between == std::string::npos ? std::string::npos : between - start);
    // An empty piece, such as one between two adjacent separators, rejects the whole command.
    if (directory.empty()) return false;
    directories->push_back(ReplaceAll(directory, "\"\"\"\"", "\""));
    if (between == std::string::npos) return true;
    start = between + kBetween.size();
  }
}

std::string LoadDefinitions(const std::vector<std::string>& directories, ViewDefinitions* views) {
  const std::vector<std::string> places = directories.empty() ? std::vector<std::string>{"./"} : directories;
  for (const std::string& place : places) {
    std::string text;
    // The file name is appended with no separator added; an unreadable place is skipped.
    if (!platform::ReadWholeFile(place + kDefinitionsName, kLargestDefinitions, &text)) continue;
    std::string directory = place;
    // One trailing separator is dropped, except from a one-character place such as "/".
    if (directory.size() > 1 && directory.back() == platform::kPathSeparator) directory.pop_back();
    // The first readable file decides the result: if it fails to parse, later directories are not
    // tried.
    return ParseViewDefinitions(text, directory, views);
  }
  return std::string("no ") + kDefinitionsName + " in the prefix directories";
}

}  // namespace qln::viewrt
