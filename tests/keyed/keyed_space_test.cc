/*
 * Tests how a keyed file manages its space: storing, reading, updating and deleting records in
 * every compression form and in both block and slot formats, fill thresholds, allocating and
 * releasing blocks through space maps, extents, and damaged blocks. Each test first calls Create,
 * which builds an empty file image with BuildEmptyKeyedFile, lets a callback patch its bytes,
 * writes it to a new path and opens it. Every library call then runs through Run, which wraps it
 * in one header lock period and turns a raised error into its error number. Reopen closes and
 * reopens the same path, so the checks that follow it see the state the file kept.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"
#include "codec/zlib_loader.h"
#include "create/keyed_create.h"
#include "keyed/keyed_space.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "support/file_bytes.h"
#include "support/file_test.h"
#include "support/system.h"

namespace {

using namespace qln::keyed;
using qln::testing::PatchFileBytes;
using qln::testing::WriteFileBytes;
using qln::tools::Compression;
using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;

// Builds a design with one key of a single segment and a fixed creation time; the expected
// addresses below give 1024-byte blocks for code 0 and 2048-byte blocks for code 1.
KeyedFileDesign Design(int16_t maxRecordLength, uint8_t blockSizeCode = 0) {
  KeyedFileDesign design;
  design.blockSizeCode = blockSizeCode;
  design.maxRecordLength = maxRecordLength;
  design.creationTime = 4242;
  design.keys = {{{SegmentDesign{0, 0, 4}}}};
  return design;
}

std::string Pattern(size_t length, int seed) {
  std::string out(length, '\0');
  // Character i is 'a' + (7i + seed) mod 26, so seed 1 gives "bipw…". Because 7 and 26 share no
  // factor, every 26 characters cover all letters, and different seeds give different records of
  // the same length.
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
  return out;
}

std::string Random(size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(length, '\0');
  // Takes the low byte of each Mersenne Twister draw. This gives data the compressors cannot
  // shrink, and the same seed always gives the same bytes.
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

class KeyedSpaceTest : public qln::testing::FileTest {
 protected:
  void TearDown() override {
    // Only handles still in handles_ are closed here; Reopen removes the handles it has already
    // closed, so none is closed twice.
    for (FileHandle* h : handles_) RMK_close(h);
    FileTest::TearDown();
  }

  // Writes a new empty file of `design` (changed by `patch` first) and opens it.
  FileHandle* Create(const KeyedFileDesign& design,
                     const std::function<void(std::vector<uint8_t>&)>& patch = {}) {
    path_ = NewPath();
    std::vector<uint8_t> image;
    EXPECT_EQ(qln::tools::BuildEmptyKeyedFile(design, &image), "");
    // The patch runs on the image in memory before the bytes reach the disk, so the first open
    // already sees the changed header byte.
    if (patch) patch(image);
    WriteFileBytes(path_, std::string(image.begin(), image.end()));
    return OpenKept();
  }
  // Opens path_ and keeps the handle, which TearDown closes before the environment goes.
  FileHandle* OpenKept() {
    FileHandle* h = ExpectOpen(path_);
    handles_.push_back(h);
    return h;
  }
  FileHandle* Reopen(FileHandle* h) {
    // h must be a handle opened on the current path_, because the new handle is opened on path_
    // again.
    RMK_close(h);
    handles_.erase(std::find(handles_.begin(), handles_.end(), h));
    return OpenKept();
  }

  // Runs `body` inside one header period; returns 0 or the error number raised.
  static int32_t Run(FileHandle* h, const std::function<void()>& body) {
    // When body raises, UnlockHeader is not reached, and the result is the error number the handle
    // recorded. An ASSERT inside body only leaves the lambda, so its result has to be checked
    // separately.
    try {
      LockHeader(h);
      body();
      UnlockHeader(h, 1, 1);
      return 0;
    } catch (const qln::RaisedError&) {
      return RMK_geterrno(h);
    }
  }

  // Lays out the record buffer as the store path reads it. Byte 0 holds the external key's length
  // and the key follows from byte 1. A big-endian 16-bit data length sits at
  // ImageDataLengthOffset(x), with the data after it. Unused key bytes stay zero, and the extra
  // data.size() bytes leave room for data longer than the record buffer.
  static std::vector<uint8_t> Image(FileHandle* h, const std::string& data, const std::string& external = "") {
    const KeyedFileState& state = FileState(h);
    const int32_t x = state.externalKeyLength;
    std::vector<uint8_t> image(static_cast<size_t>(state.recordBufferSize) + data.size(), 0);
    image[0] = static_cast<uint8_t>(external.size());
    std::memcpy(image.data() + 1, external.data(), external.size());
    qln::PutBE16(image.data() + ImageDataLengthOffset(x), static_cast<uint16_t>(data.size()));
    std::memcpy(image.data() + ImageDataOffset(x), data.data(), data.size());
    return image;
  }
  static uint32_t Store(FileHandle* h, const std::string& data, const std::string& external = "") {
    uint32_t address = 0;
    // A continuation address of 0 means the record has no continuation pieces. On failure the test
    // fails and the address returned is 0.
    EXPECT_EQ(Run(h, [&] { address = StoreRecord(h, Image(h, data, external).data(), 0, true); }), 0);
    return address;
  }
  static uint32_t Update(FileHandle* h, uint32_t address, const std::string& data) {
    uint32_t moved = 0;
    // Returns the record's address after the update, which is the old address unless the record
    // had to move.
    EXPECT_EQ(Run(h, [&] { moved = UpdateRecord(h, address, Image(h, data).data(), 0); }), 0);
    return moved;
  }
  // The record at `address` as the read path returns it (external key area, then data).
  static std::string Read(FileHandle* h, uint32_t address) {
    std::vector<char> buffer(70000);
    // A negative return becomes the text "error N", so tests can compare failures as strings such
    // as "error 3". The 70000-byte buffer is more than any 16-bit data length can describe.
    const int32_t n = RMK_ExtReadDirect(h, buffer.data(), static_cast<int32_t>(buffer.size()), 0x10, 0, address);
    if (n < 0) return "error " + std::to_string(RMK_geterrno(h));
    return std::string(buffer.data(), static_cast<size_t>(n));
  }
  static std::vector<uint8_t> Block(FileHandle* h, uint32_t address) {
    std::vector<uint8_t> copy;
    // Copies the block's bytes out of the cache entry inside a header period, so the caller keeps
    // a snapshot that later operations do not change.
    EXPECT_EQ(Run(h, [&] { copy = FetchBlock(h, address, kFetchAnyType)->block; }), 0);
    return copy;
  }
  static std::vector<uint8_t> Header(FileHandle* h) {
    std::vector<uint8_t> copy;
    EXPECT_EQ(Run(h, [&] { copy.assign(FileState(h).header, FileState(h).header + kHeaderSize); }), 0);
    return copy;
  }
  uint8_t StateOf(FileHandle* h, uint32_t block) {
    const int32_t size = FileState(h).blockSize;
    // Finds the extent that holds the block, then the space map covering it, and returns the
    // block's state byte from that map.
    return Block(h, SpaceMapOf(block, size, ExtentOfAddress(block, size)))[SpaceMapStateIndex(block, size, ExtentOfAddress(block, size))];
  }

  // Handles that TearDown still has to close; Reopen removes the handles it has already closed.
  std::vector<FileHandle*> handles_;
};

TEST_F(KeyedSpaceTest, KeyedSpaceRecordsRoundTripInEveryStorageForm) {
  // The zlib case is skipped when no compressor is loaded.
  const bool haveZlib = qln::ProcessZlib().compress != nullptr;
  struct Case {
    Compression compression;
    bool blockFormat;
  } cases[] = {{Compression::kNone, true}, {Compression::kRunLength, true}, {Compression::kZlib, true},
               {Compression::kNone, false}};
  const std::vector<std::string> records = {Pattern(50, 1), std::string(200, '\0'), std::string(150, 'Z'),
                                            Random(120, 7), "", Pattern(200, 3)};
  for (const Case& c : cases) {
    if (c.compression == Compression::kZlib && !haveZlib) continue;
    // The trace value is compression * 10 + blockFormat, so each case prints a distinct number.
    SCOPED_TRACE(static_cast<int>(c.compression) * 10 + c.blockFormat);
    KeyedFileDesign design = Design(200, 1);
    design.externalKeyLength = 3;
    design.compression = c.compression;
    design.blockFormat = c.blockFormat;
    FileHandle* h = Create(design);
    std::vector<uint32_t> addresses;
    // The external key lengths cycle 0, 1, 2, 3, which is the design's full length of 3.
    for (size_t i = 0; i < records.size(); ++i) addresses.push_back(Store(h, records[i], std::string(i % 4, 'k')));
    // In block format an address is the block address plus a slot number, so the first record sits
    // in slot 1 of the first data block. In slot format an address is a byte position, so the
    // first record sits at the block's start.
    const uint32_t firstRecord = c.blockFormat ? 512 + 2048 + 1 : 512 + 2048;
    EXPECT_EQ(addresses[0], firstRecord);
    h = Reopen(h);
    EXPECT_EQ(RecordCount(Header(h).data()), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      std::string external(i % 4, 'k');
      // The read path returns the key area padded with zeros to its full length, e.g. record 1
      // reads back as "k\0\0" followed by its data.
      external.resize(3, '\0');
      EXPECT_EQ(Read(h, addresses[i]), external + records[i]) << i;
    }
  }
  // The run-length form keeps incompressible data raw behind the 241 marker.
  KeyedFileDesign design = Design(200);
  design.compression = Compression::kRunLength;
  FileHandle* h = Create(design);
  const uint32_t address = Store(h, "abcde");
  const std::vector<uint8_t> block = Block(h, RecordBlock(address));
  const uint8_t* piece = block.data() + kSlotBase + SlotPieceOffset(block.data(), 1);
  // The stored length is 6 for the 5 raw bytes plus the one marker byte that comes before them.
  EXPECT_EQ(qln::GetBE16(piece + 1), 6);
  EXPECT_EQ(piece[3], kRunLengthRawMarker);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece + 4), 5), "abcde");
}

TEST_F(KeyedSpaceTest, KeyedSpaceFillThresholdMarksBlocksFullAndDeletionsGiveRoomBack) {
  KeyedFileDesign design = Design(300);
  design.fillPercent = 50;  // T = 1018 * 50 / 100 = 509
  FileHandle* h = Create(design);
  ASSERT_EQ(FileState(h).fillThreshold, 509);
  const uint32_t first = 512 + 1024;
  std::vector<uint32_t> addresses;
  for (int i = 0; i < 3; ++i) addresses.push_back(Store(h, Pattern(200, i)));  // 205 + 2 bytes each
  for (uint32_t a : addresses) EXPECT_EQ(RecordBlock(a), first);
  EXPECT_EQ(StateOf(h, first), kStateDataFull);  // 1016 - 3 * 205 - 6 = 395 < 509
  const uint32_t next = Store(h, "x");
  EXPECT_EQ(RecordBlock(next), first + 1024) << "a full block is not used although 395 bytes would fit";
  EXPECT_EQ(StateOf(h, first + 1024), kStateDataWithRoom);

  FileState(h).dataBlockHint = 0;  // the space-map scan alone decides from here on
  EXPECT_EQ(Run(h, [&] { DeleteRecord(h, addresses[1]); }), 0);
  EXPECT_EQ(StateOf(h, first), kStateDataWithRoom);  // 600 free bytes now
  EXPECT_EQ(Read(h, addresses[0]), Pattern(200, 0));
  EXPECT_EQ(Read(h, addresses[2]), Pattern(200, 2));
  // The deleted record was in slot 2, so the new record reuses that slot and gets the address
  // first + 2.
  EXPECT_EQ(Store(h, Pattern(10, 9)), first + 2) << "the emptied slot is taken again";
}

TEST_F(KeyedSpaceTest, KeyedSpaceDeletingTheOnlyRecordReleasesItsBlock) {
  FileHandle* h = Create(Design(100));
  const uint32_t a = Store(h, "alpha");
  const uint32_t b = Store(h, Pattern(100, 1));
  ASSERT_EQ(RecordBlock(a), RecordBlock(b));
  EXPECT_EQ(Run(h, [&] { DeleteRecord(h, b); }), 0);
  EXPECT_EQ(SlotCount(Block(h, RecordBlock(a)).data()), 1) << "the trailing empty slot is dropped";
  EXPECT_EQ(Run(h, [&] { DeleteRecord(h, a); }), 0);
  const std::vector<uint8_t> released = Block(h, RecordBlock(a));
  EXPECT_EQ(BlockType(released.data()), kBlockFree);
  EXPECT_EQ(BlockOwnAddress(released.data()), RecordBlock(a));
  EXPECT_EQ(StateOf(h, RecordBlock(a)), kStateFree);
  // Releasing the block also clears the data block hint, so the next store does not aim at the
  // freed block.
  EXPECT_EQ(FileState(h).dataBlockHint, 0u);
  h = Reopen(h);
  EXPECT_EQ(RecordCount(Header(h).data()), 0u);
  EXPECT_EQ(Read(h, a), "error 3") << "a released block holds no record";
}

TEST_F(KeyedSpaceTest, KeyedSpaceUpdatesResizeInPlaceOrMove) {
  struct Case {
    const char* name;
    size_t newLength;
    bool moves;
  } cases[] = {{"same size", 100, false}, {"grow", 160, false}, {"shrink", 20, false}, {"move", 600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileHandle* h = Create(Design(700));
    const uint32_t a = Store(h, Pattern(100, 1));
    const uint32_t b = Store(h, Pattern(100, 2));
    const uint32_t d = Store(h, Pattern(100, 3));
    const uint32_t filler = Store(h, Pattern(500, 4));  // 1016 - 4 * 2 - 3 * 103 - 503 = 196 free
    const std::string replacement = Pattern(c.newLength, 9);
    // The block has 196 bytes free. Growing from 100 to 160 bytes needs 60 more, so the record
    // stays in place. A 600-byte record needs 603 bytes, but freeing the old record only brings
    // the room to 299, so it moves.
    const uint32_t updated = Update(h, b, replacement);
    EXPECT_EQ(updated != b, c.moves);
    h = Reopen(h);
    EXPECT_EQ(Read(h, updated), replacement);
    EXPECT_EQ(Read(h, a), Pattern(100, 1));
    EXPECT_EQ(Read(h, d), Pattern(100, 3));
    EXPECT_EQ(Read(h, filler), Pattern(500, 4));
    if (c.moves) {
      EXPECT_EQ(Read(h, b), "error 3");
    }
    EXPECT_EQ(RecordCount(Header(h).data()), 4u);
  }
}

TEST_F(KeyedSpaceTest, KeyedSpaceLongRecordsKeepContinuationPieces) {
  for (Compression compression : {Compression::kNone, Compression::kRunLength}) {
    KeyedFileDesign design = Design(100);
    design.longRecords = true;
    design.compression = compression;
    design.externalKeyLength = 2;
    FileHandle* h = Create(design);
    const std::string data = Pattern(250, 5);
    uint32_t address = 0;
    ASSERT_EQ(Run(h, [&] {
                // The maximum record length is 100, so the head holds the first 100 bytes.
                // WriteContinuation stores the other 150 bytes first and returns the first
                // continuation address, which StoreRecord then links to the head.
                std::vector<uint8_t> image = Image(h, data.substr(0, 100), "ek");
                const uint32_t rest =
                    WriteContinuation(h, image.data(), reinterpret_cast<const uint8_t*>(data.data()) + 100, 150, 0, 0);
                address = StoreRecord(h, image.data(), rest, true);
              }),
              0);
    h = Reopen(h);
    EXPECT_EQ(Read(h, address), "ek" + data);
    // The pieces: 100 bytes, then 100 and 50 in continuation pieces marked with bit 7.
    std::vector<int32_t> lengths;
    uint32_t piece = address;
    // Follows the chain of pieces. The 16-bit field at offset 3 holds the follow flag and the data
    // length, and the next piece's address is the 32-bit value right after that data. The guard
    // stops the walk after 5 steps if the chain loops.
    for (int guard = 0; piece != 0 && guard < 5; ++guard) {
      const std::vector<uint8_t> block = Block(h, RecordBlock(piece));
      const uint8_t* at = block.data() + kSlotBase + SlotPieceOffset(block.data(), RecordSlot(piece));
      EXPECT_EQ((at[0] & kContinuationPieceMark) != 0, !lengths.empty());
      // ReadRecordAt is given the negated piece address and loads that single piece into the
      // record buffer, and the piece's length is read from there.
      ASSERT_EQ(Run(h, [&] { ASSERT_EQ(ReadRecordAt(h, -static_cast<int32_t>(piece)), 0); }), 0);
      lengths.push_back(ImageDataLength(h->recordBuffer.data(), 2));
      piece = (qln::GetBE16(at + 3) & kContinuationFollows) ? qln::GetBE32(at + 5 + (qln::GetBE16(at + 3) & kDataLengthMask)) : 0;
    }
    EXPECT_EQ(lengths, (std::vector<int32_t>{100, 100, 50}));

    // Overwriting 30 bytes from continuation offset 180 changes the last piece and grows it.
    uint32_t firstContinuation = 0;
    ASSERT_EQ(Run(h, [&] {
                ASSERT_EQ(ReadRecordAt(h, -static_cast<int32_t>(address)), 0);
                firstContinuation = FileState(h).continuationAddress;
                const std::string patch(30, '#');
                // The continuation data holds only 150 bytes, so writing at offset 180 leaves
                // bytes 150 to 179 as zeros and grows the record from 250 to 310 data bytes. The
                // chain still starts at the same address.
                EXPECT_EQ(WriteContinuation(h, h->recordBuffer.data(), reinterpret_cast<const uint8_t*>(patch.data()), 30,
                                            180, firstContinuation),
                          firstContinuation);
              }),
              0);
    EXPECT_EQ(Read(h, address), "ek" + data + std::string(30, '\0') + std::string(30, '#'));

    ASSERT_EQ(Run(h, [&] { DeleteRecord(h, address); }), 0);
    EXPECT_EQ(StateOf(h, RecordBlock(address)), kStateFree) << "every piece went, so did the block";
    EXPECT_EQ(RecordCount(Header(h).data()), 0u);
  }
}

TEST_F(KeyedSpaceTest, KeyedSpaceSlotFormatReusesDeletedSlotsAndCutsGapsIntoThem) {
  KeyedFileDesign design = Design(20);
  design.blockFormat = false;
  FileHandle* h = Create(design);
  const uint32_t s = static_cast<uint32_t>(FileState(h).recordBufferSize);
  // The test expects a 23-byte record buffer for a maximum record length of 20 with no external
  // key. In slot format each slot is one buffer long, so slot addresses are 23 bytes apart.
  ASSERT_EQ(s, 23u);
  const uint32_t first = 512 + 1024;
  const uint32_t a = Store(h, "first");
  const uint32_t b = Store(h, "second");
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, first + s);
  EXPECT_EQ(Update(h, b, "SECOND!"), b);
  EXPECT_EQ(Run(h, [&] { DeleteRecord(h, a); }), 0);
  EXPECT_EQ(qln::GetBE32(Header(h).data() + kHeaderDeletedSlotChain), a);
  // The deleted slot at the head of the chain is the first one reused.
  EXPECT_EQ(Store(h, "third"), a);
  h = Reopen(h);
  EXPECT_EQ(Read(h, a), "third");
  EXPECT_EQ(Read(h, b), "SECOND!");

  // The first free block (512) is taken from the chain; the next block grows the file to the next
  // 512-byte boundary, and the gap before it becomes deleted slots.
  uint32_t blocks[2] = {};
  ASSERT_EQ(Run(h, [&] {
              blocks[0] = AllocateBlock(h, kBlockIndex)->address;
              blocks[1] = AllocateBlock(h, kBlockIndex)->address;
            }),
            0);
  const uint32_t end = first + 2 * s;
  EXPECT_EQ(blocks[0], 512u);
  EXPECT_EQ(blocks[1], 2048u);
  // The records end at 1536 + 46 = 1582. Growing to 2048 leaves a gap of 466 bytes, which holds 20
  // whole slots (460 bytes). They are cut at 1582, 1605 and so on up to 1582 + 19 * 23 = 2019, and
  // the last one cut heads the chain.
  const uint32_t lastCut = end + ((2048 - end) / s - 1) * s;
  const std::vector<uint8_t> header = Header(h);
  EXPECT_EQ(EndOfFile(header.data()), 2048u + 1024u);
  EXPECT_EQ(qln::GetBE32(header.data() + kHeaderDeletedSlotChain), lastCut);
  EXPECT_EQ(Store(h, "cut"), lastCut);
  // Stores then take slots downward from the head: 2019 first, then 1996.
  EXPECT_EQ(Store(h, "cut2"), lastCut - s);
  EXPECT_EQ(Read(h, lastCut), "cut");

  // The next head no longer carries the deleted mark.
  ASSERT_TRUE(PatchFileBytes(path_, lastCut - 2 * s, std::string(1, '\0')));
  EXPECT_EQ(Run(h, [&] { StoreRecord(h, Image(h, "x").data(), 0, true); }), RMK_E_DELETED_CHAIN);
}

TEST_F(KeyedSpaceTest, KeyedSpaceAllocationOpensANewGroupAndReleaseLowersTheFreeHint) {
  FileHandle* h = Create(Design(100));
  const uint32_t g = 1018, size = 1024;
  std::vector<uint32_t> blocks;
  ASSERT_EQ(Run(h, [&] {
              for (uint32_t i = 0; i < g; ++i) blocks.push_back(AllocateBlock(h, kBlockIndex)->address);
            }),
            0);
  const uint32_t secondMap = 512 + g * size;
  // The first group's space map takes one of its 1018 blocks, leaving 1017 to hand out. The 1018th
  // allocation opens a second group, whose first block is its own map, so it gets the block right
  // after that map.
  EXPECT_EQ(blocks[g - 2], secondMap - size);
  EXPECT_EQ(blocks[g - 1], secondMap + size);
  h = Reopen(h);
  const std::vector<uint8_t> map = Block(h, secondMap);
  EXPECT_EQ(BlockType(map.data()), kBlockSpaceMap);
  // The new map records its own state first and the index block that caused it second.
  EXPECT_EQ(map[kSpaceMapStates], kBlockSpaceMap);
  EXPECT_EQ(map[kSpaceMapStates + 1], kBlockIndex);
  EXPECT_EQ(qln::GetBE32(Header(h).data() + kHeaderFreeHint), secondMap);
  EXPECT_EQ(EndOfFile(Header(h).data()), secondMap + 2 * size);

  ASSERT_EQ(Run(h, [&] { ReleaseBlock(h, FetchBlock(h, blocks[5], kBlockIndex)); }), 0);
  // Releasing a block in the first group moves the free hint back to 512, so the next allocation
  // looks there first and takes blocks[5] again.
  EXPECT_EQ(qln::GetBE32(Header(h).data() + kHeaderFreeHint), 512u);
  EXPECT_EQ(StateOf(h, blocks[5]), kStateFree);
  uint32_t again = 0;
  ASSERT_EQ(Run(h, [&] { again = AllocateBlock(h, kBlockData)->address; }), 0);
  EXPECT_EQ(again, blocks[5]);
  EXPECT_EQ(StateOf(h, again), kStateDataWithRoom);
}

TEST_F(KeyedSpaceTest, KeyedSpaceFullExtentsMoveOnUntilTheAddressRunsOut) {
  struct Case {
    uint8_t modeBefore;
    uint8_t modeAfter;
  } cases[] = {{kExtentModeSingle, kExtentModeLarge}, {1, 3}};
  const uint32_t g = 1018, size = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modeBefore);
    FileHandle* h = Create(Design(100), [&](std::vector<uint8_t>& image) { image[kHeaderExtentMode] = c.modeBefore; });
    // Each extent then holds one group, so filling it forces the next allocation into a new
    // extent.
    FileState(h).extentSize = 512 + g * size;  // one group per extent
    uint32_t allocated = 0, last = 0;
    const int32_t error = Run(h, [&] {
      for (;;) {
        // This loop ends only when AllocateBlock raises, and Run returns that error number.
        last = AllocateBlock(h, kBlockIndex)->address;
        ++allocated;
      }
    });
    // 256 * e must stay below the block size: extents 0..3, one group of 1017 blocks each.
    EXPECT_EQ(error, RMK_E_FILE_FULL);
    // Each of the four extents contributes the 1017 blocks its group leaves free, and the last
    // block comes from extent 3, whose addresses begin 3 * 256 past 512.
    EXPECT_EQ(allocated, 4 * (g - 1));
    EXPECT_EQ(last, 512 + 3 * 256 + (g - 1) * size);
    const std::vector<uint8_t> header = Header(h);
    EXPECT_EQ(header[kHeaderExtentMode], c.modeAfter);
    // Drops the cached blocks, so the reads that follow come from the files themselves.
    ForgetAllBlocks(&FileState(h).cache);
    EXPECT_EQ(BlockOwnAddress(Block(h, last).data()), last);
    EXPECT_EQ(BlockType(Block(h, 512 + 2 * 256).data()), kBlockSpaceMap);
    if (c.modeBefore == 1) {
      for (int e = 1; e <= 3; ++e) {
        qln::platform::OpenFailure failure;
        // In this mode each extent past the first is a separate file named path_ followed by
        // ".001", ".002" and so on. Each file starts with a tag and is exactly one extent long.
        auto fd = qln::platform::OpenFile(path_ + ".00" + std::to_string(e), qln::platform::FileAccess::ReadOnly,
                                          qln::platform::FileSharing::DenyNone, &failure);
        ASSERT_NE(fd, qln::platform::kNoFile);
        char tag[4];
        EXPECT_EQ(qln::platform::ReadAt(fd, kExtentTag, tag, 4), 4);
        EXPECT_EQ(std::string(tag, 4), "seg]");
        EXPECT_EQ(qln::platform::FileSize(fd), 512 + g * static_cast<int64_t>(size));
        qln::platform::CloseFile(fd);
      }
    }
  }
}

// An extent file is a companion of the main file: readable by no more people than the main file.
TEST_F(KeyedSpaceTest, KeyedSpaceExtentFilesTakeThePermissionsOfTheMainFile) {
  QLN_SKIP_ON_WINDOWS("a file's access there is its ACL, not permission bits an extent file could copy");
  // The usual mask, under which a file made without regard to its model would come out 0644.
  const int saved = qln::testing::SetFileCreationMask(022);
  const uint32_t g = 1018, size = 1024;
  for (const int mode : {0600, 0640}) {
    SCOPED_TRACE(mode);
    FileHandle* h = Create(Design(100), [&](std::vector<uint8_t>& image) { image[kHeaderExtentMode] = 1; });
    ASSERT_TRUE(qln::testing::SetFilePermissions(path_, mode));
    FileState(h).extentSize = 512 + g * size;  // one group per extent
    EXPECT_EQ(Run(h, [&] {
                // Keeps allocating until an address falls outside extent 0; that allocation
                // creates the ".001" file.
                while (ExtentOfAddress(AllocateBlock(h, kBlockIndex)->address, static_cast<int32_t>(size)) == 0) {
                }
              }),
              0);
    EXPECT_EQ(qln::testing::FilePermissions(path_ + ".001"), mode);
  }
  // The mask is restored only when every ASSERT above has passed.
  qln::testing::SetFileCreationMask(saved);
}

TEST_F(KeyedSpaceTest, KeyedSpaceDamagedBlocksGiveErrorsInsteadOfStrayAccess) {
  struct Case {
    const char* name;
    int32_t slot;
    std::function<void(uint8_t* block)> damage;
    int32_t error;
  } cases[] = {
      {"slot 0", 0, nullptr, RMK_E_BAD_ADDRESS},
      {"slot past the count", 7, nullptr, RMK_E_OFFSET},
      {"offset past the block", 1, [](uint8_t* b) { qln::PutBE16(b + SlotDirectoryOffset(1), 1020); }, RMK_E_OFFSET},
      {"free bytes past the block", 1, [](uint8_t* b) { qln::PutBE16(b + kSlotFreeBytes, 1015); }, RMK_E_OFFSET},
      {"piece longer than its block", 1,
       [](uint8_t* b) { qln::PutBE16(b + kSlotBase + SlotPieceOffset(b, 1) + 1, 0x7FFF); }, RMK_E_OFFSET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each kind of damage is tried with both a delete and an update, and both paths must report
    // the same error.
    for (bool remove : {false, true}) {
      FileHandle* h = Create(Design(100));
      const uint32_t a = Store(h, Pattern(40, 1));
      Store(h, Pattern(40, 2));
      if (c.damage) {
        ASSERT_EQ(Run(h, [&] {
                    qln::CacheEntry* entry = FetchBlock(h, RecordBlock(a), kBlockData);
                    c.damage(entry->block.data());
                    // Marks the cache entry dirty, so the damaged bytes count as a change to the
                    // block.
                    qln::MarkDirty(&FileState(h).cache, entry);
                  }),
                  0);
      }
      // This is a block-format address, so adding the slot number to the block address names that
      // slot; slot 0 is never a record.
      const uint32_t target = RecordBlock(a) + static_cast<uint32_t>(c.slot);
      EXPECT_EQ(Run(h, [&] {
                  if (remove) DeleteRecord(h, target);
                  else UpdateRecord(h, target, Image(h, "y").data(), 0);
                }),
                c.error);
    }
  }
}

}  // namespace
