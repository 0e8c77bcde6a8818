/*
 * Parses INI text once, in the constructor, into ordered sections of ordered key/value entries,
 * and answers lookups from them. Section names and keys match without regard to ASCII case. A
 * repeated section header continues the earlier section, and a repeated key keeps its first value.
 * Lines are trimmed of blanks, tabs and carriage returns, so CRLF text reads like LF text.
 */
#include "common/ini_text.h"

namespace qln {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Trimmed(const std::string& text, size_t begin, size_t end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// A value enclosed in one pair of matching quotes, without them.
std::string Unquoted(const std::string& value) {
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

IniText::IniText(const std::string& text) {
  Section* current = nullptr;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trimmed(text, begin, end);
    begin = end + 1;
    // Only a ';' at the start of a trimmed line marks a comment; a ';' inside a value stays part
    // of it.
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // A header without ']' takes the rest of the line as its name: "[main" names the section
      // main.
      const std::string name = Trimmed(line, 1, close == std::string::npos ? line.size() : close);
      const size_t index = IndexOf(name);
      if (index == sections_.size()) sections_.push_back(Section{name, {}});
      // The pointer is taken after any push_back, since a push can move the existing sections.
      current = &sections_[index];
      continue;
    }
    const size_t equals = line.find('=');
    // Key lines before the first section header, and lines without '=', are dropped.
    if (current == nullptr || equals == std::string::npos) continue;
    // The line splits at its first '=', so "a = b=c" gives key a and value b=c.
    const std::string key = Trimmed(line, 0, equals);
    bool known = false;
    for (const Entry& entry : current->entries) known = known || EqualIgnoringCase(entry.key, key);
    // Quotes are stripped after trimming, so blanks inside quotes survive: a quoted " x " keeps
    // both blanks.
    if (!known) current->entries.push_back(Entry{key, Unquoted(Trimmed(line, equals + 1, line.size()))});
  }
}

size_t IniText::IndexOf(const std::string& name) const {
  size_t index = 0;
  while (index < sections_.size() && !EqualIgnoringCase(sections_[index].name, name)) ++index;
  return index;
}

const IniText::Section* IniText::Find(const std::string& name) const {
  const size_t index = IndexOf(name);
  return index < sections_.size() ? &sections_[index] : nullptr;
}

std::string IniText::Value(const std::string& section, const std::string& key,
                           const std::string& fallback) const {
  const Section* found = Find(section);
  if (found == nullptr) return fallback;
  for (const Entry& entry : found->entries) {
    if (EqualIgnoringCase(entry.key, key)) return entry.value;
  }
  return fallback;
}

std::vector<std::string> IniText::Keys(const std::string& section) const {
  std::vector<std::string> keys;
  if (const Section* found = Find(section)) {
    for (const Entry& entry : found->entries) keys.push_back(entry.key);
  }
  return keys;
}

std::vector<std::string> IniText::Sections() const {
  std::vector<std::string> names;
  for (const Section& section : sections_) names.push_back(section.name);
  return names;
}

}  // namespace qln
