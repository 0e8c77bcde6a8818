// Extent files of the first keyed format, by name and by link (the layout is drawn in keyed_format.h):
// extent e (1..254) of the file "<name>" is the file "<name>.NNN", e in three decimal digits. The file
// found there is the extent's segment when its bytes 4..7 read "seg]"; when they read "lnk]" it is a
// link whose bytes 8..67 name (NUL-padded) the file that stands in for it, and links may chain. A walk
// follows at most kMaxExtentLinks links; a longer chain is taken as a loop.
//
// A pure module: it reads files only through the reader its caller gives it, so the driver (through
// its descriptors) and the verifier (through whole-file reads) walk the links alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qln::keyed {

constexpr int kMaxExtentLinks = 8;

// The name of extent file `extent` of the file named `path`.
std::string ExtentFileName(const std::string& path, uint32_t extent);

// How a walk along extent links ended.
enum class ExtentWalkEnd {
  Segment,       // the last file read is the extent's segment file
  Unreadable,    // the reader could not give the head of the last file named
  Untagged,      // the last file read has neither tag
  TooManyLinks,  // the links go on beyond kMaxExtentLinks
};

struct ExtentWalk {
  ExtentWalkEnd end;
  std::string path;  // the last file the walk named
};

// The head of the file `path` (its first kExtentHeaderSize bytes, valid until the reader's next call),
// or null when it cannot be read.
using ExtentHeadReader = std::function<const uint8_t*(const std::string& path)>;

// Reads the file `path` and the files its links name, in order, until a segment file, a failure or the
// end of the allowed links.
ExtentWalk WalkExtentLinks(const std::string& path, const ExtentHeadReader& readHead);

}  // namespace qln::keyed
