#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "codec/checksum64.h"
#include "keyed/keyed_file.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

// A journal grown past this size by a large batch is cut back when cleared; a smaller one keeps its
// space and only loses its magic, so the next batch overwrites blocks the file system already has.
constexpr size_t kJournalKeptBytes = 1 << 20;
// Blocks per write of a large batch's entries (the buffer holds this many).
constexpr size_t kJournalPieceBlocks = 32;

std::string JournalPath(const FileHandle* h) { return std::string(h->file->path) + kJournalSuffix; }

bool OpenJournal(FileHandle* h, bool create) {
  BlockJournal& journal = FileState(h).journal;
  if (journal.fd != platform::kNoFile) return true;
  if (create && journal.unavailable) return false;
  journal.fd = platform::OpenCompanionFile(JournalPath(h), h->file->fd, create);
  if (journal.fd == platform::kNoFile && create) journal.unavailable = true;
  return journal.fd != platform::kNoFile;
}

// The checksum of a journal whose head (bytes 0..287) is at `head` and whose entries are at `entries`.
uint64_t JournalChecksum(uint8_t* head, const uint8_t* entries, size_t entryBytes) {
  uint8_t* field = head + kJournalChecksum;
  const uint64_t stored = GetBE64(field);
  PutBE64(field, 0);
  Checksum64 sum;
  sum.Add(entries, entryBytes);
  sum.Add(head, kJournalEntries);
  PutBE64(field, stored);
  return sum.Finish();
}

// The journal's head for a batch of `count` blocks, its checksum field zero.
void ComposeHead(FileHandle* h, size_t count, uint8_t* head) {
  const KeyedFileState& state = FileState(h);
  std::memset(head, 0, kJournalEntries);
  std::memcpy(head + kJournalMagicOffset, kJournalMagic, sizeof kJournalMagic);
  PutBE32(head + kJournalUpdateCounter, UpdateCounter(state.header));
  PutBE32(head + kJournalCreationTime, CreationTime(state.header));
  PutBE32(head + kJournalBlockSize, static_cast<uint32_t>(state.blockSize));
  PutBE32(head + kJournalBlockCount, static_cast<uint32_t>(count));
  head[kJournalHasHeader] = 1;
  ComposeCompletedHeader(state, head + kJournalHeaderImage);
}

// The block of `entry` as it is stored on disk (enciphered when the file asks for it).
const uint8_t* StoredImage(FileHandle* h, const CacheEntry* entry) {
  if (!RecordCipherOn(h->file->cipher) || !IsEncipheredBlockType(entry->block[kBlockType])) return entry->block.data();
  std::vector<uint8_t>& copy = FileState(h).journal.blockCopy;
  copy.assign(entry->block.begin(), entry->block.end());
  EncipherRecord(h->file->cipher, copy.data() + kCipherStart, copy.size() - kCipherStart);
  return copy.data();
}

// Puts entries for batch[first .. first + count) at `out`.
void ComposeEntries(FileHandle* h, const std::vector<CacheEntry*>& batch, size_t first, size_t count, uint8_t* out) {
  const int32_t blockSize = FileState(h).blockSize;
  for (size_t i = 0; i < count; ++i) {
    uint8_t* entry = JournalEntry(out - kJournalEntries, i, blockSize);
    const CacheEntry* block = batch[first + i];
    PutBE32(entry + kJournalEntryAddress, block->address);
    PutBE32(entry + kJournalEntryAddress + 4, 0);
    std::memcpy(entry + kJournalEntryBlock, StoredImage(h, block), static_cast<size_t>(blockSize));
  }
}

void WriteOrRaise(FileHandle* h, platform::FileDescriptor fd, uint64_t offset, const uint8_t* bytes, size_t length) {
  if (platform::WriteAt(fd, offset, bytes, length) != static_cast<int64_t>(length)) RaiseError(h, RMK_E_WRITE);
}

