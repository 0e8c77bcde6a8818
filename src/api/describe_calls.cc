// The exported file and index descriptions. Every kind's facts are gathered into one form
// (catalog/file_description.h) under the file's lock; a kind without a description fails with error 5.
#include "catalog/file_description.h"
#include "core/entry.h"
#include "core/registry.h"

namespace {

// The file's description, read under its lock; raises error 5 for a kind that has none.
qln::catalog::DescribedFile Described(FileHandle* h) {
  qln::catalog::DescribedFile file;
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
           if (description == nullptr) qln::RaiseError(handle, RMK_E_BAD_FILE_TYPE);
           qln::catalog::FillFileDescription(handle, Described(handle), description);
           return 1;
         }) == 1
             ? 1
             : 0;
}

QLNIO_API int32_t RMDescribeIndex(FileHandle* handle, int32_t firstKey, int32_t* keyCount, int32_t* segmentCount,
                                  KeyDescription* keys, SegmentDescription* segments) noexcept {
  return qln::StandardEntry(handle, [&] {
           if (keyCount == nullptr || segmentCount == nullptr) qln::RaiseError(handle, RMK_E_BAD_FILE_TYPE);
           const qln::catalog::DescribedFile file = Described(handle);
           if (!qln::catalog::FillIndexDescription(file, firstKey, keyCount, segmentCount, keys, segments)) {
             qln::RaiseError(handle, RMK_E_BAD_FILE_TYPE);
           }
           return 1;
         }) == 1
             ? 1
             : 0;
}

}  // extern "C"
