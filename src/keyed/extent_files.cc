/*
 * Builds extent file names and follows link files to the segment file that holds an extent. The
 * walk reads each file's head through the caller's reader and checks its tag. It then either stops
 * or replaces the path with the link's target, and reports both why it stopped and the last path
 * it named.
 */
#include "keyed/extent_files.h"

#include <cstdio>
#include <cstring>

#include "keyed/keyed_format.h"

namespace qln::keyed {

namespace {

bool HasTag(const uint8_t* head, const char* tag) {
  return std::memcmp(head + kExtentTag, tag, kExtentTagLength) == 0;
}

}  // namespace

std::string ExtentFileName(const std::string& path, uint32_t extent) {
  char suffix[16];
  // For example, extent 7 gives ".007"; values above 999 print more digits.
  std::snprintf(suffix, sizeof suffix, ".%03u", extent);
  return path + suffix;
}

ExtentWalk WalkExtentLinks(const std::string& path, const ExtentHeadReader& readHead) {
  ExtentWalk walk{ExtentWalkEnd::TooManyLinks, path};
  // The loop reads kMaxExtentLinks + 1 heads, so a chain of exactly kMaxExtentLinks links still
  // reaches its segment. If the loop runs out, the initial TooManyLinks result stands.
  for (int link = 0; link <= kMaxExtentLinks; ++link) {
    const uint8_t* head = readHead(walk.path);
    if (head == nullptr) {
      walk.end = ExtentWalkEnd::Unreadable;
      return walk;
    }
    if (HasTag(head, kExtentSegmentTag)) {
      walk.end = ExtentWalkEnd::Segment;
      return walk;
    }
    if (!HasTag(head, kExtentLinkTag)) {
      walk.end = ExtentWalkEnd::Untagged;
      return walk;
    }
    const char* target = reinterpret_cast<const char*>(head + kExtentLinkPath);
    // strnlen bounds the name by the field length, since a name that fills the whole field has no
    // NUL.
    walk.path.assign(target, strnlen(target, kExtentLinkPathLength));
  }
  return walk;
}

}  // namespace qln::keyed
