// A reader of settings texts in the INI layout, the same on every system:
//   [section]
//   key = value
//   ; a comment
// Sections and keys are found without regard to ASCII letter case. Names and values lose their leading
// and trailing blanks (spaces and tabs) and a line's "\r". Blank lines and lines whose first non-blank
// character is ";" are skipped, and so are lines before the first section and lines of a section that
// hold no "=". A value runs to the end of its line; a value enclosed in one pair of double or single
// quotes loses them (keeping the blanks inside). A section named again continues the one first
// named; of a key given twice in a section the first value counts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qln {

class IniText {
 public:
  explicit IniText(const std::string& text);

  // The value of `key` in `section`, or `fallback` when either is missing.
  std::string Value(const std::string& section, const std::string& key, const std::string& fallback) const;
  // The keys of a section as first spelled, in the order of the text; none when the section is missing.
  std::vector<std::string> Keys(const std::string& section) const;
  // The sections as first spelled, in the order of the text.
  std::vector<std::string> Sections() const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  // The position of a section in sections_, or sections_.size() when it is missing.
  size_t IndexOf(const std::string& name) const;
  const Section* Find(const std::string& name) const;

  std::vector<Section> sections_;
};

}  // namespace qln