// Puts the batch in the journal. A batch of up to kJournalPieceBlocks blocks goes out in one write;
// a larger one in pieces of entries, then the head, so that memory stays bounded and a journal cut
// short anywhere fails its checksum.
void WriteJournal(FileHandle* h, const std::vector<CacheEntry*>& batch) {
  BlockJournal& journal = FileState(h).journal;
  const int32_t blockSize = FileState(h).blockSize;
  const size_t entryBytes = JournalSize(1, blockSize) - kJournalEntries;
  const size_t piece = std::min(batch.size(), kJournalPieceBlocks);
  const bool oneWrite = batch.size() == piece;
  journal.buffer.resize(JournalSize(piece, blockSize));
  uint8_t* head = journal.buffer.data();
  uint8_t* entries = head + kJournalEntries;
  Checksum64 sum;
  for (size_t first = 0; first < batch.size(); first += piece) {
    const size_t count = std::min(piece, batch.size() - first);
    ComposeEntries(h, batch, first, count, entries);
    sum.Add(entries, count * entryBytes);
    if (!oneWrite) WriteOrRaise(h, journal.fd, JournalSize(first, blockSize), entries, count * entryBytes);
  }
  ComposeHead(h, batch.size(), head);
  sum.Add(head, kJournalEntries);
  PutBE64(head + kJournalChecksum, sum.Finish());
  WriteOrRaise(h, journal.fd, 0, head, oneWrite ? journal.buffer.size() : static_cast<size_t>(kJournalEntries));
  journal.fileBytes = JournalSize(batch.size(), blockSize);
  journal.holdsBatch = true;
}

// Forgets the journal's batch: the magic goes (or, for a large journal, the whole content). A failure
// leaves a batch whose period is over, which is never applied.
void ForgetJournalBatch(BlockJournal& journal) {
  static constexpr uint8_t kNoMagic[sizeof kJournalMagic] = {};
  if (journal.fileBytes > kJournalKeptBytes) {
    if (platform::ResizeFile(journal.fd, 0)) journal.fileBytes = 0;
  } else {
    platform::WriteAt(journal.fd, kJournalMagicOffset, kNoMagic, sizeof kNoMagic);
  }
  journal.holdsBatch = false;
}

enum class JournalContent { Nothing, Unusable, WholeBatch };

// Whether a batch of `count` blocks can have written block `address`: one of the blocks the file has
// (below its header's end of file, in the current extent or an earlier one) or one of the `count` that
// the batch may have appended after them (in the current extent or a new one). A journal naming any
// other block is damaged: applying it would extend the file far beyond what it holds.
bool WithinReachOfBatch(const KeyedFileState& state, uint32_t address, uint64_t count) {
  const auto blockSize = static_cast<uint64_t>(state.blockSize);
  const uint64_t appended = count * blockSize;
  const uint32_t end = EndOfFile(state.header);
  if (address < static_cast<uint32_t>(kFirstBlockOffset)) return false;
  if (!IsBlockFormat(state.header)) return address + blockSize <= end + appended;
  const uint32_t extent = ExtentOfAddress(address, state.blockSize);
  const uint32_t endExtent = ExtentOfAddress(end, state.blockSize);
  if (extent > state.header[kHeaderExtentMode]) return false;
  const uint64_t blockEnd = AddressWithinExtent(address, extent) + blockSize;
  if (extent < endExtent) return blockEnd <= state.extentSize + blockSize;
  if (extent == endExtent) return blockEnd <= AddressWithinExtent(end, endExtent) + appended;
  return blockEnd <= kFirstBlockOffset + appended;
}

// Whether every entry is a block of this file that a batch can have written: within reach, and
// naming its own address (as every block the library writes does).
bool EntriesWithinReach(const KeyedFileState& state, const uint8_t* batch, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = JournalEntry(batch, i, state.blockSize);
    const uint32_t address = GetBE32(entry + kJournalEntryAddress);
    if (!WithinReachOfBatch(state, address, count) || BlockOwnAddress(entry + kJournalEntryBlock) != address) return false;
  }
  return true;
}

