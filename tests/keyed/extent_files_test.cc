/*
 * Tests how extent files are named and how a chain of link files is followed to its segment file.
 * Each extent head is built in memory and kept in a map by name. WalkExtentLinks reads heads only
 * through the callback it is given, which looks the name up in that map, so no file on disk is
 * touched. Each case checks how the walk ended, the last path it reached, and how many heads it
 * asked for.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "keyed/extent_files.h"
#include "keyed/keyed_format.h"

namespace {

using namespace qln::keyed;

// The extent number follows a dot, zero-padded to three digits: 1 gives .001, 254 gives .254.
TEST(ExtentFilesTest, ExtentFilesAreNamedWithThreeDigits) {
  struct Case {
    uint32_t extent;
    const char* name;
  } cases[] = {{1, "/d/f.dat.001"}, {31, "/d/f.dat.031"}, {254, "/d/f.dat.254"}};
  for (const Case& c : cases) EXPECT_EQ(ExtentFileName("/d/f.dat", c.extent), c.name);
}

// An extent file's head: its tag at bytes 4..7 and, for a link, the target at bytes 8..67.
std::vector<uint8_t> Head(const char* tag, const std::string& target = "") {
  // The head starts zeroed, so a target shorter than its field is followed by NUL bytes.
  std::vector<uint8_t> head(kExtentHeaderSize, 0);
  std::memcpy(head.data() + kExtentTag, tag, kExtentTagLength);
  std::memcpy(head.data() + kExtentLinkPath, target.data(), target.size());
  return head;
}

// A chain of `links` link files "l0", "l1" ... ending at the segment file "seg".
std::map<std::string, std::vector<uint8_t>> Chain(int links) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (int i = 0; i < links; ++i) {
    // Each link names the next one and the last names "seg"; Chain(0) holds only the segment.
    files["l" + std::to_string(i)] = Head(kExtentLinkTag, i + 1 < links ? "l" + std::to_string(i + 1) : "seg");
  }
  files["seg"] = Head(kExtentSegmentTag);
  return files;
}

TEST(ExtentFilesTest, LinksAreFollowedToTheSegmentOrToWhatStopsThem) {
  const std::string longest(kExtentLinkPathLength, 's');  // fills bytes 8..67, and byte 68 is no NUL
  std::vector<uint8_t> fullLink = Head(kExtentLinkTag, longest);
  // The byte just past the target field is made non-NUL, so the walker has to take the target by
  // the field's length rather than by a terminator.
  fullLink[kExtentLinkPath + kExtentLinkPathLength] = 'x';
  // Reads counts the heads requested: a walk through n links reads n + 1. One link too many stops
  // after kMaxExtentLinks + 1 reads, with "seg" named but never read; a self-link loops until the
  // same limit.
  struct Case {
    const char* name;
    std::map<std::string, std::vector<uint8_t>> files;
    std::string start;
    ExtentWalkEnd end;
    std::string path;
    int reads;
  } cases[] = {
      {"a segment file", Chain(0), "seg", ExtentWalkEnd::Segment, "seg", 1},
      {"one link", Chain(1), "l0", ExtentWalkEnd::Segment, "seg", 2},
      {"the most links", Chain(kMaxExtentLinks), "l0", ExtentWalkEnd::Segment, "seg", kMaxExtentLinks + 1},
      {"one link too many", Chain(kMaxExtentLinks + 1), "l0", ExtentWalkEnd::TooManyLinks, "seg",
       kMaxExtentLinks + 1},
      {"a link to itself", {{"l0", Head(kExtentLinkTag, "l0")}}, "l0", ExtentWalkEnd::TooManyLinks, "l0",
       kMaxExtentLinks + 1},
      {"a missing file", {}, "seg", ExtentWalkEnd::Unreadable, "seg", 1},
      {"a link to a missing file", {{"l0", Head(kExtentLinkTag, "gone")}}, "l0", ExtentWalkEnd::Unreadable, "gone", 2},
      {"an unknown tag", {{"x", Head("bad]")}}, "x", ExtentWalkEnd::Untagged, "x", 1},
      {"a target that fills its field", {{"l0", fullLink}, {longest, Head(kExtentSegmentTag)}},
       "l0", ExtentWalkEnd::Segment, longest, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    // A name missing from the map reads as nullptr, which ends the walk as Unreadable at that
    // name.
    const ExtentWalk walk = WalkExtentLinks(c.start, [&](const std::string& path) -> const uint8_t* {
      ++reads;
      const auto found = c.files.find(path);
      return found == c.files.end() ? nullptr : found->second.data();
    });
    EXPECT_EQ(walk.end, c.end);
    EXPECT_EQ(walk.path, c.path);
    EXPECT_EQ(reads, c.reads);
  }
}

}  // namespace
