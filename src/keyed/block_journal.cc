#include <cstring>
#include <string>

#include "api/errors.h"
#include "codec/checksum64.h"
#include "keyed/keyed_file.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

// A journal grown past this size by a large batch is cut back when cleared; a smaller one keeps its
// space and only loses its magic, so the next batch overwrites blocks the file system already has.
constexpr size_t kJournalKeptBytes = 1 << 20;

std::string JournalPath(const FileHandle* h) { return std::string(h->file->path) + kJournalSuffix; }

bool OpenJournal(FileHandle* h, bool create) {
  BlockJournal& journal = FileState(h).journal;
  if (journal.fd != platform::kNoFile) return true;
  if (create && journal.unavailable) return false;
  journal.fd = platform::OpenCompanionFile(JournalPath(h), h->file->fd, create);
  if (journal.fd == platform::kNoFile && create) journal.unavailable = true;
  return journal.fd != platform::kNoFile;
}

uint64_t JournalChecksum(std::vector<uint8_t>& journal) {
  uint8_t* field = journal.data() + kJournalChecksum;
  const uint64_t stored = GetBE64(field);
  PutBE64(field, 0);
  const uint64_t computed = Checksum64(journal.data(), journal.size());
  PutBE64(field, stored);
  return computed;
}

void ComposeJournal(FileHandle* h, const std::vector<CacheEntry*>& batch, bool completesPeriod) {
  KeyedFileState& state = FileState(h);
  BlockJournal& journal = state.journal;
  const int32_t blockSize = state.blockSize;
  journal.buffer.resize(JournalSize(batch.size(), blockSize));
  uint8_t* out = journal.buffer.data();
  std::memset(out, 0, kJournalEntries);
  std::memcpy(out + kJournalMagicOffset, kJournalMagic, sizeof kJournalMagic);
  PutBE32(out + kJournalUpdateCounter, UpdateCounter(state.header));
  PutBE32(out + kJournalCreationTime, CreationTime(state.header));
  PutBE32(out + kJournalBlockSize, static_cast<uint32_t>(blockSize));
  PutBE32(out + kJournalBlockCount, static_cast<uint32_t>(batch.size()));
  out[kJournalHasHeader] = completesPeriod ? 1 : 0;
  if (completesPeriod) ComposeCompletedHeader(state, out + kJournalHeaderImage);
  const bool cipherOn = RecordCipherOn(h->file->cipher);
  for (size_t i = 0; i < batch.size(); ++i) {
    uint8_t* entry = JournalEntry(out, i, blockSize);
    PutBE32(entry + kJournalEntryAddress, batch[i]->address);
    PutBE32(entry + kJournalEntryAddress + 4, 0);
    uint8_t* block = entry + kJournalEntryBlock;
    std::memcpy(block, batch[i]->block.data(), static_cast<size_t>(blockSize));
    if (cipherOn && IsEncipheredBlockType(block[kBlockType])) {
      EncipherRecord(h->file->cipher, block + kCipherStart, static_cast<size_t>(blockSize - kCipherStart));
    }
  }
  PutBE64(out + kJournalChecksum, JournalChecksum(journal.buffer));
}

// Forgets the journal's batch: the magic goes (or, for a large journal, the whole content). A failure
// leaves a batch whose period is over, which is never applied.
void ForgetJournalBatch(BlockJournal& journal) {
  static constexpr uint8_t kNoMagic[sizeof kJournalMagic] = {};
  if (journal.buffer.size() > kJournalKeptBytes || platform::FileSize(journal.fd) > static_cast<int64_t>(kJournalKeptBytes)) {
    platform::ResizeFile(journal.fd, 0);
  } else {
    platform::WriteAt(journal.fd, kJournalMagicOffset, kNoMagic, sizeof kNoMagic);
  }
  journal.holdsBatch = false;
}

enum class JournalContent { Nothing, Unusable, WholeBatch };

