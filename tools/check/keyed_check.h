// A verifier for files of the first keyed format. It reads the file's bytes itself (never through an
// open handle, so that a damaged file cannot stop it) and reports every rule of the format that the
// file breaks: the header, every key's tree, every record and where it is reached from, the data
// blocks and their space maps, the slot format's chains and the dictionary chain.
//
// Key numbers in a report count from 1, as in the C interface and the command-line tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qln::tools {

// One broken rule and where it was found.
struct Violation {
  std::string what;
  uint32_t address = 0;  // block, record or slot address; 0 when the rule is about the whole file
  int32_t entry = -1;    // index entry or slot within the block; -1 when none
  int32_t key = 0;       // key number counted from 1; 0 when no key is involved

  std::string Describe() const;
};

struct CheckReport {
  std::vector<Violation> violations;
  uint32_t recordsFound = 0;  // records whose first piece (or slot) was found
  int32_t keyCount = 0;
  uint32_t indexBlocks = 0;
  uint32_t dataBlocks = 0;
  bool checked = false;       // false when the header was too damaged to look further

  bool Clean() const { return violations.empty(); }
};

// Whether the block journal beside `path` holds a batch that a writer did not finish (the library
// finishes it when it next opens the file for writing).
bool JournalHoldsBatch(const std::string& path);

// Checks the file at `path`. Enciphered blocks (a file with a password in force) cannot be read
// without the password and show up as damaged.
CheckReport CheckKeyedFile(const std::string& path);

}  // namespace qln::tools
