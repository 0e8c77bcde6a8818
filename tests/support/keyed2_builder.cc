/*
 * Fills a newly created second-format file with records by calling the driver's block store and
 * index upkeep directly. BuildKeyedFile creates and opens the file, then StoreRecord stores each
 * record in its own change under the header lock. StoredData codes each chunk, and PlacePiece
 * places the pieces from last to first so each can carry the next one's address. MaintainIndexes
 * then enters the first piece's address in the keys. A raised error stops the loop and comes back
 * as text after the handle is closed.
 */
#include "support/keyed2_builder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/record_code.h"
#include "codec/run_length.h"
#include "codec/zlib_loader.h"
#include "common/bytes.h"
#include "core/errors.h"
#include "create/keyed2_create.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "keys/index_upkeep.h"
#include "keys/slotted_block.h"

namespace qln::testing {

namespace {

using namespace qln::keyed2;

// The stored form of one piece's data: the bytes, or their run-length or zlib code.
std::vector<uint8_t> StoredData(const uint8_t* header, const std::string& chunk) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
  const auto length = static_cast<int32_t>(chunk.size());
  // An uncompressed file stores the chunk's bytes as they are.
  if (!IsCompressed(header)) return {bytes, bytes + length};
  // The code buffer gets 64 bytes more than the input as room for a code that comes out longer.
  std::vector<uint8_t> code(static_cast<size_t>(length) + 64);
  if ((header[kHeaderOptionB] & kOptionBZlib) != 0) {
    // A zlib file takes the zlib coder's result directly as the code's size.
    code.resize(static_cast<size_t>(ZlibCompress(bytes, length, code.data(), static_cast<int32_t>(code.size()))));
    return code;
  }
  const int32_t coded = RunLengthEncode(bytes, length, code.data());
  // When run-length coding fails, the data is stored raw behind the raw marker byte, one byte
  // longer than the input.
  if (coded != kRunLengthFailed) {
    code.resize(static_cast<size_t>(coded));
    return code;
  }
  code.assign(1, kRecordCodeRawMarker);
  code.insert(code.end(), bytes, bytes + length);
  return code;
}

// Puts one piece into the current data block, or into a new one when it does not fit; its address.
uint32_t PlacePiece(FileHandle* h, const std::vector<uint8_t>& piece, uint32_t* dataBlock) {
  BlockStore* store = StoreOf(h);
  const auto size = static_cast<int32_t>(piece.size());
  uint8_t* block = nullptr;
  // A nonzero address is the block still being filled, reopened for change; zero means no data
  // block has been started yet.
  if (*dataBlock != 0) block = ChangeBlock(h, store, *dataBlock, kBlockData);
  // The 2 extra bytes are the slot directory entry the piece needs besides its own bytes. A full
  // slot count also forces a new block.
  if (block == nullptr || SlotFreeBytes(block) < size + 2 || SlotCount(block) >= kFullSlotCount) {
    *dataBlock = AllocateBlock(h, store, kBlockData, &block);
  }
  const int32_t slot = TakeSlot(block);
  // ReservePiece gives the piece's offset from kSlotBase within the block.
  std::memcpy(block + kSlotBase + ReservePiece(block, slot, size), piece.data(), piece.size());
  return RecordAddress(*dataBlock, slot);
}

// Stores one record in its own operation: its data in pieces of at most the maximum record length
// (the last one first, so that each piece can name the next), entered in every key by its first
// piece. Returns its address.
uint32_t StoreRecord(FileHandle* h, const BuiltRecord& record, uint32_t* dataBlock) {
  const Keyed2FileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  // The chunk size is at least 1, so a zero maximum length cannot stall the chunk loop.
  const auto chunkSize = static_cast<size_t>(std::max(state.maxRecordLength, 1));
  std::vector<std::string> chunks;
  // at == 0 makes empty data still yield one empty chunk. Example: 250 bytes with a maximum of 100
  // give chunks of 100, 100 and 50.
  for (size_t at = 0; at == 0 || at < record.data.size(); at += chunkSize) chunks.push_back(record.data.substr(at, chunkSize));
  LockHeader(h);
  BeginChange(h);
  // The serial is read under the header lock as one above the last stored; every piece of the
  // record carries it.
  const uint64_t serial = RecordSerial(Header(*StoreOf(h))) + 1;
  uint32_t next = 0;
  // For chunks 0 to 2, chunk 2 is placed first with next 0, then chunk 1 with chunk 2's address,
  // and chunk 0 last. Chunk 0's address is left in next.
  for (size_t i = chunks.size(); i-- > 0;) {
    const std::vector<uint8_t> data = StoredData(Header(*StoreOf(h)), chunks[i]);
    std::vector<uint8_t> piece(static_cast<size_t>(PieceSize(x, static_cast<int32_t>(data.size()), next != 0)), 0);
    // Only the first piece holds the external key and its length; later pieces start with the
    // continuation mark instead.
    piece[0] = i == 0 ? static_cast<uint8_t>(record.externalKey.size()) : kPieceContinuationMark;
    if (i == 0) std::memcpy(piece.data() + 1, record.externalKey.data(), record.externalKey.size());
    // The length field holds the stored size, with kLengthContinues set when a next address
    // follows the serial.
    PutBE16(piece.data() + PieceLengthOffset(x), static_cast<uint16_t>(data.size() | (next != 0 ? kLengthContinues : 0)));
    std::memcpy(piece.data() + PieceDataOffset(x), data.data(), data.size());
    PutBE32(piece.data() + PieceDataOffset(x) + data.size(), static_cast<uint32_t>(serial));
    if (next != 0) PutBE32(piece.data() + PieceDataOffset(x) + data.size() + kSerialSize, next);
    next = PlacePiece(h, piece, dataBlock);
  }
  // The keys are built from the record image of the first piece.
  uint8_t* image = h->recordBuffer2.data();
  // The key image is cleared so nothing from an earlier record remains. It holds the first chunk
  // uncoded, not its stored form.
  std::memset(image, 0, h->recordBuffer2.size());
  image[0] = static_cast<uint8_t>(record.externalKey.size());
  std::memcpy(image + 1, record.externalKey.data(), record.externalKey.size());
  PutBE16(image + PieceLengthOffset(x), static_cast<uint16_t>(chunks[0].size()));
  std::memcpy(image + PieceDataOffset(x), chunks[0].data(), chunks[0].size());
  KeyValue key0{};
  // An empty ReplacedRecord enters a new record, and next is now the first piece's address.
  MaintainIndexes(h, ReplacedRecord{}, next, static_cast<uint32_t>(serial), key0.data());
  uint8_t* header = MutableHeader(StoreOf(h));
  PutBE64(header + kTailRecordSerial, serial);
  // The header's last serial and record count are updated inside the same change as the pieces and
  // keys.
  PutBE64(header + kTailRecordCount, RecordCount(header) + 1);
  EndChange(h);
  // The change is ended before the header lock is released.
  UnlockHeader(h, 0, 0);
  return next;
}

}  // namespace

std::string BuildKeyed2File(Environment* env, const std::string& path, const tools::KeyedFileDesign& design,
                            const std::vector<BuiltRecord>& records) {
  const std::string created = tools::CreateKeyed2File(path, design);
  // A creation problem is returned without opening the file.
  if (!created.empty()) return created;
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env, path.c_str(), nullptr, 0, 0, &error);
  if (h == RMK_BAD_HANDLE) return "open failed with error " + std::to_string(error);
  uint32_t dataBlock = 0;
  std::string outcome;
  try {
    for (const BuiltRecord& record : records) StoreRecord(h, record, &dataBlock);
  } catch (const RaisedError& e) {
    outcome = "storing a record raised error " + std::to_string(e.number);
  }
  RMK_close(h);
  return outcome;
}

}  // namespace qln::testing
