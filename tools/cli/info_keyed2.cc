// qlnio info for a file of the second keyed format: the header and tail, the keys from the key
// definition chain and the dictionary chain, read through the format's block store without the driver.
#include <iostream>
#include <vector>

#include "cli/commands.h"
#include "cli/key_listing.h"
#include "cli/printable.h"
#include "core/errors.h"
#include "keyed2/block_store.h"
#include "keyed2/chain_records.h"
#include "keyed2/key_definitions.h"
#include "keyed2/keyed2_format.h"
#include "platform/platform.h"

namespace qln::tools {

namespace {

using namespace qln::keyed2;

// Caps the dictionary records read, as the first format's listing does.
constexpr int32_t kMaxDictionaryShown = 1000;

// zlib is checked first, so both option bits set read as zlib.
std::string CompressionText(const uint8_t* h) {
  if (h[kHeaderOptionB] & kOptionBZlib) return "zlib";
  if (h[kHeaderOptionB] & kOptionBRunLength) return "run-length";
  return "none";
}

// Length-prefixed fields win. Otherwise the separator is printed escaped, with "(the default)"
// when option byte A lacks its own-separator bit.
std::string FieldsText(const uint8_t* h) {
  if (HasLengthPrefixedFields(h)) return "length-prefixed";
  return "separated by " + EscapeBytes(std::string(1, static_cast<char>(SeparatorCharacter(h)))) +
         ((h[kHeaderOptionA] & kOptionAOwnSeparator) ? "" : " (the default)");
}

void PrintHeader(const uint8_t* h) {
  std::cout << "format:              keyed2\n"
            << "block size:          " << BlockSize(h) << " bytes (code " << BlockSizeCode(h) << ")\n"
            << "max record length:   " << MaxRecordLength(h) << (MaxRecordLength(h) == 0 ? " (keys only)" : "") << "\n"
            << "external key length: " << ExternalKeyLength(h) << "\n"
            << "records:             " << RecordCount(h) << "\n"
            << "max records:         " << (MaxRecordCount(h) == 0 ? std::string("unlimited") : std::to_string(MaxRecordCount(h))) << "\n"
            << "fields:              " << FieldsText(h) << "\n"
            << "padded keys:         " << ((h[kHeaderOptionA] & kOptionAPaddedKeys) ? "yes" : "no") << "\n"
            << "compression:         " << CompressionText(h) << "\n"
            << "long records:        " << (HasLongRecords(h) ? "yes" : "no") << "\n"
            << "large file:          " << (IsLargeFile(h) ? "yes" : "no") << "\n"
            << "groups:              " << GroupCount(h) << "\n"
            << "highest block:       " << HighestBlock(h) << "\n"
            << "change counter:      " << ChangeCounter(h) << "\n"
            << "record serial:       " << RecordSerial(h) << "\n"
            << "created:             " << CreationTime(h) << " (seconds since 1970)\n"
            << "option bytes:        A " << HexText(h[kHeaderOptionA]) << ", B " << HexText(h[kHeaderOptionB]) << ", C "
            << HexText(h[kHeaderOptionC]) << "\n";
}

// The keys and the dictionary, through the block store; a damaged chain raises.
void PrintChains(FileHandle* raiser, BlockStore* store) {
  // Key k is record k of the key definition chain. The loop stops at the first record that fails
  // to read or decode, and the keys read before it are still listed. The decoded name is not
  // printed.
  std::vector<KeyDefinition> keys;
  std::vector<uint32_t> roots;
  std::vector<uint8_t> payload;
  for (int32_t k = 0; k < KeyCount(Header(*store)); ++k) {
    KeyDefinition key;
    std::string name;
    if (ReadChainRecord(raiser, store, Chain::kKeyDefinitions, k, &payload) != 0 ||
        DecodeKeyDefinition(payload.data(), static_cast<int32_t>(payload.size()), k, &key, &name) != 0) {
      std::cout << "key " << k + 1 << ": its definition does not read\n";
      break;
    }
    keys.push_back(key);
    // Roots are pushed in step with keys, so roots[k] stays the root of keys[k].
    roots.push_back(Root(Header(*store), k));
  }
  PrintKeys(keys, roots);
  int32_t count = 0;
  // Dictionary records are numbered from 0 and read until the first one ReadChainRecord fails on,
  // or until the cap.
  for (; count < kMaxDictionaryShown; ++count) {
    if (ReadChainRecord(raiser, store, Chain::kDictionary, count, &payload) != 0) break;
    if (count == 0) std::cout << "dictionary:\n";
    std::cout << "  " << count << ": " << EscapeBytes(std::string(payload.begin(), payload.end())) << "\n";
  }
  if (count == 0) std::cout << "dictionary:          empty\n";
}

}  // namespace

int RunInfoKeyed2(const std::string& file) {
  platform::OpenFailure failure;
  // Opened read-only and denying no sharing, because only reads follow.
  const platform::FileDescriptor fd =
      platform::OpenFile(file, platform::FileAccess::ReadOnly, platform::FileSharing::DenyNone, &failure);
  if (fd == platform::kNoFile) return Fail("cannot read " + file);
  // Reads up to one page from offset 0. InitStore gets only the bytes actually read, and fewer
  // than kTailGroupBytes counts as no header.
  std::vector<uint8_t> header(static_cast<size_t>(kPageSize));
  const int64_t got = platform::ReadAt(fd, 0, header.data(), header.size());
  BlockStore store;
  if (got < kTailGroupBytes || InitStore(&store, fd, header.data(), static_cast<size_t>(got), 8) != 0) {
    platform::CloseFile(fd);
    return Fail(file + " has no usable header of the second keyed format");
  }
  std::cout << "file:                " << file << "\n";
  PrintHeader(Header(store));
  // A zeroed handle that ReadChainRecord raises through. A damaged chain arrives as RaisedError
  // after whatever was already printed, and becomes the exit status.
  FileHandle raiser{};
  int status = kExitOk;
  try {
    PrintChains(&raiser, &store);
  } catch (const RaisedError& e) {
    status = Fail("a chain of the file is damaged (error " + std::to_string(e.number) + ")");
  }
  // Placed after the try, so the descriptor is closed whether or not a chain raised.
  platform::CloseFile(fd);
  return status;
}

}  // namespace qln::tools
