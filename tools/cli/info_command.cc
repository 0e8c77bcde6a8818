// qlnio info: the facts of a keyed file's header, its keys and segments, and its dictionary.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "check/keyed2_check.h"
#include "cli/commands.h"
#include "cli/key_listing.h"
#include "cli/open_file.h"
#include "cli/printable.h"
#include "keyed/key_table.h"
#include "keyed/keyed_format.h"

namespace qln::tools {

namespace {

using namespace qln::keyed;

// Caps the dictionary listing at entries 0..999, however many the file holds.
constexpr int32_t kMaxDictionaryShown = 1000;

// Length-prefixed fields take precedence over any separator. Otherwise the separator byte is
// printed escaped, marked as the default unless the header's own-separator flag is set.
std::string FieldsText(const uint8_t* header) {
  if (HasLengthPrefixedFields(header)) return "length-prefixed";
  const uint8_t separator = SeparatorCharacter(header);
  return "separated by " + EscapeBytes(std::string(1, static_cast<char>(separator))) +
         ((header[kHeaderFormatFlags] & kFormatOwnSeparator) ? "" : " (the default)");
}

// zlib is tested before run-length, so a header with both bits set reads as zlib.
std::string CompressionText(const uint8_t* header) {
  if (header[kHeaderRecordFlags] & kRecordZlib) return "zlib";
  if (header[kHeaderRecordFlags] & kRecordRunLength) return "run-length";
  return "none";
}

// Only the single and large modes are named. Every other value is printed as a number, noted as
// extent files in use.
std::string ExtentModeText(uint8_t mode) {
  if (mode == kExtentModeSingle) return "0 (one file)";
  if (mode == kExtentModeLarge) return "255 (one file, 64-bit positions)";
  return std::to_string(mode) + " (extent files in use)";
}

void PrintHeader(const uint8_t* h) {
  std::cout << "format:              " << (IsBlockFormat(h) ? "block" : "slot") << "\n"
            << "block size:          " << BlockSize(h) << " bytes (code " << int{h[kHeaderBlockSizeCode]} << ")\n"
            << "max record length:   " << MaxRecordLength(h) << (MaxRecordLength(h) == 0 ? " (keys only)" : "") << "\n"
            << "external key length: " << ExternalKeyLength(h) << "\n"
            << "records:             " << RecordCount(h) << "\n"
            << "max records:         " << (MaxRecordCount(h) == 0 ? std::string("unlimited") : std::to_string(MaxRecordCount(h))) << "\n"
            << "fields:              " << FieldsText(h) << "\n"
            << "padded keys:         " << ((h[kHeaderFormatFlags] & kFormatPaddedKeys) ? "yes" : "no") << "\n"
            << "compression:         " << CompressionText(h) << "\n"
            << "long records:        " << ((h[kHeaderRecordFlags] & kRecordLongRecords) ? "yes" : "no") << "\n"
            << "fill percentage:     " << int{h[kHeaderFillPercent]} << "\n"
            << "extent mode:         " << ExtentModeText(h[kHeaderExtentMode]) << "\n"
            << "end of file:         " << HexText(EndOfFile(h)) << "\n"
            << "update counter:      " << UpdateCounter(h) << "\n"
            << "serial counter:      " << SerialCounter(h) << "\n"
            << "created:             " << CreationTime(h) << " (seconds since 1970)\n"
            << "format flags:        " << HexText(h[kHeaderFormatFlags]) << ", record flags " << HexText(h[kHeaderRecordFlags]) << "\n";
}

// The dictionary is read through the driver, so the file is opened a second time. An open failure
// only prints a note, and info still succeeds.
void PrintDictionary(const std::string& file) {
  OpenedFile opened;
  if (!OpenFile(file, false, &opened).empty()) {
    std::cout << "dictionary:          (the file does not open)\n";
    return;
  }
  std::vector<char> buffer(64 * 1024);
  int32_t count = 0;
  for (; count < kMaxDictionaryShown; ++count) {
    // Asks for entry `count` into a 64 KiB buffer, and a negative length ends the listing.
    // "dictionary:" is printed only once the first entry has arrived.
    const int32_t length = RMK_dict(opened.handle, count, buffer.data(), static_cast<int32_t>(buffer.size()));
    if (length < 0) break;
    if (count == 0) std::cout << "dictionary:\n";
    std::cout << "  " << count << ": " << EscapeBytes(std::string(buffer.data(), static_cast<size_t>(length))) << "\n";
  }
  if (count == 0) std::cout << "dictionary:          empty\n";
}

}  // namespace

int RunInfo(const std::string& file) {
  // A second-format file is handed over whole, before anything is read here.
  if (IsKeyed2File(file)) return RunInfoKeyed2(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail("cannot read " + file);
  // The header is the bytes before the first block. A file shorter than that is refused before the
  // magic is compared.
  std::vector<uint8_t> header(kFirstBlockOffset, 0);
  in.read(reinterpret_cast<char*>(header.data()), kFirstBlockOffset);
  if (in.gcount() != kFirstBlockOffset) return Fail(file + " is shorter than a keyed file's header");
  const uint8_t* h = header.data();
  if (std::string(reinterpret_cast<const char*>(h), kMagicLength) != kMagicPrimary &&
      std::string(reinterpret_cast<const char*>(h), kMagicLength) != kMagicAlternate) {
    return Fail(file + " is not a keyed file of the first format");
  }
  uint8_t table[kKeyTableMaxBytes];
  // Gathers the key table from the header and its continuation area into one buffer, so
  // ParseKeyTable sees it whole.
  const int32_t size = CollectKeyTable(h, h + kKeyTableContinuationOffset, table);
  std::vector<KeyDefinition> keys;
  const int32_t error = ParseKeyTable(table, size, ExternalKeyLength(h), &keys);
  std::cout << "file:                " << file << "\n";
  PrintHeader(h);
  // The header is printed before the key table error is checked. A file with a broken key table
  // therefore still shows its header facts but ends with an error.
  if (error != 0) return Fail("the key table does not parse (error " + std::to_string(error) + ")");
  std::vector<uint32_t> roots;
  // One root per key in key order, so roots[k] matches keys[k] in PrintKeys.
  for (size_t k = 0; k < keys.size(); ++k) roots.push_back(Root(h, static_cast<int32_t>(k)));
  PrintKeys(keys, roots);
  PrintDictionary(file);
  return kExitOk;
}

}  // namespace qln::tools
