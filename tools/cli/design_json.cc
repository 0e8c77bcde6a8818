/*
 * Turns the JSON text of a design into a KeyedFileDesign or IndexedFileDesign, or into a one-line
 * message saying what is wrong. Each public function runs its field reader through ParseText,
 * which turns the first thrown DesignError, or any JSON library exception, into the returned
 * string. The readers share one pattern: an absent field takes a default, and a present one must
 * have the right JSON type and range. The `where` text names the object, as in "key 2 segment 1",
 * so the message points at it. Every object rejects fields it does not know, so a misspelled name
 * fails instead of being ignored.
 */
#include "cli/design_json.h"

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "cli/segment_flags.h"
#include "keys/key_model.h"

namespace qln::tools {

namespace {

using Json = nlohmann::json;

// A mistake in the design; the message names the field.
struct DesignError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Also throws for a non-object, so callers can index the object afterwards without a type check.
// The first unknown key ends the parse.
void RejectUnknownFields(const Json& object, const std::set<std::string>& known, const std::string& where) {
  if (!object.is_object()) throw DesignError(where + " must be an object");
  for (const auto& item : object.items()) {
    if (known.count(item.key()) == 0) throw DesignError(where + ": unknown field \"" + item.key() + "\"");
  }
}

// Returns `otherwise` only when the field is absent. A present field must be a JSON integer within
// low..high inclusive, so 4.0 or "4" is refused rather than converted.
int64_t IntegerField(const Json& object, const char* name, int64_t low, int64_t high, int64_t otherwise,
                     const std::string& where) {
  if (!object.contains(name)) return otherwise;
  const Json& value = object.at(name);
  if (!value.is_number_integer()) throw DesignError(where + ": \"" + name + "\" must be an integer");
  const auto number = value.get<int64_t>();
  if (number < low || number > high) {
    throw DesignError(where + ": \"" + name + "\" must be " + std::to_string(low) + " to " + std::to_string(high));
  }
  return number;
}

// An absent field reads as false. A present one must be a JSON boolean, so 1 or "true" is refused.
bool BoolField(const Json& object, const char* name, const std::string& where) {
  if (!object.contains(name)) return false;
  if (!object.at(name).is_boolean()) throw DesignError(where + ": \"" + name + "\" must be true or false");
  return object.at(name).get<bool>();
}

// A byte given as a one-character string or as a number 0..255.
int32_t ByteField(const Json& object, const char* name, int32_t otherwise, const std::string& where) {
  if (!object.contains(name)) return otherwise;
  const Json& value = object.at(name);
  // A one-character string gives that character's byte value, read as unsigned so a byte above 127
  // stays positive. An empty or longer string falls through to the error.
  if (value.is_string() && value.get<std::string>().size() == 1) return static_cast<uint8_t>(value.get<std::string>()[0]);
  // Reuses IntegerField for the 0..255 check. Its default is never taken, since the field is known
  // to be present here.
  if (value.is_number_integer()) return static_cast<int32_t>(IntegerField(object, name, 0, 255, 0, where));
  throw DesignError(where + ": \"" + name + "\" must be one character or a number 0 to 255");
}

// "data" maps to 0 and "external" to 255, and a field number stays itself in 1..254, so the two
// names take the two values a field number cannot. A value that is neither a string nor an integer
// gets IntegerField's "must be an integer" message.
uint8_t SegmentSource(const Json& segment, const std::string& where) {
  if (!segment.contains("source")) throw DesignError(where + ": \"source\" is missing");
  const Json& source = segment.at("source");
  if (source.is_string()) {
    if (source == "data") return 0;
    if (source == "external") return 255;
    throw DesignError(where + ": \"source\" must be a field number 1 to 254, \"data\" or \"external\"");
  }
  return static_cast<uint8_t>(IntegerField(segment, "source", 1, 254, 1, where));
}

uint16_t SegmentFlags(const Json& segment, const std::string& where) {
  if (!segment.contains("flags")) return 0;
  const Json& list = segment.at("flags");
  if (!list.is_array()) throw DesignError(where + ": \"flags\" must be a list of flag names");
  uint16_t flags = 0;
  bool typed = false;
  for (const Json& name : list) {
    // A name that is not a string is treated as not found, so it is reported as an unknown flag,
    // shown with its JSON text.
    const auto found = name.is_string() ? SegmentFlagNames().find(name.get<std::string>()) : SegmentFlagNames().end();
    if (found == SegmentFlagNames().end()) throw DesignError(where + ": unknown flag " + name.dump());
    // Flags inside kSegmentTypeMask are the type flags. `typed` records whether one was already
    // seen, so a second one is refused. Other flags simply OR together, and a repeated flag
    // changes nothing.
    const bool isType = (found->second & kSegmentTypeMask) != 0;
    if (isType && typed) throw DesignError(where + ": a segment has at most one of the serial, signed and numeric types");
    typed = typed || isType;
    flags = static_cast<uint16_t>(flags | found->second);
  }
  return flags;
}

SegmentDesign ParseSegment(const Json& segment, const std::string& where) {
  RejectUnknownFields(segment, {"source", "offset", "length", "descending", "flags", "null_character", "decimals"}, where);
  SegmentDesign out;
  out.source = SegmentSource(segment, where);
  out.offset = static_cast<uint16_t>(IntegerField(segment, "offset", 0, 3829, 0, where));
  // offset has a default but length has none, so its presence is checked before the range read.
  if (!segment.contains("length")) throw DesignError(where + ": \"length\" is missing");
  out.length = static_cast<uint8_t>(IntegerField(segment, "length", 1, 127, 1, where));
  out.descending = BoolField(segment, "descending", where);
  out.flags = SegmentFlags(segment, where);
  // For a numeric segment the nullCharacter byte holds the number of decimals. Each field is
  // therefore allowed only with the matching type, and whichever is given is stored in that one
  // member; both default to 0.
  const bool numeric = (out.flags & kSegmentTypeMask) == kSegmentTypeNumeric;
  if (segment.contains("decimals") && !numeric) throw DesignError(where + ": \"decimals\" belongs to numeric segments");
  if (segment.contains("null_character") && numeric) {
    throw DesignError(where + ": a numeric segment has \"decimals\" instead of a null character");
  }
  out.nullCharacter = static_cast<uint8_t>(numeric ? IntegerField(segment, "decimals", 0, 255, 0, where)
                                                   : ByteField(segment, "null_character", 0, where));
  return out;
}

KeyDesign ParseKey(const Json& key, const std::string& where) {
  RejectUnknownFields(key, {"segments"}, where);
  // A missing, non-list or empty segments value is refused before any segment is read. Segment
  // messages are numbered from 1.
  if (!key.contains("segments") || !key.at("segments").is_array() || key.at("segments").empty()) {
    throw DesignError(where + ": \"segments\" must be a non-empty list");
  }
  KeyDesign out;
  for (size_t i = 0; i < key.at("segments").size(); ++i) {
    out.segments.push_back(ParseSegment(key.at("segments")[i], where + " segment " + std::to_string(i + 1)));
  }
  return out;
}

// The size is given either in KiB (1..31), stored as the value minus one, or as the code itself
// (0..30). For example, block_size_kib 4 gives code 3. With neither field the code is 0, from
// block_size_kib's default of 1.
uint8_t BlockSizeCode(const Json& root) {
  if (root.contains("block_size_kib") && root.contains("block_size_code")) {
    throw DesignError("give \"block_size_kib\" or \"block_size_code\", not both");
  }
  if (root.contains("block_size_code")) return static_cast<uint8_t>(IntegerField(root, "block_size_code", 0, 30, 0, "design"));
  return static_cast<uint8_t>(IntegerField(root, "block_size_kib", 1, 31, 1, "design") - 1);
}

Compression CompressionField(const Json& root) {
  if (!root.contains("compression")) return Compression::kNone;
  const Json& value = root.at("compression");
  if (value == "none") return Compression::kNone;
  if (value == "run-length") return Compression::kRunLength;
  if (value == "zlib") return Compression::kZlib;
  throw DesignError("design: \"compression\" must be \"none\", \"run-length\" or \"zlib\"");
}

// An absent format means the block format. "keyed2" also counts as block format here, and
// SecondFormatField additionally marks it. Any other value, including a non-string, is refused.
bool BlockFormatField(const Json& root) {
  if (!root.contains("format")) return true;
  if (root.at("format") == "block" || root.at("format") == "keyed2") return true;
  if (root.at("format") == "slot") return false;
  throw DesignError("design: \"format\" must be \"block\", \"slot\" or \"keyed2\"");
}

bool SecondFormatField(const Json& root) { return root.contains("format") && root.at("format") == "keyed2"; }

// The second format's blocks are 4 KiB at least: that is its default size.
constexpr uint8_t kSecondFormatDefaultBlockSizeCode = 3;

KeyedFileDesign ParseDesign(const Json& root) {
  const std::string where = "design";
  RejectUnknownFields(root, {"kind", "block_size_kib", "block_size_code", "format", "max_record_length", "max_records",
                             "external_key_length", "separator", "length_prefixed_fields", "padded_keys",
                             "compression", "long_records", "fill_percent", "creation_time", "keys"},
                      where);
  KeyedFileDesign design;
  design.blockSizeCode = BlockSizeCode(root);
  design.blockFormat = BlockFormatField(root);
  design.secondFormat = SecondFormatField(root);
  // Only when the second format is chosen and neither size field is present does code 3 replace
  // the 0 that BlockSizeCode returned. An explicit size is kept as given.
  if (design.secondFormat && !root.contains("block_size_kib") && !root.contains("block_size_code")) {
    design.blockSizeCode = kSecondFormatDefaultBlockSizeCode;
  }
  design.maxRecordLength = static_cast<int16_t>(IntegerField(root, "max_record_length", 0, 32767, 0, where));
  design.maxRecords = static_cast<uint32_t>(IntegerField(root, "max_records", 0, 0xFFFFFFFFLL, 0, where));
  design.externalKeyLength = static_cast<int16_t>(IntegerField(root, "external_key_length", 0, 127, 0, where));
  // separator stays -1 when absent, so a value of 0 or more means one was given; the exclusion
  // check below relies on this.
  design.separator = ByteField(root, "separator", -1, where);
  design.lengthPrefixedFields = BoolField(root, "length_prefixed_fields", where);
  if (design.lengthPrefixedFields && design.separator >= 0) {
    throw DesignError("design: \"separator\" and \"length_prefixed_fields\" exclude each other");
  }
  design.paddedKeys = BoolField(root, "padded_keys", where);
  design.compression = CompressionField(root);
  design.longRecords = BoolField(root, "long_records", where);
  design.fillPercent = static_cast<uint8_t>(IntegerField(root, "fill_percent", 1, 100, 10, where));
  design.creationTime = static_cast<uint32_t>(IntegerField(root, "creation_time", 0, 0xFFFFFFFFLL, 0, where));
  // Keys keep the order of the list, and their messages are numbered from 1.
  if (!root.contains("keys") || !root.at("keys").is_array() || root.at("keys").empty()) {
    throw DesignError("design: \"keys\" must be a non-empty list");
  }
  for (size_t k = 0; k < root.at("keys").size(); ++k) {
    design.keys.push_back(ParseKey(root.at("keys")[k], "key " + std::to_string(k + 1)));
  }
  return design;
}

// An indexed design allows only its own five fields. record_length is required, and separator
// (default -1, none) and no_separator exclude each other.
IndexedFileDesign ParseIndexed(const Json& root) {
  const std::string where = "design";
  RejectUnknownFields(root, {"kind", "record_length", "max_records", "separator", "no_separator"}, where);
  if (!root.contains("record_length")) throw DesignError("design: \"record_length\" is missing");
  IndexedFileDesign design;
  design.recordLength = static_cast<int32_t>(IntegerField(root, "record_length", 1, 65535, 1, where));
  design.maxRecords = static_cast<uint32_t>(IntegerField(root, "max_records", 0, 0xFFFFFFFFLL, 0, where));
  design.separator = ByteField(root, "separator", -1, where);
  design.noSeparator = BoolField(root, "no_separator", where);
  if (design.noSeparator && design.separator >= 0) {
    throw DesignError("design: \"separator\" and \"no_separator\" exclude each other");
  }
  return design;
}

// An absent kind means keyed. Any value other than "keyed" or "indexed", including a non-string,
// is refused.
DesignKind KindField(const Json& root) {
  if (!root.is_object()) throw DesignError("design must be an object");
  if (!root.contains("kind") || root.at("kind") == "keyed") return DesignKind::kKeyed;
  if (root.at("kind") == "indexed") return DesignKind::kIndexed;
  throw DesignError("design: \"kind\" must be \"keyed\" or \"indexed\"");
}

// Runs `parse` on the JSON text; a mistake becomes the returned message.
template <typename Parse>
std::string ParseText(const std::string& text, Parse&& parse) {
  // DesignError is caught before the JSON library's exceptions, which cover both text that is not
  // JSON and type errors raised while reading it. An empty result means success.
  try {
    parse(Json::parse(text));
  } catch (const DesignError& e) {
    return e.what();
  } catch (const Json::exception& e) {
    return std::string("not valid JSON: ") + e.what();
  }
  return "";
}

}  // namespace

std::string ParseDesignKind(const std::string& text, DesignKind* kind) {
  return ParseText(text, [kind](const Json& root) { *kind = KindField(root); });
}

std::string ParseIndexedFileDesign(const std::string& text, IndexedFileDesign* design) {
  return ParseText(text, [design](const Json& root) {
    // Refuses a design of the other kind, so this parser holds its rule on its own even though
    // RunCreate checks the kind first.
    if (KindField(root) != DesignKind::kIndexed) throw DesignError("design: \"kind\" must be \"indexed\"");
    *design = ParseIndexed(root);
  });
}

std::string ParseKeyedFileDesign(const std::string& text, KeyedFileDesign* design) {
  const std::string problem = ParseText(text, [design](const Json& root) {
    if (KindField(root) != DesignKind::kKeyed) throw DesignError("design: \"kind\" must be \"keyed\"");
    *design = ParseDesign(root);
  });
  // A parse failure is returned before the cross-field checks run.
  if (!problem.empty()) return problem;
  // The creation library knows the limits that involve several fields (key widths, table size).
  std::vector<uint8_t> table;
  // The encoded table is discarded: only EncodeKeyTable's message is used, and it is empty when
  // the keys fit.
  return EncodeKeyTable(*design, &table);
}

}  // namespace qln::tools
