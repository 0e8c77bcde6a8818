// Reading a file design (the description `qlnio create` makes a new keyed or indexed file from) out of
// JSON.
// The format is documented in docs/design-format.md; scripts/sample-design.json is an example.
#pragma once

#include <string>

#include "create/indexed_create.h"
#include "create/keyed_create.h"

namespace qln::tools {

enum class DesignKind { kKeyed, kIndexed };

// The kind of file the design describes: its "kind" field, "keyed" (the default) or "indexed".
// Returns "" or what is wrong.
std::string ParseDesignKind(const std::string& text, DesignKind* kind);

// Parses `text` into `design`. Returns "" or what is wrong, naming the field.
std::string ParseKeyedFileDesign(const std::string& text, KeyedFileDesign* design);
std::string ParseIndexedFileDesign(const std::string& text, IndexedFileDesign* design);

}  // namespace qln::tools
