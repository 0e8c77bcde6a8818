// Rebuilding a keyed file of the first format: its records are taken from the data blocks (block
// format) or the slots (slot format), never from the index trees, and written through the C interface
// into a fresh file with the same header design and dictionary. Every key's index and the space maps
// come out new. This is how a file that the verifier rejects is recovered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check/keyed_check.h"

namespace qln::tools {

struct RebuildOptions {
  std::string file;
  std::string output;     // empty: rebuild into "<file>.rebuilt", then put it in the file's place
  std::string password;   // the file's password, when it has one
  int32_t batch = 1000;   // records per transaction
};

struct RebuildReport {
  std::string error;              // why the rebuild could not be done ("" when it ran)
  uint32_t recordsFound = 0;      // records put together from the file's pieces or slots
  uint32_t recordsKept = 0;       // written into the new file
  uint32_t piecesDropped = 0;     // unreadable pieces or slots, broken chains, stray continuations
  uint32_t duplicatesDropped = 0; // a later record with a key value that must be unique
  uint32_t recordsRefused = 0;    // refused by the library for another reason (see refusals)
  std::vector<std::string> refusals;  // the first few refusals, with the record's address
  bool dictionaryBroken = false;  // the dictionary chain was damaged; the elements before it are kept
  std::string output;             // where the rebuilt file is
  std::string backup;             // the original's copy, when the rebuilt file took its place
  CheckReport check;              // the verifier's report on the rebuilt file

  bool Passed() const { return error.empty() && check.checked && check.Clean(); }
};

// Rebuilds `options.file`. The original is replaced (after a copy to "<file>.bak") only when the
// rebuilt file passes the verifier.
RebuildReport RebuildKeyedFile(const RebuildOptions& options);

}  // namespace qln::tools
