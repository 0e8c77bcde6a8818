/*
 * Runs the first-format verifier and formats its findings. CheckKeyedFile loads the file into a
 * CheckContext, notes any unfinished journal batch, and then runs the passes in a fixed order:
 * trees and dictionary, then data blocks or slots depending on the block format, then
 * continuations and reachability. Each pass adds its violations to the shared report. The record
 * total is counted afterwards from the first pieces the passes collected and compared with the
 * header. Violation::Describe prefixes each finding with its key, address and entry when they are
 * set.
 */
#include "check/keyed_check.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "check/check_context.h"
#include "keyed/keyed_format.h"

namespace qln::tools {

namespace check {

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

const uint8_t* FileBytes::At(uint32_t address, uint32_t length, int32_t blockSize) const {
  // A file addressed by offset keeps everything in extent 0. Otherwise the address and block size
  // pick the extent.
  const uint32_t extent = byOffset ? 0 : keyed::ExtentOfAddress(address, blockSize);
  if (extent >= extents.size()) return nullptr;
  const ExtentBytes& bytes = extents[extent];
  const uint64_t offset = keyed::AddressWithinExtent(address, extent);
  // A length running past the extent's loaded bytes gives null instead of a pointer.
  if (offset + length > bytes.bytes.size()) return nullptr;
  return bytes.bytes.data() + offset;
}

}  // namespace check

std::string Violation::Describe() const {
  std::string text;
  if (key > 0) text += "key " + std::to_string(key) + ": ";
  if (address != 0) text += "at " + check::Hex(address) + ": ";
  if (entry >= 0) text += "entry " + std::to_string(entry) + ": ";
  return text + what;
}

bool JournalHoldsBatch(const std::string& path) {
  std::ifstream in(path + keyed::kJournalSuffix, std::ios::binary);
  char magic[sizeof keyed::kJournalMagic] = {};
  return in.read(magic, sizeof magic) && std::memcmp(magic, keyed::kJournalMagic, sizeof magic) == 0;
}

CheckReport CheckKeyedFile(const std::string& path) {
  using namespace check;
  CheckReport report;
  CheckContext ctx;
  ctx.report = &report;
  ctx.path = path;
  // When loading fails, checked stays false and the caller prints no summary.
  if (!LoadFile(&ctx)) return report;
  report.checked = true;
  if (JournalHoldsBatch(path)) {
    ctx.Report("a writer died with block writes unfinished; their images wait in " + path + keyed::kJournalSuffix +
               " (opening the file for writing finishes them)");
  }
  report.keyCount = static_cast<int32_t>(ctx.keys.size());

  // The trees and the dictionary come first: the slot format needs to know which blocks they hold
  // before it can tell the record slots between them.
  CheckTrees(&ctx);
  CheckDictionary(&ctx);
  if (ctx.blockFormat) {
    CheckDataBlocks(&ctx);
  } else {
    CheckSlots(&ctx);
  }
  CheckContinuations(&ctx);
  CheckReachability(&ctx);

  // Continuation pieces are parts of records already counted, so they are skipped.
  for (const auto& [address, piece] : ctx.pieces) {
    if (!piece.continuation) ++report.recordsFound;
  }
  const uint32_t counted = keyed::RecordCount(ctx.header);
  if (ctx.maxRecordLength > 0 && counted != report.recordsFound) {
    ctx.Report("the header counts " + std::to_string(counted) + " records, the file holds " +
               std::to_string(report.recordsFound));
  }
  return report;
}

}  // namespace qln::tools
