// The slots of the first keyed format's driver table, and the helpers its slots share across files.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln::keyed {

// keyed_open.cc
int32_t KeyedClose(FileHandle* h);
int32_t KeyedCommit(FileHandle* h);
int32_t KeyedRollback(FileHandle* h);

// keyed_dictionary.cc
int32_t KeyedDict(FileHandle* h, int32_t index, void* buffer, int32_t capacity);
int32_t KeyedDictAdd(FileHandle* h, int32_t index, const void* data, int32_t length);
// The dictionary read that returns -1 with the error number set instead of raising.
int32_t ReadDictionaryElement(FileHandle* h, int32_t index, uint8_t* buffer, int32_t capacity);
// Puts a password into the file's access element (the first "EXT" element, made when there is none):
// `passwordField` and `checkField` are fields 3 and 4, each with its length byte. Returns 0, or
// RMK_PASSWORD_ALREADY_SET when the element already holds a password.
int32_t SetKeyedFilePassword(FileHandle* h, const uint8_t* passwordField, const uint8_t* checkField);

// keyed_read.cc, keyed_slots.cc
int32_t KeyedSeek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber);
int32_t KeyedExtReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t offset,
                           uint32_t position);
int32_t KeyedSetpos(FileHandle* h, uint32_t position);
int32_t KeyedGetpos(FileHandle* h);
int32_t KeyedRawReadMode(FileHandle* h, int32_t on);
int32_t KeyedUnlockRecord(FileHandle* h, uint32_t position);

// keyed_write.cc
int32_t KeyedExtWrite(FileHandle* h, const void* data, int32_t length, const void* externalKey,
                      int32_t externalKeyLength, int32_t flags, int32_t offset);
int32_t KeyedRemove(FileHandle* h, const void* key, int32_t keyLength, int32_t serial);

}  // namespace qln::keyed
