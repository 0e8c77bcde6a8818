#include "codec/zlib_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

#ifdef _WIN32
// zlib1.dll is staged beside the tests under the name the library loads; kernel32 loads without
// zlib's entry points.
constexpr const char* kSystemZlib = qln::kZlibModuleName;
constexpr const char* kNotZlib = "kernel32.dll";
constexpr const char* kNoSuchModule = "qlnio-no-such-zlib.dll";
#else
constexpr const char* kSystemZlib = "libz.so.1";
constexpr const char* kNotZlib = "libc.so.6";
constexpr const char* kNoSuchModule = "libqlnio-no-such-zlib.so.1";
#endif

std::vector<uint8_t> SampleRecord() {
  std::vector<uint8_t> record;
  for (int i = 0; i < 4000; ++i) record.push_back(static_cast<uint8_t>("customer 0042 "[i % 14]));
  return record;
}

// The system's zlib (installed with the test tools) round-trips a record, and an output too small
// for the result fails instead of overrunning.
TEST(ZlibLoader, RoundTripsThroughTheLoadedLibrary) {
  const qln::ZlibLoader zlib = qln::LoadZlibFrom(kSystemZlib);
  ASSERT_NE(zlib.compress, nullptr) << kSystemZlib << " is needed by this test";
  const std::vector<uint8_t> record = SampleRecord();
  const int32_t size = static_cast<int32_t>(record.size());

  std::vector<uint8_t> packed(record.size());
  const int32_t packedLength = qln::ZlibCompressWith(zlib, record.data(), size, packed.data(), size);
  ASSERT_GT(packedLength, 0);
  EXPECT_LT(packedLength, size / 10);

  std::vector<uint8_t> unpacked(record.size());
  EXPECT_EQ(qln::ZlibUncompressWith(zlib, packed.data(), packedLength, unpacked.data(), size), size);
  EXPECT_EQ(unpacked, record);

  EXPECT_EQ(qln::ZlibUncompressWith(zlib, packed.data(), packedLength, unpacked.data(), size - 1),
            qln::kZlibFailed);
  EXPECT_EQ(qln::ZlibCompressWith(zlib, record.data(), size, packed.data(), 4), qln::kZlibFailed);
  const uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(qln::ZlibUncompressWith(zlib, garbage, 8, unpacked.data(), size), qln::kZlibFailed);
}

TEST(ZlibLoader, ProcessLoaderRoundTrips) {
  const std::vector<uint8_t> record = SampleRecord();
  const int32_t size = static_cast<int32_t>(record.size());
  std::vector<uint8_t> packed(record.size());
  std::vector<uint8_t> unpacked(record.size());
  const int32_t packedLength = qln::ZlibCompress(record.data(), size, packed.data(), size);
  ASSERT_GT(packedLength, 0);
  EXPECT_EQ(qln::ZlibUncompress(packed.data(), packedLength, unpacked.data(), size), size);
  EXPECT_EQ(unpacked, record);
}

// A module that does not exist, and one that loads but lacks the entry points, both leave zlib
// missing: every call fails and leaves the output alone.
TEST(ZlibLoader, MissingLibraryFailsCleanly) {
  for (const char* name : {kNoSuchModule, kNotZlib}) {
    const qln::ZlibLoader zlib = qln::LoadZlibFrom(name);
    EXPECT_EQ(zlib.compress, nullptr) << name;
    EXPECT_EQ(zlib.uncompress, nullptr) << name;
    const std::vector<uint8_t> record = SampleRecord();
    std::vector<uint8_t> output(record.size(), 0xCC);
    const int32_t size = static_cast<int32_t>(record.size());
    EXPECT_EQ(qln::ZlibCompressWith(zlib, record.data(), size, output.data(), size), qln::kZlibFailed) << name;
    EXPECT_EQ(qln::ZlibUncompressWith(zlib, record.data(), size, output.data(), size), qln::kZlibFailed) << name;
    EXPECT_EQ(output, std::vector<uint8_t>(record.size(), 0xCC)) << name;
  }
}

}  // namespace
