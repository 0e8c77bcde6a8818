// What the passes of the keyed-file verifier share: the file's bytes by address, the facts taken from
// the header, and what each pass finds for the later ones (records, pieces, index entries, blocks).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check/index_tree_walk.h"
#include "check/keyed_check.h"
#include "keys/key_model.h"

namespace qln::tools::check {

// The bytes of every extent, each indexed by address - 256 * extent (extent 0 is the main file and
// starts with the header). `end` is where the extent's blocks end: the end-of-file address for the
// extent that is being filled, the extent's length for the others.
struct ExtentBytes {
  std::vector<uint8_t> bytes;
  uint32_t end = 0;  // within-extent offset
};

struct FileBytes {
  std::vector<ExtentBytes> extents;
  bool byOffset = false;  // slot format: an address is a file offset, never an extent number

  // `length` bytes at `address`, or null when they lie outside the extent's bytes.
  const uint8_t* At(uint32_t address, uint32_t length, int32_t blockSize) const;
};

// A stored piece of a data block, or a record of the slot format, as the verifier read it.
struct Piece {
  bool continuation = false;     // bit 7 of the first byte
  uint32_t next = 0;             // continuation address, 0 = none
  std::vector<uint8_t> image;    // record image of this piece, data expanded
};

struct CheckContext {
  CheckReport* report = nullptr;
  std::string path;
  FileBytes file;
  const uint8_t* header = nullptr;  // 512 bytes: the header and the key table continuation
  int32_t blockSize = 0;
  bool blockFormat = true;
  int32_t externalKeyLength = 0;
  int32_t maxRecordLength = 0;
  int32_t recordBufferSize = 0;
  int32_t fillThreshold = 0;
  uint32_t endOfFile = 0;
  std::vector<KeyDefinition> keys;
  KeyLayout layout{};

  std::map<uint32_t, Piece> pieces;                 // by address: record starts and continuation pieces
  std::vector<std::vector<LeafEntry>> leafEntries;  // per key, in tree order
  std::set<uint32_t> blocksInUse;                   // index and dictionary blocks reached from the header

  void Report(std::string what, uint32_t address = 0, int32_t entry = -1, int32_t key = -1) {
    report->violations.push_back({std::move(what), address, entry, key + 1});
  }
  const uint8_t* Block(uint32_t address) const {
    return file.At(address, static_cast<uint32_t>(blockSize), blockSize);
  }
};

// The passes, in the order CheckKeyedFile runs them. Each reports what it finds and never reads
// outside the file's bytes.
bool LoadFile(CheckContext* ctx);               // header sanity, key table, extents; false: stop
void CheckTrees(CheckContext* ctx);             // every key's tree
void CheckDictionary(CheckContext* ctx);        // the dictionary chain
void CheckDataBlocks(CheckContext* ctx);        // block format: data blocks, pieces, space maps
void CheckSlots(CheckContext* ctx);             // slot format: slots and both chains
void CheckContinuations(CheckContext* ctx);     // continuation chains of long records
void CheckReachability(CheckContext* ctx);      // every record in every key, entries rebuilt

// Reads the piece at record address `address` of a data block into `piece`. Returns "" or what is
// wrong with it.
std::string ReadPiece(const CheckContext& ctx, const uint8_t* block, uint32_t address, Piece* piece,
                      uint32_t* storedSize);

}  // namespace qln::tools::check
