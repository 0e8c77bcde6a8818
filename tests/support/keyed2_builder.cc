#include "support/keyed2_builder.h"

#include <cstring>

#include "common/bytes.h"
#include "core/errors.h"
#include "create/keyed2_create.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "keys/index_upkeep.h"
#include "keys/slotted_block.h"
#include "support/file_test.h"

namespace qln::testing {

namespace {

using namespace qln::keyed2;

// Lays the record out in recordBuffer2 as the record image: external key length byte, key, length, data.
int32_t ComposeImage(FileHandle* h, const BuiltRecord& record) {
  const int32_t x = FileState(h).externalKeyLength;
  uint8_t* image = h->recordBuffer2.data();
  std::memset(image, 0, h->recordBuffer2.size());
  image[0] = static_cast<uint8_t>(record.externalKey.size());
  std::memcpy(image + 1, record.externalKey.data(), record.externalKey.size());
  PutBE16(image + PieceLengthOffset(x), static_cast<uint16_t>(record.data.size()));
  std::memcpy(image + PieceDataOffset(x), record.data.data(), record.data.size());
  return PieceDataOffset(x) + static_cast<int32_t>(record.data.size());
}

// Stores one record in its own operation; returns its address.
uint32_t StoreRecord(FileHandle* h, const BuiltRecord& record, uint32_t* dataBlock) {
  BlockStore* store = StoreOf(h);
  LockHeader(h);
  BeginChange(h);
  const int32_t imageSize = ComposeImage(h, record);
  const int32_t pieceSize = imageSize + kSerialSize;
  const uint64_t serial = RecordSerial(Header(*store)) + 1;
  uint8_t* block = nullptr;
  if (*dataBlock != 0) block = ChangeBlock(h, store, *dataBlock, kBlockData);
  if (block == nullptr || SlotFreeBytes(block) < pieceSize + 2 || SlotCount(block) >= kFullSlotCount) {
    *dataBlock = AllocateBlock(h, store, kBlockData, &block);
  }
  const int32_t slot = TakeSlot(block);
  const int32_t offset = ReservePiece(block, slot, pieceSize);
  uint8_t* piece = block + kSlotBase + offset;
  std::memcpy(piece, h->recordBuffer2.data(), static_cast<size_t>(imageSize));
  PutBE32(piece + imageSize, static_cast<uint32_t>(serial));
  const uint32_t address = RecordAddress(*dataBlock, slot);
  KeyValue key0{};
  MaintainIndexes(h, ReplacedRecord{}, address, static_cast<uint32_t>(serial), key0.data());
  uint8_t* header = MutableHeader(store);
  PutBE64(header + kTailRecordSerial, serial);
  PutBE64(header + kTailRecordCount, RecordCount(header) + 1);
  EndChange(h);
  UnlockHeader(h, 0, 0);
  return address;
}

}  // namespace

std::string BuildKeyed2File(Environment* env, const std::string& path, const tools::KeyedFileDesign& design,
                            const std::vector<BuiltRecord>& records) {
  const std::string created = tools::CreateKeyed2File(path, design);
  if (!created.empty()) return created;
  int32_t error = 0;
  FileHandle* h = OpenFile(env, path, nullptr, 0, &error);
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
