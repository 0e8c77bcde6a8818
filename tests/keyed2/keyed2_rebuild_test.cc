// Rebuilding a second-format file: its indexes come back from the records in the data blocks, in one
// commit, and a record that repeats a unique value goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyed2/keyed2_format.h"
#include "keys/key_model.h"
#include "qlnio.h"
#include "rebuild/keyed2_rebuild.h"
#include "support/file_bytes.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"

namespace {

using qln::testing::ReadRecord;

std::vector<std::string> ReadByKey(FileHandle* h, int32_t key) {
  std::vector<std::string> records;
  RMK_seek(h, "", -1, key);
  for (std::string r; (r = ReadRecord(h, RMK_READ_NEXT)).rfind("error", 0) != 0;) records.push_back(r);
  return records;
}

class Keyed2RebuildTest : public qln::testing::FileTest {};

TEST_F(Keyed2RebuildTest, AnIndexLostIsBuiltAgainFromTheRecords) {
  qln::tools::KeyedFileDesign design = qln::testing::FieldKeyDesign(60, {{4}, {3, qln::kSegmentUniqueAlternate}});
  design.secondFormat = true;
  design.blockSizeCode = 3;
  design.longRecords = true;
  FileHandle* h = Create(design);
  ASSERT_NE(h, RMK_BAD_HANDLE);
  for (int32_t i = 0; i < 400; ++i) {
    // Every tenth record continues past the maximum record length.
    const std::string record = std::to_string(1000 + i) + "|" + std::to_string(100 + (i * 7) % 900) + "|" +
                               std::string(i % 10 == 0 ? 150 : 10, static_cast<char>('a' + i % 26));
    ASSERT_EQ(qln::testing::WriteRecord(h, record), 0) << record;
  }
  const std::vector<std::string> byKey1 = ReadByKey(h, 1);
  const std::vector<std::string> byKey2 = ReadByKey(h, 2);
  RMK_close(h);
  // The second key loses its tree: its root names nothing.
  std::string bytes = qln::testing::ReadFileBytes(path_);
  for (int32_t i = 0; i < 4; ++i) bytes[static_cast<size_t>(qln::keyed2::RootOffset(1) + i)] = 0;
  qln::testing::WriteFileBytes(path_, bytes);
  h = Open(path_);
  ASSERT_NE(h, RMK_BAD_HANDLE);
  ASSERT_TRUE(ReadByKey(h, 2).empty());
  RMK_close(h);

  qln::tools::RebuildOptions options;
  options.file = path_;
  const qln::tools::RebuildReport report = qln::tools::RebuildKeyed2File(options);
  EXPECT_TRUE(report.Passed()) << report.error;
  for (const auto& v : report.check.violations) ADD_FAILURE() << v.Describe();
  EXPECT_EQ(report.recordsKept, 400u);
  h = Open(path_);
  ASSERT_NE(h, RMK_BAD_HANDLE);
  EXPECT_EQ(ReadByKey(h, 1), byKey1);
  EXPECT_EQ(ReadByKey(h, 2), byKey2);
  RMK_close(h);
}

}  // namespace
