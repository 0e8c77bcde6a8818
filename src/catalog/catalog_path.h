// Reading a catalog path: which sources it names, the directory its relative names are joined to, and
// the rule that keeps names taken from catalog content inside that directory.
#pragma once

#include <optional>
#include <string>

#include "core/records.h"

namespace qln::catalog {

// The sources a catalog path names. The path is cut at its first ";" (or, without one, its first ","):
// the part after it (leading blanks skipped) is an .INI file; the part before is an .INI file when it
// holds ".ini" (any case) and none follows, else the dictionary file ("/tarnwick.ddf" appended when
// its name does not hold that name already). An empty part names nothing.
struct CatalogSources {
  std::string dictionary;
  std::string ini;
};
CatalogSources SplitCatalogPath(const std::string& path);

// The directory part of a catalog path's first source: everything before its last "/" or "\"
// (without that separator); "" when there is none (the current directory).
std::string CatalogDirectory(const std::string& path);

// Whether a name taken from catalog content (a data file, a column .INI) stays inside the directory it
// is joined to: not empty, no NUL, not absolute ("/" or "\" first), no drive letter ("C:"), no ".."
// component with "/" or "\" as separators. Subdirectories ("DATA\CUST") are fine.
bool IsContainedName(const std::string& name);

// `name` joined to `directory` (a "/" between them unless the directory is empty or ends with one, "\"
// in a name read as "/"), or nothing when the name is not contained.
std::optional<std::string> JoinContained(const std::string& directory, const std::string& name);

// Whether the canonical name `path` is `canonicalDirectory` or lies below it (both canonical).
bool IsInsideDirectory(const std::string& canonicalDirectory, const std::string& path);

// Whether the existing file `path`, with every symbolic link on its way resolved, lies inside
// `canonicalDirectory` (itself canonical); true for a name that names nothing, which opening refuses on
// its own. Catalog content may name files only inside the catalog's directory, and a server's clients
// only inside its root: both are kept there by this one rule.
bool ResolvesInside(const std::string& canonicalDirectory, const std::string& path);

// Whether a file named by catalog content may be read: it resolves inside the catalog directory
// `directory` (as given; "" is the current directory) and the guard installed for the environment, if
// any, allows it.
bool CatalogReadAllowed(Environment* env, const std::string& directory, const std::string& path);

// Lower-cased ASCII copy, and case-blind comparison.
std::string LowerAscii(std::string text);
bool SameIgnoringCase(const std::string& a, const std::string& b);

}  // namespace qln::catalog
