/*
 * Reads catalog path strings into their sources and directory, and decides whether a file named by
 * catalog content may be read. JoinContained refuses names that climb out by their text alone, and
 * CatalogReadAllowed then checks the canonical form against the canonical catalog directory before
 * asking the environment's guard.
 */
#include "catalog/catalog_path.h"

#include "catalog/access_hooks.h"
#include "platform/platform.h"

namespace qln::catalog {

namespace {

std::string SkipLeadingBlanks(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return text.substr(i);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool IsInsideDirectory(const std::string& canonicalDirectory, const std::string& path) {
  // A plain prefix test is not enough: with directory "/data", "/database" shares the prefix but
  // the next character is 'b', so it is refused, while "/data/x" passes; a directory ending in a
  // separator, such as "/", needs none after it.
  if (canonicalDirectory.empty() || path.compare(0, canonicalDirectory.size(), canonicalDirectory) != 0) return false;
  return path.size() == canonicalDirectory.size() || IsSeparator(path[canonicalDirectory.size()]) ||
         IsSeparator(canonicalDirectory.back());
}

bool ResolvesInside(const std::string& canonicalDirectory, const std::string& path) {
  const std::string canonical = platform::CanonicalPath(path);
  // An empty result from CanonicalPath counts as inside.
  return canonical.empty() || IsInsideDirectory(canonicalDirectory, canonical);
}

bool CatalogReadAllowed(Environment* env, const std::string& directory, const std::string& path) {
  const std::string canonicalDirectory = platform::CanonicalPath(directory.empty() ? "." : directory);
  // A catalog directory that cannot be resolved holds nothing to read.
  if (canonicalDirectory.empty() || !ResolvesInside(canonicalDirectory, path)) return false;
  return PathAllowed(env, path);
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) { return LowerAscii(a) == LowerAscii(b); }

CatalogSources SplitCatalogPath(const std::string& path) {
  size_t cut = path.find(';');
  if (cut == std::string::npos) cut = path.find(',');
  const std::string first = path.substr(0, cut);
  CatalogSources sources;
  if (cut != std::string::npos) sources.ini = SkipLeadingBlanks(path.substr(cut + 1));
  // Example: "dir;a.ini" gives ini "a.ini" and dictionary "dir/tarnwick.ddf"; "cat.INI" alone
  // gives only ini "cat.INI".
  if (sources.ini.empty() && LowerAscii(first).find(".ini") != std::string::npos) {
    sources.ini = first;
  } else if (!first.empty()) {
    sources.dictionary = first;
    if (LowerAscii(first).find("tarnwick.ddf") == std::string::npos) sources.dictionary += "/tarnwick.ddf";
  }
  return sources;
}

std::string CatalogDirectory(const std::string& path) {
  size_t cut = path.find(';');
  if (cut == std::string::npos) cut = path.find(',');
  const std::string first = path.substr(0, cut);
  const size_t slash = first.find_last_of("/\\");
  // Example: "x/y\cat.ddf;a.ini" gives "x/y"; the cut comes first, so separators in the .INI part
  // are never used.
  return slash == std::string::npos ? std::string() : first.substr(0, slash);
}

bool IsContainedName(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t begin = 0;
  // begin runs one past each separator, so a trailing separator still yields an empty last
  // component, and the loop ends when begin reaches the size plus one.
  while (begin <= name.size()) {
    size_t end = name.find_first_of("/\\", begin);
    if (end == std::string::npos) end = name.size();
    // Only a component that is exactly ".." is refused: "a/../b" fails, while "..." or "..x" pass.
    if (name.compare(begin, end - begin, "..") == 0 && end - begin == 2) return false;
    begin = end + 1;
  }
  return true;
}

std::optional<std::string> JoinContained(const std::string& directory, const std::string& name) {
  if (!IsContainedName(name)) return std::nullopt;
  std::string local = name;
  for (char& c : local) {
    if (c == '\\') c = '/';
  }
  if (directory.empty()) return local;
  const char last = directory.back();
  return directory + (last == '/' || last == '\\' ? "" : "/") + local;
}

}  // namespace qln::catalog
