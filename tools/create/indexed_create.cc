/*
 * Builds and writes a new empty indexed file. The design is checked, a zeroed header image
 * receives the primary magic, the record length, the maximum record count, a record count of 0 and
 * the separator option, and WriteNewFile writes it out. The image is the header alone, with no
 * records after it.
 */
#include "create/indexed_create.h"
#include "create/new_file.h"

#include <cstring>
#include <fstream>

#include "indexed/indexed_format.h"

namespace qln::tools {

namespace {

constexpr int32_t kLongestRecord = 0xFFFF;

std::string CheckDesign(const IndexedFileDesign& design) {
  if (design.recordLength < 1 || design.recordLength > kLongestRecord) return "the record length must be 1 to 65535";
  if (design.separator > 255) return "the separator must be a byte 0 to 255";
  if (design.noSeparator && design.separator >= 0) return "a separator and no separator exclude each other";
  return "";
}

}  // namespace

std::string BuildEmptyIndexedFile(const IndexedFileDesign& design, std::vector<uint8_t>* image) {
  const std::string problem = CheckDesign(design);
  if (!problem.empty()) return problem;
  using namespace qln::indexed;
  image->assign(kHeaderSize, 0);
  uint8_t* header = image->data();
  std::memcpy(header, kMagicPrimary, kMagicLength);
  // CheckDesign has already limited recordLength to 65535, so the 16-bit cast loses nothing.
  PutBE16(header + kHeaderRecordLength, static_cast<uint16_t>(design.recordLength));
  PutBE32(header + kHeaderMaxRecords, design.maxRecords);
  SetRecordCount(header, 0);
  // With neither option set the options byte stays 0, which leaves the separator at its default.
  if (design.noSeparator) {
    header[kHeaderOptions] = kOptionNoSeparator;
  } else if (design.separator >= 0) {
    header[kHeaderOptions] = kOptionOwnSeparator;
    header[kHeaderSeparator] = static_cast<uint8_t>(design.separator);
  }
  return "";
}

std::string CreateIndexedFile(const std::string& path, const IndexedFileDesign& design) {
  std::vector<uint8_t> image;
  const std::string problem = BuildEmptyIndexedFile(design, &image);
  if (!problem.empty()) return problem;
  return WriteNewFile(path, image);
}

}  // namespace qln::tools
