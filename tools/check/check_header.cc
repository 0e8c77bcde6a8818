// The verifier's first pass: the header's own rules, the key table, and the bytes of every extent.
#include <cstring>
#include <fstream>
#include <iterator>

#include "check/check_context.h"
#include "keyed/extent_files.h"
#include "keyed/key_table.h"
#include "keyed/keyed_format.h"

namespace qln::tools::check {

namespace {

using namespace qln::keyed;

// Opens in binary mode and returns false only when the open fails. An empty file gives an empty
// vector and true, so callers check the size themselves.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Reads extent file `extent` of the main file, following link files. Returns "" or what is wrong.
std::string ReadExtentFile(const std::string& mainPath, uint32_t extent, std::vector<uint8_t>* bytes) {
  // The walk itself only reports that a read stopped. The callback leaves its reason here so that
  // the Unreadable case can hand it back.
  std::string unreadable;
  // The callback refills `bytes` for each file along the link path, so after the walk `bytes`
  // holds the last file read. When the walk ends at a segment, that is the extent's data.
  const ExtentWalk walk = WalkExtentLinks(ExtentFileName(mainPath, extent), [&](const std::string& path) -> const uint8_t* {
    if (!ReadWholeFile(path, bytes)) {
      unreadable = "extent file " + path + " cannot be read";
      return nullptr;
    }
    // The walker reads the file's tag from the bytes returned here, so a file shorter than its
    // header is refused before they are handed over.
    if (bytes->size() < static_cast<size_t>(kExtentHeaderSize)) {
      unreadable = "extent file " + path + " is shorter than its header";
      return nullptr;
    }
    return bytes->data();
  });
  // Only a Segment end counts as success. TooManyLinks, and any end value not listed, falls
  // through to the message after the switch.
  switch (walk.end) {
    case ExtentWalkEnd::Segment:
      return "";
    case ExtentWalkEnd::Unreadable:
      return unreadable;
    case ExtentWalkEnd::Untagged:
      return "extent file " + walk.path + " has neither a segment nor a link tag";
    case ExtentWalkEnd::TooManyLinks:
      break;
  }
  return "extent file links of extent " + std::to_string(extent) + " do not end";
}

// Rules of the header that need neither blocks nor keys. Returns false when the header is too damaged
// to go on.
bool CheckHeaderFields(CheckContext* ctx) {
  // The first four rules stop the check: LoadFile derives the block size, the key table parse and
  // the slot checks from these fields. The later rules only report and let the check go on.
  const uint8_t* h = ctx->header;
  if (std::memcmp(h, kMagicPrimary, kMagicLength) != 0 && std::memcmp(h, kMagicAlternate, kMagicLength) != 0) {
    ctx->Report("the magic is not one of this format's");
    return false;
  }
  if (h[kHeaderBlockSizeCode] > kMaxBlockSizeCode) {
    ctx->Report("block size code " + std::to_string(h[kHeaderBlockSizeCode]) + " is above 30");
    return false;
  }
  if (MaxRecordLength(h) < 0) {
    ctx->Report("the maximum record length is negative");
    return false;
  }
  if (ExternalKeyLength(h) < 0 || ExternalKeyLength(h) > 127) {
    ctx->Report("external key length " + std::to_string(ExternalKeyLength(h)) + " is outside 0 to 127");
    return false;
  }
  if (h[kHeaderFillPercent] > 100) ctx->Report("fill percentage " + std::to_string(h[kHeaderFillPercent]) + " is above 100");
  // A maximum record count of 0 means no limit, so the count is compared only when the maximum is
  // nonzero.
  if (MaxRecordCount(h) != 0 && RecordCount(h) > MaxRecordCount(h)) {
    ctx->Report("the record count is above the maximum number of records");
  }
  if ((h[kHeaderRecordFlags] & kRecordCommitInProgress) != 0) ctx->Report("a commit was interrupted (record flag 0x20)");
  return true;
}

// Joins the key table from the header and its continuation area into a local buffer and parses it
// into ctx->keys. It then requires every undefined key slot to have root 0, fixes the key layout,
// and sizes leafEntries.
bool LoadKeys(CheckContext* ctx) {
  uint8_t table[kKeyTableMaxBytes];
  const int32_t size = CollectKeyTable(ctx->header, ctx->header + kKeyTableContinuationOffset, table);
  const int32_t error = ParseKeyTable(table, size, ctx->externalKeyLength, &ctx->keys);
  if (error != 0) {
    ctx->Report("the key table does not parse (error " + std::to_string(error) + ")");
    return false;
  }
  // For example, with 3 keys defined, the roots of keys 3 up to kMaxKeys - 1 must all be 0. Each
  // nonzero one is reported against that key number.
  for (int32_t k = static_cast<int32_t>(ctx->keys.size()); k < kMaxKeys; ++k) {
    if (Root(ctx->header, k) != 0) ctx->Report("a key the table does not define has root " + Hex(Root(ctx->header, k)), 0, -1, k);
  }
  const uint8_t flags = ctx->header[kHeaderFormatFlags];
  ctx->layout = {HasLengthPrefixedFields(ctx->header), SeparatorCharacter(ctx->header), (flags & kFormatPaddedKeys) != 0};
  // One leaf list per defined key: the tree pass fills leafEntries[k] and the reachability pass
  // reads it, both indexed by key number.
  ctx->leafEntries.resize(ctx->keys.size());
  return true;
}

// The end of file must lie at or past the end of the first block. In block format it must also sit
// on a block boundary within its extent. For example, with block size 1024, an offset of 512 +
// 3*1024 = 3584 passes, while 3600 leaves 16 and is reported.
void CheckEndOfFile(CheckContext* ctx) {
  const uint32_t eof = ctx->endOfFile;
  const auto first = static_cast<uint32_t>(kFirstBlockOffset + ctx->blockSize);
  if (eof < first) ctx->Report("end of file " + Hex(eof) + " lies before the end of the first block");
  if (!ctx->blockFormat) return;
  const uint32_t extent = ExtentOfAddress(eof, ctx->blockSize);
  if ((AddressWithinExtent(eof, extent) - kFirstBlockOffset) % static_cast<uint32_t>(ctx->blockSize) != 0) {
    ctx->Report("end of file " + Hex(eof) + " is not a block address");
  }
}

// Cuts the main file (and the extent files) into the extents the addresses name.
void LoadExtents(CheckContext* ctx, std::vector<uint8_t> main) {
  // Three layouts follow. Single mode, and every slot-format file, keeps the whole main file as
  // extent 0. Large mode slices the main file into chunks of ExtentSize bytes. Any other mode
  // counts separate extent files after the main file. Each extent's `end` is its used length: full
  // for extents before the one holding end of file, currentEnd for that one.
  const uint8_t mode = ctx->header[kHeaderExtentMode];
  const uint32_t current = ctx->blockFormat ? ExtentOfAddress(ctx->endOfFile, ctx->blockSize) : 0;
  std::vector<ExtentBytes>& extents = ctx->file.extents;
  ctx->file.byOffset = !ctx->blockFormat;
  const uint32_t currentEnd = AddressWithinExtent(ctx->endOfFile, current);
  if (mode == kExtentModeSingle || !ctx->blockFormat) {
    if (mode != kExtentModeSingle) ctx->Report("the slot format has extent mode " + std::to_string(mode));
    if (current != 0) ctx->Report("end of file " + Hex(ctx->endOfFile) + " names extent " + std::to_string(current) + " in extent mode 0");
    extents.push_back({std::move(main), currentEnd});
  } else if (mode == kExtentModeLarge) {
    const uint64_t z = ExtentSize(ctx->blockSize, true);
    // For example, with current = 2: extents 0 and 1 take [0,z) and [z,2z) with end z, and extent
    // 2 takes [2z, min(size,3z)) with end currentEnd. An extent that starts past the file's length
    // stays empty, and the final loop reports it.
    for (uint32_t e = 0; e <= current; ++e) {
      ExtentBytes extent;
      const uint64_t start = e * z;
      if (start < main.size()) {
        const uint64_t stop = std::min<uint64_t>(main.size(), start + z);
        extent.bytes.assign(main.begin() + static_cast<std::ptrdiff_t>(start), main.begin() + static_cast<std::ptrdiff_t>(stop));
      }
      extent.end = e == current ? currentEnd : static_cast<uint32_t>(z);
      extents.push_back(std::move(extent));
    }
  } else {
    // Extent files are read only up to `mode`, so an end of file naming a higher extent leaves
    // that extent unloaded.
    if (current > mode) ctx->Report("end of file names extent " + std::to_string(current) + ", above extent mode " + std::to_string(mode));
    const auto mainLength = static_cast<uint32_t>(main.size());
    // Extent 0 counts as full unless the end of file lies in it.
    extents.push_back({std::move(main), current == 0 ? currentEnd : mainLength});
    for (uint32_t e = 1; e <= mode && e <= current; ++e) {
      ExtentBytes extent;
      const std::string problem = ReadExtentFile(ctx->path, e, &extent.bytes);
      if (!problem.empty()) ctx->Report(problem);
      // Extents before the current one use their own size as their end, so only the extent holding
      // end of file can fall short below.
      extent.end = e == current ? currentEnd : static_cast<uint32_t>(extent.bytes.size());
      extents.push_back(std::move(extent));
    }
  }
  // A short extent is reported but kept. Later reads beyond its bytes find nothing.
  for (size_t e = 0; e < extents.size(); ++e) {
    if (extents[e].bytes.size() < extents[e].end) {
      ctx->Report("extent " + std::to_string(e) + " ends at " + Hex(static_cast<uint32_t>(extents[e].bytes.size())) +
                  ", before its last block ends at " + Hex(extents[e].end));
    }
  }
}

}  // namespace

// Reads the main file, checks the header on a copy, and derives the block size, key lengths,
// record sizes and end of file from it. It then loads the keys, checks the end of file and cuts
// the extents. False means the file is too damaged for the later passes.
bool LoadFile(CheckContext* ctx) {
  std::vector<uint8_t> main;
  if (!ReadWholeFile(ctx->path, &main)) {
    ctx->Report("the file cannot be read");
    return false;
  }
  if (main.size() < static_cast<size_t>(kFirstBlockOffset)) {
    ctx->Report("the file is shorter than its 512-byte header");
    return false;
  }
  // The header stays readable through ctx->header: it points into extent 0, which keeps the buffer.
  static_assert(kFirstBlockOffset == kHeaderSize + kKeyTableContinuationSize);
  // `main` is moved into LoadExtents below, so ctx->header points at this copy until then.
  std::vector<uint8_t> header(main.begin(), main.begin() + kFirstBlockOffset);
  ctx->header = header.data();
  if (!CheckHeaderFields(ctx)) return false;
  ctx->blockSize = BlockSize(ctx->header);
  ctx->blockFormat = IsBlockFormat(ctx->header);
  ctx->externalKeyLength = ExternalKeyLength(ctx->header);
  ctx->maxRecordLength = MaxRecordLength(ctx->header);
  ctx->recordBufferSize = RecordBufferSize(ctx->header);
  // Integer arithmetic: for example, a group size of 4000 at 90 percent gives 3600. Slot-format
  // files get 0.
  ctx->fillThreshold = ctx->blockFormat ? SpaceMapGroupSize(ctx->blockSize) * ctx->header[kHeaderFillPercent] / 100 : 0;
  ctx->endOfFile = EndOfFile(ctx->header);
  if (!LoadKeys(ctx)) return false;
  CheckEndOfFile(ctx);
  LoadExtents(ctx, std::move(main));
  // Every branch of LoadExtents pushes extent 0 first, so this index exists. The pointer moves
  // here before the local `header` copy is destroyed.
  ctx->header = ctx->file.extents[0].bytes.data();
  return true;
}

}  // namespace qln::tools::check
