// The exported file and index descriptions. Every kind's facts are gathered into one form
// (catalog/file_description.h) under the file's lock; a kind without a description fails with error 5.
#include <algorithm>
#include <cstring>

#include "catalog/file_description.h"
#include "core/entry.h"
#include "core/registry.h"
#include "remote/file_requests.h"
#include "remote/remote_file.h"

namespace {

// Both the plain and the cached remote kinds are described by the server.
bool IsRemote(const FileHandle* h) { return h->fileKind == RMK_KIND_REMOTE || h->fileKind == RMK_KIND_REMOTE_CACHED; }

// A remote file's description, asked of the server; error 5 when it gives none.
void DescribeRemoteFile(FileHandle* h, FileDescription* out) {
  // Value-initialised, so the copies below read zeros when nothing was described.
  qln::remote::RemoteFileDescription taken{};
  bool described = false;
  {
    // The scope ends before the error is raised, so the server exchange is always closed first.
    qln::remote::ExchangeScope scope(h->env);
    if (h->env->server != nullptr) {
      described = qln::remote::DescribeFileRequest(*h->env->server, qln::remote::RemoteOf(h).fileNumber, &taken);
    }
  }
  if (!described) qln::RaiseError(h, RMK_E_BAD_FILE_TYPE);
  // The server's word block is copied byte for byte onto the start of `out`; the two byte fields
  // are then set one by one.
  std::memcpy(out, taken.words, sizeof taken.words);
  out->optionC = taken.bytes[0];
  out->separator = taken.bytes[1];
}

// A remote file's keys and segments, asked of the server with the caller's counts; the records are
// copied within the room those counts gave.
void DescribeRemoteIndex(FileHandle* h, int32_t firstKey, int32_t* keyCount, int32_t* segmentCount,
                         KeyDescription* keys, SegmentDescription* segments) {
  qln::remote::RemoteIndexDescription taken;
  bool described = false;
  // The room is 0 when the array is null or its count is zero or negative, so the server is asked
  // for none and nothing is copied.
  const uint32_t keyRoom = keys != nullptr && *keyCount > 0 ? static_cast<uint32_t>(*keyCount) : 0;
  const uint32_t segmentRoom = segments != nullptr && *segmentCount > 0 ? static_cast<uint32_t>(*segmentCount) : 0;
  {
    qln::remote::ExchangeScope scope(h->env);
    // A negative firstKey never reaches the server: `described` stays false and error 5 follows.
    if (h->env->server != nullptr && firstKey >= 0) {
      described = qln::remote::DescribeIndexRequest(*h->env->server, qln::remote::RemoteOf(h).fileNumber,
                                                    static_cast<uint32_t>(firstKey), keyRoom, segmentRoom, &taken);
    }
  }
  // A reply whose status is zero or negative fails the same way as no reply.
  if (!described || taken.status <= 0) qln::RaiseError(h, RMK_E_BAD_FILE_TYPE);
  // The copy is bounded by the room left after firstKey. With room 10 and firstKey 3, at most 7
  // records are written from keys[0] on; with firstKey 12, none are.
  const size_t keyRecords = std::min<size_t>(taken.keys.size(), keyRoom > static_cast<uint32_t>(firstKey) ? keyRoom - firstKey : 0);
  for (size_t i = 0; i < keyRecords; ++i) {
    const qln::remote::RemoteKeyDescription& key = taken.keys[i];
    keys[i].length = static_cast<int32_t>(key.words[0]);
    keys[i].flags = key.words[1];
    keys[i].segmentCount = key.flag;
    std::memcpy(keys[i].name, key.name, sizeof keys[i].name);
    // The name is terminated even when the server's name fills the whole field.
    keys[i].name[sizeof keys[i].name - 1] = '\0';
  }
  // Segments are bounded by their room alone, with no firstKey offset.
  const size_t segmentRecords = std::min<size_t>(taken.segments.size(), segmentRoom);
  for (size_t i = 0; i < segmentRecords; ++i) {
    const qln::remote::RemoteSegmentDescription& segment = taken.segments[i];
    segments[i].flags = segment.bytes[0];
    segments[i].nullCharacter = segment.bytes[1];
    segments[i].fieldNumber = static_cast<uint16_t>(segment.words[0]);
    segments[i].length = static_cast<uint16_t>(segment.words[1]);
    segments[i].offset = segment.words[2];
  }
  *keyCount = static_cast<int32_t>(taken.keyCount);
  *segmentCount = static_cast<int32_t>(taken.segmentCount);
}

// The file's description, read under its lock; raises error 5 for a kind that has none.
qln::catalog::DescribedFile Described(FileHandle* h) {
  qln::catalog::DescribedFile file;
  // The lock is held only while DescribeKind reads the file and is released before any error is
  // raised.
  qln::EnterFile(h);
  const bool described = qln::catalog::DescribeKind(h, &file);
  qln::LeaveFile(h);
  if (!described) qln::RaiseError(h, RMK_E_BAD_FILE_TYPE);
  return file;
}

}  // namespace

extern "C" {

QLNIO_API int32_t RMDescribeFile(FileHandle* handle, FileDescription* description) noexcept {
  return qln::StandardEntry(handle, [&] {
           // A null description fails with the same error 5 as a kind that has no description.
           if (description == nullptr) qln::RaiseError(handle, RMK_E_BAD_FILE_TYPE);
           if (IsRemote(handle)) {
             DescribeRemoteFile(handle, description);
             return 1;
           }
           qln::catalog::FillFileDescription(handle, Described(handle), description);
           return 1;
         }) == 1
             ? 1
             : 0;
}

QLNIO_API int32_t RMDescribeIndex(FileHandle* handle, int32_t firstKey, int32_t* keyCount, int32_t* segmentCount,
                                  KeyDescription* keys, SegmentDescription* segments) noexcept {
  return qln::StandardEntry(handle, [&] {
           // Both counts are read and written by every route, so a null count fails at once.
           if (keyCount == nullptr || segmentCount == nullptr) qln::RaiseError(handle, RMK_E_BAD_FILE_TYPE);
           if (IsRemote(handle)) {
             DescribeRemoteIndex(handle, firstKey, keyCount, segmentCount, keys, segments);
             return 1;
           }
           const qln::catalog::DescribedFile file = Described(handle);
           // A false result from FillIndexDescription is reported as error 5, like a missing
           // description.
           if (!qln::catalog::FillIndexDescription(file, firstKey, keyCount, segmentCount, keys, segments)) {
             qln::RaiseError(handle, RMK_E_BAD_FILE_TYPE);
           }
           return 1;
         }) == 1
             ? 1
             : 0;
}

}  // extern "C"