// Reads the journal into its buffer and says what it holds: nothing (no magic), something unusable (a
// torn write, another file's batch, or blocks that no batch of this file can have written), or a
// whole batch of this file.
JournalContent ReadWholeBatch(FileHandle* h) {
  KeyedFileState& state = FileState(h);
  BlockJournal& journal = state.journal;
  journal.buffer.assign(kJournalEntries, 0);
  const int64_t headBytes = platform::ReadAt(journal.fd, 0, journal.buffer.data(), kJournalEntries);
  const uint8_t* head = journal.buffer.data();
  if (headBytes < static_cast<int64_t>(sizeof kJournalMagic) ||
      std::memcmp(head + kJournalMagicOffset, kJournalMagic, sizeof kJournalMagic) != 0) {
    return JournalContent::Nothing;
  }
  const int64_t fileSize = platform::FileSize(journal.fd);
  journal.fileBytes = static_cast<uint64_t>(std::max<int64_t>(fileSize, 0));
  if (headBytes != kJournalEntries || fileSize < kJournalEntries) return JournalContent::Unusable;
  if (GetBE32(head + kJournalCreationTime) != CreationTime(state.header)) return JournalContent::Unusable;
  if (GetBE32(head + kJournalBlockSize) != static_cast<uint32_t>(state.blockSize)) return JournalContent::Unusable;
  const uint64_t count = GetBE32(head + kJournalBlockCount);
  const uint64_t entryBytes = kJournalEntryBlock + static_cast<uint64_t>(state.blockSize);
  if (count > (static_cast<uint64_t>(fileSize) - kJournalEntries) / entryBytes) return JournalContent::Unusable;
  const size_t size = JournalSize(static_cast<size_t>(count), state.blockSize);
  journal.buffer.resize(size);
  const auto rest = static_cast<int64_t>(size - kJournalEntries);
  if (platform::ReadAt(journal.fd, kJournalEntries, journal.buffer.data() + kJournalEntries, static_cast<size_t>(rest)) !=
      rest) {
    return JournalContent::Unusable;
  }
  uint8_t* read = journal.buffer.data();
  const bool whole =
      GetBE64(read + kJournalChecksum) == JournalChecksum(read, read + kJournalEntries, size - kJournalEntries);
  return whole && EntriesWithinReach(state, read, static_cast<uint32_t>(count)) ? JournalContent::WholeBatch
                                                                               : JournalContent::Unusable;
}

// The descriptor a journal's main-file blocks and header are written through: the file's own when the
// handle may write; otherwise one opened for the repair alone, so that a reader finishes a dead
// writer's batch when the file system lets it write (kNoFile when it does not).
class RepairDescriptor {
 public:
  explicit RepairDescriptor(FileHandle* h) : own_(!h->writable) {
    if (!own_) {
      fd_ = h->file->fd;
      return;
    }
    platform::OpenFailure failure;
    fd_ = platform::OpenFile(h->file->path, platform::FileAccess::ReadWrite, platform::FileSharing::DenyNone, &failure);
  }
  ~RepairDescriptor() {
    if (own_ && fd_ != platform::kNoFile) platform::CloseFile(fd_);
  }
  RepairDescriptor(const RepairDescriptor&) = delete;
  RepairDescriptor& operator=(const RepairDescriptor&) = delete;
  platform::FileDescriptor fd() const { return fd_; }
  bool OwnDescriptor() const { return own_; }

 private:
  bool own_;
  platform::FileDescriptor fd_ = platform::kNoFile;
};

// Where each entry of the batch goes, or false when an entry lies in an extent file that this handle
// cannot write (a reader finishes batches of the main file only).
using BlockPlaces = std::vector<std::pair<platform::FileDescriptor, uint64_t>>;

