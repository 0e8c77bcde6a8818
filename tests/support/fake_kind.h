// A file kind that exists only in the tests: its driver records which slots ran, and each test can
// swap single slots to make them raise, allocate or fail. Handles of this kind are built directly on a
// temporary file (or on no file) and linked into an environment as an open routine would.
#pragma once

#include <string>
#include <vector>

#include "core/driver.h"
#include "api/open_path.h"
#include "core/records.h"
#include "support/system.h"

namespace qln::testing {

// What the fake driver's slots did, in order ("close", "ExtWrite", "RollbackTX" ...).
std::vector<std::string>& SlotLog();

// The fake driver's table; tests copy it and replace slots.
const FileDriver& FakeDriver();

// Creates a FileControl on `path` (opened read-write; no file when the path is empty) and a handle of
// `kind` with `driver`, linked at the head of the environment's list.
FileHandle* NewFakeHandle(Environment* env, const std::string& path, int32_t kind = 2,
                          const FileDriver* driver = &FakeDriver());

// Another handle on the same FileControl (as a second keyed open of the same file would make).
FileHandle* ShareFakeHandle(FileHandle* other);

// The open routine of the fake kind: builds a handle on the resolved name's descriptor.
FileHandle* OpenFakeKind(const OpenRequest& request);

}  // namespace qln::testing
