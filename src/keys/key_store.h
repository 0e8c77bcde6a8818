// What a keyed format gives the key cursor: its index nodes, the roots and definitions of its keys, the
// layout of its records, and reading a record by its address. Both keyed formats fill one table; the
// cursor (key_cursor.h) and the index upkeep of a write (index_upkeep.h) work through it alone, so the
// searching, stepping and key building rules are written once for both.
//
// Every entry takes the handle; the node entries take it as the tree's context (void*).
#pragma once

#include <cstdint>

#include "core/records.h"
#include "keys/index_tree.h"
#include "keys/key_model.h"

namespace qln {

struct KeyStore {
  // Index nodes, with the pin rule of TreeAccess: a changed node stays in place until the change ends.
  const uint8_t* (*fetchNode)(void* handle, uint32_t address);
  uint8_t* (*changeNode)(void* handle, uint32_t address);
  uint32_t (*allocateNode)(void* handle);
  void (*releaseNode)(void* handle, uint32_t address);
  // The root of key k as the file's header image has it now; setRoot changes the selected key's root.
  uint32_t (*root)(FileHandle* h, int32_t k);
  void (*setRoot)(void* handle, uint32_t address);
  // The format's error numbers for a damaged node and a path past 16 levels.
  TreeErrors treeErrors;

  // The file's keys (0 .. keyCount - 1) and record layout.
  const KeyDefinition& (*key)(FileHandle* h, int32_t k);
  int32_t (*keyCount)(FileHandle* h);
  const KeyLayout& (*layout)(FileHandle* h);
  // True when the file's separators are exact (all keys rebuilt together): a search then climbs to
  // the next leaf past a stale separator only when its caller asks for it.
  bool (*separatorsExact)(FileHandle* h);

  // The 4-byte suffix that alternate keys carry for the record at `address` (read last).
  uint32_t (*suffixFor)(FileHandle* h, uint32_t address);
  // Reads the record at `address` (negative: without record lock) into the record buffer; 0 or an
  // error number (damaged blocks raise).
  int32_t (*readRecord)(FileHandle* h, int32_t signedAddress);
  // A record image of the file (the record buffer or another) as the key builder sees it.
  RecordView (*recordView)(FileHandle* h, const uint8_t* image);
};

}  // namespace qln
