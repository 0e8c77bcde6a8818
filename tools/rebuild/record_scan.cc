/*
 * Recovers the records of a first-format keyed file from its raw bytes, without trusting its index
 * trees. ScanKeyedFile loads the bytes through the verifier's loader, copies the header and walks
 * the dictionary chain. From the dictionary and the given password it decides whether records are
 * enciphered. It gathers pieces into a map keyed by record address, either from the data blocks of
 * every extent (block format) or from the fixed-size slots between blocks (slot format).
 * AssembleRecords then joins each first piece with its continuation chain, and damage is counted
 * in piecesDropped instead of failing the scan.
 */
#include "rebuild/record_scan.h"

#include <algorithm>
#include <map>
#include <set>

#include "check/check_context.h"
#include "codec/access_record.h"
#include "codec/cipher.h"
#include "keyed/keyed_format.h"

namespace qln::tools::rebuild {

namespace {

using namespace qln::keyed;
using check::CheckContext;
using check::Piece;

// ---- Dictionary chain and access record ----

// The payload of the dictionary record at `address`, or false when the link is damaged.
bool DictionaryPayload(const CheckContext& ctx, uint32_t address, std::vector<uint8_t>* payload, uint32_t* next) {
  // The record must lie in a dictionary block, in an occupied slot within the slot count, and fit
  // inside the block. The next link is returned unchecked, and callers guard against cycles.
  const uint8_t* block = ctx.Block(RecordBlock(address));
  if (block == nullptr || BlockType(block) != kBlockDictionary) return false;
  const int32_t slot = RecordSlot(address);
  if (slot < 1 || slot > SlotCount(block) || SlotPieceOffset(block, slot) == 0) return false;
  const int32_t start = kSlotBase + SlotPieceOffset(block, slot);
  if (start + kDictionaryPayload > ctx.blockSize) return false;
  const uint8_t* record = block + start;
  const int32_t length = DictionaryRecordLength(record);
  if (length < kDictionaryPayload || start + length > ctx.blockSize) return false;
  payload->assign(record + kDictionaryPayload, record + length);
  *next = DictionaryNext(record);
  return true;
}

// The seen set stops cycles: for a chain A→B→A, the elements of A and B are kept and
// dictionaryBroken is set.
void ReadDictionary(const CheckContext& ctx, ScanResult* result) {
  std::set<uint32_t> seen;
  for (uint32_t address = DictionaryHead(ctx.header); address != 0;) {
    std::vector<uint8_t> payload;
    uint32_t next = 0;
    if (!seen.insert(address).second || !DictionaryPayload(ctx, address, &payload, &next)) {
      result->dictionaryBroken = true;
      return;
    }
    result->dictionary.push_back(std::move(payload));
    address = next;
  }
}

// Returns the element's full length even when only part of it fits: a 10-byte element with
// capacity 4 copies 4 bytes and returns 10. It returns -1 for an index out of range.
int32_t ReadScannedElement(void* context, int32_t index, uint8_t* buffer, int32_t capacity) {
  const auto& elements = *static_cast<const std::vector<std::vector<uint8_t>>*>(context);
  if (index < 0 || static_cast<size_t>(index) >= elements.size()) return -1;
  const std::vector<uint8_t>& element = elements[static_cast<size_t>(index)];
  const auto length = static_cast<int32_t>(element.size());
  std::copy(element.begin(), element.begin() + std::min(length, capacity), buffer);
  return length;
}

// ---- Block format ----

void ScanDataBlock(const CheckContext& ctx, uint32_t address, std::vector<uint8_t> block, const RecordCipher& cipher,
                   std::map<uint32_t, Piece>* pieces, uint32_t* dropped) {
  // A misplaced block counts as one dropped piece, however many slots it has.
  if (BlockOwnAddress(block.data()) != address) {
    ++*dropped;  // a block that is not where it says: none of its slots can be trusted
    return;
  }
  // The block arrived as a copy, so deciphering it leaves the loaded file bytes untouched.
  DecipherRecord(cipher, block.data() + kCipherStart, block.size() - kCipherStart);
  const int32_t count = SlotCount(block.data());
  // The slot directory takes 2 bytes per slot, so with 3 slots it ends 6 bytes after the overhead.
  // A piece whose offset points into the directory or past the block is dropped.
  const int32_t directoryEnd = kSlottedOverhead + 2 * count;
  for (int32_t slot = 1; slot <= count; ++slot) {
    const int32_t offset = SlotPieceOffset(block.data(), slot);
    if (offset == 0) continue;
    Piece piece;
    uint32_t size = 0;
    if (kSlotBase + offset < directoryEnd || kSlotBase + offset >= ctx.blockSize ||
        !check::ReadPiece(ctx, block.data(), address + static_cast<uint32_t>(slot), &piece, &size).empty()) {
      ++*dropped;
      continue;
    }
    (*pieces)[address + static_cast<uint32_t>(slot)] = std::move(piece);
  }
}

void ScanDataBlocks(const CheckContext& ctx, const RecordCipher& cipher, std::map<uint32_t, Piece>* pieces,
                    uint32_t* dropped) {
  const auto blockSize = static_cast<uint64_t>(ctx.blockSize);
  for (size_t e = 0; e < ctx.file.extents.size(); ++e) {
    const uint64_t end = ctx.file.extents[e].end;
    for (uint64_t within = kFirstBlockOffset; within + blockSize <= end; within += blockSize) {
      // Each extent's addresses are offset by kExtentStride times its index, so pieces from
      // different extents never share a map key.
      const auto address = static_cast<uint32_t>(within + kExtentStride * e);
      const uint8_t* block = ctx.Block(address);
      if (block == nullptr) break;  // the extent is shorter than its end
      if (BlockType(block) != kBlockData) continue;
      ScanDataBlock(ctx, address, std::vector<uint8_t>(block, block + ctx.blockSize), cipher, pieces, dropped);
    }
  }
}

// ---- Slot format ----

// Blocks that sit between the slots: those the free-block chain and the dictionary chain reach, and
// index blocks, known by their type and own address on a 512-byte boundary (their trees may be
// damaged, and with a password their contents are enciphered, so they are not walked).
std::set<uint32_t> BlocksBetweenSlots(const CheckContext& ctx) {
  // The free chain is followed until a block is missing, misaligned or repeated. The dictionary
  // walk adds the block holding each dictionary record.
  std::set<uint32_t> blocks;
  for (uint32_t address = GetBE32(ctx.header + kHeaderFreeBlockChain); address != 0;) {
    const uint8_t* block = ctx.Block(address);
    if (block == nullptr || address % kSlotFormatAlignment != 0 || !blocks.insert(address).second) break;
    address = GetBE32(block + kFreeBlockNext);
  }
  std::set<uint32_t> seen;
  for (uint32_t address = DictionaryHead(ctx.header); address != 0 && seen.insert(address).second;) {
    std::vector<uint8_t> payload;
    uint32_t next = 0;
    if (!DictionaryPayload(ctx, address, &payload, &next)) break;
    blocks.insert(RecordBlock(address));
    address = next;
  }
  return blocks;
}

// Only index and dictionary blocks are recognised here; free blocks are known only through the
// chain walk above.
bool LooksLikeBlock(const CheckContext& ctx, uint32_t address) {
  if (address % kSlotFormatAlignment != 0) return false;
  const uint8_t* block = ctx.file.At(address, static_cast<uint32_t>(ctx.blockSize), ctx.blockSize);
  if (block == nullptr || BlockOwnAddress(block) != address) return false;
  return BlockType(block) == kBlockIndex || BlockType(block) == kBlockDictionary;
}

void ScanSlots(const CheckContext& ctx, std::map<uint32_t, Piece>* pieces, uint32_t* dropped) {
  std::set<uint32_t> blocks = BlocksBetweenSlots(ctx);
  const auto blockSize = static_cast<uint32_t>(ctx.blockSize);
  const auto slotSize = static_cast<uint32_t>(ctx.recordBufferSize);
  const uint32_t base = kFirstBlockOffset + blockSize;
  // Rounds an offset up to the slot grid measured from base. With 100-byte slots, base+250 becomes
  // base+300.
  const auto firstSlotFrom = [&](uint32_t offset) {
    return offset <= base ? base : base + (offset - base + slotSize - 1) / slotSize * slotSize;
  };
  const int32_t x = ctx.externalKeyLength;
  uint64_t at = base;
  while (at + slotSize <= ctx.endOfFile) {
    const auto address = static_cast<uint32_t>(at);
    // A known block starting at or before address-blockSize has ended by this slot, so the first
    // candidate for overlap is the lower bound from address-blockSize+1.
    const auto block = blocks.lower_bound(address >= blockSize ? address - blockSize + 1 : 0);
    if (block != blocks.end() && *block < address + slotSize) {
      at = firstSlotFrom(*block + blockSize);
      continue;
    }
    // An index or dictionary block (on a 512-byte boundary) whose bytes overlap this slot's.
    bool blockFound = false;
    // A detected block is added to blocks and the loop repeats without moving on. The next pass's
    // lower_bound then finds it and skips past its end.
    const uint32_t from = address >= blockSize ? address - blockSize + 1 : 0;
    for (uint32_t p = (from + kSlotFormatAlignment - 1) / kSlotFormatAlignment * kSlotFormatAlignment;
         p < address + slotSize && !blockFound; p += kSlotFormatAlignment) {
      if (blocks.count(p) == 0 && LooksLikeBlock(ctx, p)) blockFound = blocks.insert(p).second;
    }
    if (blockFound) continue;
    const uint8_t* slot = ctx.file.At(address, slotSize, ctx.blockSize);
    // A slot that cannot be read ends the scan.
    if (slot == nullptr) break;
    // The position moves on before the slot is judged, so deleted or rejected slots do not stall
    // the loop.
    at += slotSize;
    if (slot[0] == kDeletedSlotMark) continue;
    const int32_t length = ImageDataLength(slot, x);
    // A slot is dropped when its first byte exceeds the external key length, when
    // ImageHasContinuation is set, or when its data runs past the slot.
    if (slot[0] > x || ImageHasContinuation(slot, x) || ImageDataOffset(x) + length > static_cast<int32_t>(slotSize)) {
      ++*dropped;
      continue;
    }
    Piece piece;
    piece.image.assign(slot, slot + ImageDataOffset(x) + length);
    (*pieces)[address] = std::move(piece);
  }
}

// ---- Records from pieces ----

bool SameExternalKey(const Piece& a, const Piece& b, int32_t x) {
  // Compares the key-length byte without its top bit, then all x key bytes, including those past
  // the key's own length.
  if ((a.image[0] & 0x7F) != (b.image[0] & 0x7F)) return false;
  return std::equal(a.image.begin() + 1, a.image.begin() + 1 + x, b.image.begin() + 1);
}

// Puts every first piece together with its continuation chain; a record whose chain is broken, and
// every continuation piece no record keeps, is dropped.
void AssembleRecords(const CheckContext& ctx, const std::map<uint32_t, Piece>& pieces, ScanResult* result) {
  // Pieces are visited in address order. A continuation claimed by an earlier record cannot join a
  // later one.
  const int32_t x = ctx.externalKeyLength;
  std::set<uint32_t> used;
  for (const auto& [address, first] : pieces) {
    if (first.continuation) continue;
    FoundRecord record;
    record.address = address;
    // The key's length comes from the first byte's low 7 bits. The data always starts at
    // ImageDataOffset(x), because the key area is x bytes whatever the key's length.
    record.externalKey.assign(first.image.begin() + 1, first.image.begin() + 1 + (first.image[0] & 0x7F));
    record.data.assign(first.image.begin() + ImageDataOffset(x), first.image.end());
    std::set<uint32_t> chain;
    bool broken = false;
    for (uint32_t next = first.next; next != 0 && !broken;) {
      const auto it = pieces.find(next);
      // The chain breaks at a missing piece, a piece that is not a continuation, one already used
      // by another record, a cycle, or a different external key.
      broken = it == pieces.end() || !it->second.continuation || used.count(next) != 0 ||
               !chain.insert(next).second || !SameExternalKey(first, it->second, x);
      if (broken) break;
      record.data.insert(record.data.end(), it->second.image.begin() + ImageDataOffset(x), it->second.image.end());
      next = it->second.next;
    }
    if (broken) {
      // A broken record drops its first piece plus every chain piece reached before the break.
      result->piecesDropped += 1 + static_cast<uint32_t>(chain.size());
      continue;
    }
    used.insert(chain.begin(), chain.end());
    result->records.push_back(std::move(record));
  }
  for (const auto& [address, piece] : pieces) {
    // Continuation pieces that no whole record reached are counted as dropped.
    if (piece.continuation && used.count(address) == 0) ++result->piecesDropped;
  }
}

}  // namespace

std::string ScanKeyedFile(const std::string& path, const std::string& password, ScanResult* result) {
  CheckReport scratch;  // what the loader notices on the way; the rebuild only needs the bytes
  CheckContext ctx;
  ctx.report = &scratch;
  ctx.path = path;
  if (!check::LoadFile(&ctx)) {
    // A load failure reports the loader's last violation when it noted one.
    return scratch.violations.empty() ? "the file cannot be read" : scratch.violations.back().what;
  }
  // The header is kept as kFirstBlockOffset bytes, the design the fresh file is built from.
  result->header.assign(ctx.header, ctx.header + kFirstBlockOffset);
  ReadDictionary(ctx, result);

  const auto* given = reinterpret_cast<const uint8_t*>(password.data());
  // The file is not opened through the library here, so the password is checked against the
  // scanned dictionary through ReadScannedElement.
  const PasswordDecision decision = CheckFilePassword(ReadScannedElement, &result->dictionary,
                                                      password.empty() ? nullptr : given,
                                                      static_cast<int32_t>(password.size()),
                                                      ctx.header + kHeaderCreationTime);
  if (decision.error != 0) return "the file's password is needed (--password)";
  RecordCipher cipher{};
  if (decision.encipher) {
    SetupRecordCipher(cipher, decision.keyText, static_cast<size_t>(decision.keyLength));
    // The key text is kept so the rebuilt file can later be deciphered for checking. ScanSlots
    // gets no cipher, so slot images are taken as stored.
    result->cipherKeyText.assign(decision.keyText, decision.keyText + decision.keyLength);
  }

  std::map<uint32_t, Piece> pieces;
  if (ctx.blockFormat) {
    ScanDataBlocks(ctx, cipher, &pieces, &result->piecesDropped);
  } else {
    ScanSlots(ctx, &pieces, &result->piecesDropped);
  }
  FreeRecordCipher(cipher);
  AssembleRecords(ctx, pieces, result);
  return "";
}

}  // namespace qln::tools::rebuild
