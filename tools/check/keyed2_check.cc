// The second-format verifier: header and group maps; the slotted blocks and chains are in
// keyed2_check_blocks.cc.
#include "check/keyed2_check.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "check/keyed2_check_context.h"
#include "keyed2/keyed2_format.h"

namespace qln::tools {

namespace check2 {

using namespace qln::keyed2;

// The offset is computed in 64 bits so that large block numbers do not wrap. A short or failed
// read returns an empty vector, which callers test with empty().
std::vector<uint8_t> Context::Read(uint32_t physical) const {
  std::vector<uint8_t> block(static_cast<size_t>(blockSize));
  const uint64_t at = static_cast<uint64_t>(physical) * static_cast<uint64_t>(blockSize);
  if (platform::ReadAt(fd, at, block.data(), block.size()) != static_cast<int64_t>(block.size())) block.clear();
  return block;
}

namespace {

bool AllZero(const uint8_t* bytes, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool KnownState(uint8_t state) {
  return state == kStateFree || IsDataState(state) || state == kBlockDictionary || state == kBlockKeyDefinition ||
         state == kBlockIndex;
}

// The fixed header and the tail; false when the file cannot be looked at further.
bool CheckHeader(Context& c) {
  // The magic, the block size code and the group count stop the check, because the block size and
  // the group loops are derived from them. Every later rule only adds a message.
  const uint8_t* h = c.header.data();
  if (std::memcmp(h, kMagic, kMagicLength) != 0) {
    c.Add("header: not a file of the second keyed format");
    return false;
  }
  const int32_t code = BlockSizeCode(h);
  if (code < kMinBlockSizeCode || code > kMaxBlockSizeCode) {
    c.Add("header: block size code " + std::to_string(code) + " is not 3 to 63");
    return false;
  }
  // Set before the group check, since MaxGroups depends on the block size.
  c.blockSize = BlockSize(h);
  const int32_t groups = GroupCount(h);
  if (groups < 1 || groups > MaxGroups(c.blockSize)) {
    c.Add("header: " + std::to_string(groups) + " groups");
    return false;
  }
  c.highest = HighestBlock(h);
  const int32_t keys = KeyCount(h);
  if (keys < 1) c.Add("header: no keys");
  if (!AllZero(h + kHeaderZero24, 4) || !AllZero(h + kHeaderZero32, 4) || !AllZero(h + kTailZero, 6)) {
    c.Add("header: reserved bytes are not zero");
  }
  if (!AllZero(h + kFixedHeaderSize, TailStart(keys) - kFixedHeaderSize)) {
    c.Add("header: bytes between the fixed header and the roots are not zero");
  }
  if (h[kHeaderOptionC] & kOptionCReservedBits) c.Add("header: option byte C has reserved bits set");
  if (KeyBufferSize(h) > 255) c.Add("header: key buffers would pass 255 bytes");
  const uint32_t largest = LargestBlockNumber(c.blockSize, IsLargeFile(h));
  // The highest block must reach at least group 0's second map copy and stay within the largest
  // number this block size and file size allow.
  if (c.highest < MapCopyBlock(0, 1, c.blockSize) || c.highest > largest) {
    c.Add("header: highest block " + std::to_string(c.highest) + " is outside the file's range");
  }
  for (int32_t g = 0; g < groups; ++g) {
    if (h[kTailGroupBytes + g] & kGroupMapChanged) c.Add("group " + std::to_string(g) + ": changed-map bit on disk");
  }
  return true;
}

// One group's current map: its own entries, and every other entry's state and physical block.
void CheckGroup(Context& c, uint32_t g, std::set<uint32_t>* physicalNamed) {
  // Reads the map copy that the group byte marks current. Entries 0 and 1 describe the two map
  // copies at their fixed places. From kFirstUsableEntry on, each entry is checked, and in-use
  // entries are recorded in c.live by logical number. physicalNamed is shared by all groups, so a
  // physical block named twice anywhere is reported.
  const uint8_t groupByte = c.header[kTailGroupBytes + g];
  const uint32_t mapNumber = MapCopyBlock(g, CurrentCopy(groupByte), c.blockSize);
  const std::vector<uint8_t> map = c.Read(mapNumber);
  const std::string where = "group " + std::to_string(g) + " map";
  if (map.empty() || BlockType(map.data()) != kBlockMap || BlockNumber(map.data()) != mapNumber) {
    c.Add(where + ": the current copy is not a map block of its own number", mapNumber);
    return;
  }
  for (int32_t copy = 0; copy < 2; ++copy) {
    const uint8_t* entry = MapEntry(map.data(), copy);
    if (EntryState(entry) != kBlockMap || EntryPhysical(entry, 0) != MapCopyBlock(g, copy, c.blockSize)) {
      c.Add(where + ": entry of a map copy is wrong", mapNumber, copy);
    }
  }
  const uint32_t largest = LargestBlockNumber(c.blockSize, IsLargeFile(c.header.data()));
  bool free = false;
  uint8_t greatestClass = 0;
  for (int32_t e = kFirstUsableEntry; e < EntriesPerGroup(c.blockSize); ++e) {
    const uint8_t* entry = MapEntry(map.data(), e);
    const uint32_t logical = LogicalOf(g, e, c.blockSize);
    const uint8_t state = EntryState(entry);
    const uint32_t physical = EntryPhysical(entry, logical);
    // Free entries past the usable numbers are skipped before any physical check.
    if (state == kStateFree && logical > largest) continue;  // past the usable numbers: never handed out
    if (!KnownState(state)) {
      c.Add(where + ": unknown state " + std::to_string(state), mapNumber, e);
      continue;
    }
    if (IsMapBlockNumber(physical, c.blockSize) || physical > largest) {
      c.Add(where + ": entry names physical block " + std::to_string(physical), mapNumber, e);
      continue;
    }
    // Free entries join this set as well, so a free entry naming a block that another entry uses
    // is reported.
    if (!physicalNamed->insert(physical).second) {
      c.Add(where + ": physical block " + std::to_string(physical) + " named twice", mapNumber, e);
    }
    if (state == kStateFree) {
      free = true;
      continue;
    }
    // A block in use needs a usable logical number and a physical number no higher than the
    // header's highest block.
    if (logical > largest || physical > c.highest) {
      c.Add(where + ": a block in use lies beyond the file", mapNumber, e);
      continue;
    }
    // For example, data entries of classes 2 and 5 give 5, so the group byte's class bits must be
    // at least 5.
    if (IsDataState(state)) greatestClass = std::max<uint8_t>(greatestClass, state & kGroupClassMask);
    c.live[logical] = LiveBlock{physical, state};
  }
  // Only one direction is checked: a group marked as possibly having free blocks may still have
  // none.
  if (free && (groupByte & kGroupMayHaveFree) == 0) c.Add(where + ": free entries in a group marked full");
  if ((groupByte & kGroupClassMask) < greatestClass) c.Add(where + ": the group's class bound is too low");
}

}  // namespace
}  // namespace check2

// True only when the first kMagicLength bytes can be read and equal the magic; an open failure or
// a short file gives false.
bool IsKeyed2File(const std::string& path) {
  platform::OpenFailure failure;
  const platform::FileDescriptor fd =
      platform::OpenFile(path, platform::FileAccess::ReadOnly, platform::FileSharing::DenyNone, &failure);
  if (fd == platform::kNoFile) return false;
  char magic[keyed2::kMagicLength];
  const bool is = platform::ReadAt(fd, 0, magic, sizeof magic) == static_cast<int64_t>(sizeof magic) &&
                  std::memcmp(magic, keyed2::kMagic, sizeof magic) == 0;
  platform::CloseFile(fd);
  return is;
}

// The header page is read into a zeroed buffer. All group maps are checked before the
// slotted-block, chain, continuation and key-tree passes, and those passes run only when the
// header passes. `checked` stays false otherwise.
CheckReport CheckKeyed2File(const std::string& path) {
  CheckReport report;
  check2::Context c;
  c.report = &report;
  platform::OpenFailure failure;
  c.fd = platform::OpenFile(path, platform::FileAccess::ReadOnly, platform::FileSharing::DenyNone, &failure);
  if (c.fd == platform::kNoFile) {
    c.Add("cannot open the file");
    return report;
  }
  c.header.assign(static_cast<size_t>(keyed2::kPageSize), 0);
  const int64_t got = platform::ReadAt(c.fd, 0, c.header.data(), c.header.size());
  if (got < keyed2::kTailGroupBytes) {
    c.Add("header: the file is shorter than its header");
  } else if (check2::CheckHeader(c)) {
    report.checked = true;
    report.keyCount = keyed2::KeyCount(c.header.data());
    std::set<uint32_t> physicalNamed;
    for (int32_t g = 0; g < keyed2::GroupCount(c.header.data()); ++g) {
      check2::CheckGroup(c, static_cast<uint32_t>(g), &physicalNamed);
    }
    check2::CheckSlottedBlocks(c);
    check2::CheckChains(c);
    check2::CheckContinuations(c);
    check2::CheckKeyTrees(c);
  }
  platform::CloseFile(c.fd);
  return report;
}

}  // namespace qln::tools
