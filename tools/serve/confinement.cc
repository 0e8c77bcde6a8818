/*
 * Checks client-supplied names against the served root in two stages: IsAcceptableName refuses
 * names by their text alone, then ConfinedPath joins the name to the root, canonicalizes it and
 * accepts the result only when it lies strictly inside the root.
 */
#include "serve/confinement.h"

#include <cctype>

#include "catalog/catalog_path.h"
#include "platform/platform.h"
#include "qlnio.h"

namespace qln::serve {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool HasParentComponent(const std::string& name) {
  size_t start = 0;
  // Using <= also visits the empty component after a trailing separator; for "a/..", "a" is
  // checked, then ".." returns true.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    // Only the text is lowered, so the prefix must be written in lower case.
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsAcceptableName(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  if (IsSeparator(name[0])) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  if (HasParentComponent(name)) return false;
  if (StartsWithNoCase(name, "[rmt:") || name.find('@') != std::string::npos) return false;
  return true;
}

bool IsUnderRoot(const std::string& canonicalRoot, const std::string& path) {
  return catalog::ResolvesInside(canonicalRoot, path);
}

std::string ConfinedPath(const std::string& canonicalRoot, const std::string& name, int32_t* error) {
  if (!IsAcceptableName(name)) {
    *error = RMK_E_CANT_OPEN;
    return "";
  }
  std::string joined = canonicalRoot;
  joined += platform::kPathSeparator;
  // Either separator becomes the platform's, so "a/b\c" joins as three components.
  for (const char c : name) joined += IsSeparator(c) ? platform::kPathSeparator : c;
  const std::string canonical = platform::CanonicalPath(joined);
  // Callers such as ServedName treat this error as a name that does not exist yet.
  if (canonical.empty()) {
    *error = RMK_E_NO_SUCH_FILE;
    return "";
  }
  // Equal size means the name resolved to the root itself (for example "."), which is refused.
  if (!catalog::IsInsideDirectory(canonicalRoot, canonical) || canonical.size() == canonicalRoot.size()) {
    *error = RMK_E_CANT_OPEN;
    return "";
  }
  *error = 0;
  return canonical;
}

}  // namespace qln::serve
