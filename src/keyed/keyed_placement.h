// Where a new piece of the first keyed format goes: the data block the in-memory hint names when it
// still has room, else the first data block with room that a scan of the space maps from the room hint
// finds (giving up after a few blocks that turn out too full), else a new data block.
#pragma once

#include <cstdint>

#include "keyed/keyed_file.h"
#include "keyed/keyed_piece_codec.h"

namespace qln::keyed {

// Moves a data block between "with room" (128) and "full" (129) as its free bytes cross the threshold,
// and keeps the data-block hint on it while it has room.
void NoteRoom(FileHandle* h, uint32_t block, bool hadRoom, bool hasRoom);

// Stores a prepared piece in a data block with room for it; with `count` the record count grows by
// one. Returns its record address, locked for the caller.
uint32_t StorePrepared(FileHandle* h, const uint8_t* image, const Payload& payload, uint32_t continuation,
                       bool count);

}  // namespace qln::keyed
