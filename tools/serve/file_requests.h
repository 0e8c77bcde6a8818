// The requests that name an open file: each takes its fields after the file number from the request,
// calls the library for the file, and builds its reply. A false return means the request could not be
// read (the connection is to be closed); nothing was called then.
#pragma once

#include <cstdint>

#include "remote/message_buffer.h"
#include "serve/session.h"

namespace qln::serve {

// Serves file request `code` for `file`. Codes that are not file requests are not handled here.
bool ServeOnFile(uint8_t code, ServedFile& file, remote::MessageBuffer& in, remote::MessageBuffer& out);

// The reply to file request `code` for a file number that names no open file: its failure form.
void ReplyUnknownFile(uint8_t code, remote::MessageBuffer& out);

// The file's record area with room for `capacity` bytes and one more.
uint8_t* RecordArea(ServedFile& file, int32_t capacity);

// The key of the record just read, by the key that positioned the file, into `key` (256 bytes): its
// length (0 when it cannot be had). A restricted read hands out no key of its own.
uint8_t CurrentKey(FileHandle* handle, uint8_t* key);

// The many-record requests (batch_requests.cc).
bool ReadBatch(ServedFile& file, remote::MessageBuffer& in, remote::MessageBuffer& out);
bool LoadFile(ServedFile& file, remote::MessageBuffer& in, remote::MessageBuffer& out);

// Whether `code` is a request that carries a file number first.
bool IsFileRequest(uint8_t code);

}  // namespace qln::serve
