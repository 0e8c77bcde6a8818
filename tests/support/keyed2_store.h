// A second-format block store over its own descriptor of a file, as one process or environment has
// it, for tests that work below the driver; and the error number a store call raises.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.h"
#include "keyed2/block_store.h"

namespace qln::testing {

struct OpenKeyed2Store {
  platform::FileDescriptor fd = platform::kNoFile;
  keyed2::BlockStore store;
  FileHandle raiser{};  // errors are raised through a handle without file or environment
  int32_t initError = 0;  // what InitStore returned

  // A header the store refuses fails the test unless `mayRefuse`.
  explicit OpenKeyed2Store(const std::string& path, bool mayRefuse = false);
  ~OpenKeyed2Store();
  OpenKeyed2Store(const OpenKeyed2Store&) = delete;
  OpenKeyed2Store& operator=(const OpenKeyed2Store&) = delete;
  FileHandle* h() { return &raiser; }
};

// The verifier's findings for a second-format file, one a line; "" for a clean file.
std::string Keyed2Violations(const std::string& path);

// The error number `call` raises, 0 when it returns.
template <typename Call>
int32_t RaisedBy(Call&& call) {
  try {
    call();
  } catch (const RaisedError& e) {
    return e.number;
  }
  return 0;
}

}  // namespace qln::testing