// Reads the journal into its buffer and says what it holds: nothing (no magic), something unusable (a
// torn write or another file's batch), or a whole batch of this file.
JournalContent ReadWholeBatch(FileHandle* h) {
  KeyedFileState& state = FileState(h);
  BlockJournal& journal = state.journal;
  const int64_t fileSize = platform::FileSize(journal.fd);
  journal.buffer.assign(kJournalEntries, 0);
  const int64_t headBytes = platform::ReadAt(journal.fd, 0, journal.buffer.data(), kJournalEntries);
  const uint8_t* head = journal.buffer.data();
  if (headBytes < static_cast<int64_t>(sizeof kJournalMagic) ||
      std::memcmp(head + kJournalMagicOffset, kJournalMagic, sizeof kJournalMagic) != 0) {
    return JournalContent::Nothing;
  }
  if (headBytes != kJournalEntries) return JournalContent::Unusable;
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
  return GetBE64(journal.buffer.data() + kJournalChecksum) == JournalChecksum(journal.buffer)
             ? JournalContent::WholeBatch
             : JournalContent::Unusable;
}

}  // namespace

void WriteBlocksThroughJournal(FileHandle* h, const std::vector<CacheEntry*>& batch, bool completesPeriod) {
  if (batch.empty()) return;
  KeyedFileState& state = FileState(h);
  BlockJournal& journal = state.journal;
  for (const CacheEntry* entry : batch) {
    if (BlockOwnAddress(entry->block.data()) != entry->address) RaiseError(h, RMK_E_WRITE);
  }
  h->file->flags |= kFileHeaderDirty;
  WriteHeaderNow(h, false);
  ComposeJournal(h, batch, completesPeriod);
  if (OpenJournal(h, true)) {
    const auto size = static_cast<int64_t>(journal.buffer.size());
    if (platform::WriteAt(journal.fd, 0, journal.buffer.data(), journal.buffer.size()) != size) {
      RaiseError(h, RMK_E_WRITE);
    }
    journal.holdsBatch = true;
  }
  const auto blockSize = static_cast<size_t>(state.blockSize);
  for (size_t i = 0; i < batch.size(); ++i) {
    CacheEntry* entry = batch[i];
    const uint8_t* image = JournalEntry(journal.buffer.data(), i, state.blockSize) + kJournalEntryBlock;
    if (platform::WriteAt(entry->fd, entry->position, image, blockSize) != static_cast<int64_t>(blockSize)) {
      RaiseError(h, RMK_E_WRITE);
    }
    entry->dirty = false;
  }
}

void ClearJournal(FileHandle* h) {
  BlockJournal& journal = FileState(h).journal;
  if (journal.holdsBatch) ForgetJournalBatch(journal);
}

bool ApplyJournal(FileHandle* h) {
  KeyedFileState& state = FileState(h);
  BlockJournal& journal = state.journal;
  if (!journal.checkDue || !h->writable) return false;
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
  const uint32_t count = GetBE32(batch + kJournalBlockCount);
  const auto blockSize = static_cast<size_t>(state.blockSize);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = JournalEntry(batch, i, state.blockSize);
    const uint32_t address = GetBE32(entry + kJournalEntryAddress);
    if (BlockOwnAddress(entry + kJournalEntryBlock) != address) RaiseError(h, RMK_E_WRITE);
    platform::FileDescriptor fd;
    uint64_t position;
    LocateBlock(h, address, &fd, &position);
    if (platform::WriteAt(fd, position, entry + kJournalEntryBlock, blockSize) != static_cast<int64_t>(blockSize)) {
      RaiseError(h, RMK_E_WRITE);
    }
  }
  if (batch[kJournalHasHeader] != 0) {
    const uint8_t* image = batch + kJournalHeaderImage;
    if (platform::WriteAt(h->file->fd, 0, image, kHeaderSize) != kHeaderSize) RaiseError(h, RMK_E_WRITE);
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