bool LocateEntries(FileHandle* h, const RepairDescriptor& repair, BlockPlaces* places) {
  const uint8_t* batch = FileState(h).journal.buffer.data();
  const uint32_t count = GetBE32(batch + kJournalBlockCount);
  places->clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = JournalEntry(batch, i, FileState(h).blockSize);
    const uint32_t address = GetBE32(entry + kJournalEntryAddress);
    platform::FileDescriptor fd;
    uint64_t position;
    LocateBlock(h, address, &fd, &position);
    if (fd == h->file->fd) {
      fd = repair.fd();
    } else if (repair.OwnDescriptor()) {
      return false;
    }
    places->emplace_back(fd, position);
  }
  return true;
}

}  // namespace

void WriteBlocksThroughJournal(FileHandle* h, const std::vector<CacheEntry*>& batch) {
  if (batch.empty()) return;
  for (const CacheEntry* entry : batch) {
    if (BlockOwnAddress(entry->block.data()) != entry->address) RaiseError(h, RMK_E_WRITE);
  }
  h->file->flags |= kFileHeaderDirty;
  WriteHeaderNow(h, false);
  if (OpenJournal(h, true)) WriteJournal(h, batch);
  const auto blockSize = static_cast<size_t>(FileState(h).blockSize);
  for (CacheEntry* entry : batch) {
    WriteOrRaise(h, entry->fd, entry->position, StoredImage(h, entry), blockSize);
    MarkClean(&FileState(h).cache, entry);
  }
}

void ClearJournal(FileHandle* h) {
  BlockJournal& journal = FileState(h).journal;
  if (journal.holdsBatch) ForgetJournalBatch(journal);
}

bool ApplyJournal(FileHandle* h) {
  KeyedFileState& state = FileState(h);
  BlockJournal& journal = state.journal;
  if (!journal.checkDue) return false;
  journal.checkDue = false;
  if (!OpenJournal(h, false)) return false;
  const JournalContent content = ReadWholeBatch(h);
  if (content != JournalContent::WholeBatch) {
    // A torn journal (its writer died before any block of the batch was written in place) or one of
    // another file: nothing to finish.
    if (content == JournalContent::Unusable) ForgetJournalBatch(journal);
    return false;
  }
  uint8_t* batch = journal.buffer.data();
  if (GetBE32(batch + kJournalUpdateCounter) != UpdateCounter(state.header)) {
    ForgetJournalBatch(journal);  // its period completed
    return false;
  }
  const RepairDescriptor repair(h);
  BlockPlaces places;
  if (repair.fd() == platform::kNoFile || !LocateEntries(h, repair, &places)) return false;  // left for a writer
  const auto blockSize = static_cast<size_t>(state.blockSize);
  for (size_t i = 0; i < places.size(); ++i) {
    const uint8_t* entry = JournalEntry(batch, i, state.blockSize);
    WriteOrRaise(h, places[i].first, places[i].second, entry + kJournalEntryBlock, blockSize);
  }
  if (batch[kJournalHasHeader] != 0) {
    const uint8_t* image = batch + kJournalHeaderImage;
    WriteOrRaise(h, repair.fd(), 0, image, kHeaderSize);
    std::memcpy(state.header, image, kHeaderSize);
  }
  ForgetJournalBatch(journal);
  return true;
}

bool JournalMayHoldBatch(FileHandle* h) {
  if (!OpenJournal(h, false)) return false;
  uint8_t magic[sizeof kJournalMagic];
  const BlockJournal& journal = FileState(h).journal;
  return platform::ReadAt(journal.fd, kJournalMagicOffset, magic, sizeof magic) == static_cast<int64_t>(sizeof magic) &&
         std::memcmp(magic, kJournalMagic, sizeof magic) == 0;
}

void CloseJournal(KeyedFileState& state) {
  if (state.journal.fd != platform::kNoFile) platform::CloseFile(state.journal.fd);
  state.journal.fd = platform::kNoFile;
}

}  // namespace qln::keyed
