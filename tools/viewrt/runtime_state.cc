#include "viewrt/runtime_state.h"

#include "platform/platform.h"

namespace qln::viewrt {

namespace {

constexpr const char kDefinitionsName[] = "views.json";
constexpr size_t kLargestDefinitions = 1u << 20;

// Reads a quoted text starting at `at` (on its opening quote), undoing doubled quotes. Returns the
// position after the closing quote, or npos when there is none.
size_t ReadQuoted(const std::string& text, size_t at, std::string* value) {
  value->clear();
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != '"') {
      *value += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '"') {
      *value += '"';
      ++i;
    } else {
      return i + 1;
    }
  }
  return std::string::npos;
}

}  // namespace

bool ParsePrefixCommand(const std::string& command, std::vector<std::string>* directories) {
  static const std::string kWord = "prefix ";
  if (command.compare(0, kWord.size(), kWord) != 0 || command.size() <= kWord.size()) return false;
  std::string list;
  if (command[kWord.size()] != '"' || ReadQuoted(command, kWord.size(), &list) != command.size()) return false;
  directories->clear();
  size_t at = 0;
  while (at < list.size()) {
    if (list[at] == ' ') {
      ++at;
      continue;
    }
    if (list[at] != '"') return false;
    std::string directory;
    at = ReadQuoted(list, at, &directory);
    if (at == std::string::npos) return false;
    directories->push_back(directory);
  }
  return true;
}

std::string LoadDefinitions(const std::vector<std::string>& directories, ViewDefinitions* views) {
  const std::vector<std::string> places = directories.empty() ? std::vector<std::string>{"./"} : directories;
  for (const std::string& place : places) {
    std::string text;
    if (!platform::ReadWholeFile(place + kDefinitionsName, kLargestDefinitions, &text)) continue;
    std::string directory = place;
    if (directory.size() > 1 && directory.back() == platform::kPathSeparator) directory.pop_back();
    return ParseViewDefinitions(text, directory, views);
  }
  return std::string("no ") + kDefinitionsName + " in the prefix directories";
}

}  // namespace qln::viewrt
