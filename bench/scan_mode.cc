/*
 * Builds and reads the qlnio files used by the small scan modes. MakeScanFile creates the file
 * through CreateQlnioBenchFile, then inside RunOnFile drives a FileLoader through either RunLoad
 * or LoadInKeyOrder, so only the loader's Begin, Insert and Commit do real work. ScanFile opens
 * the same file read-only in an environment with the requested settings and counts what
 * ScanQlnioKey reads by key 1. RunOnFile owns the environment it is handed and frees it on every
 * path, turning a failed open or an exception from the body into exit code 1.
 */
#include "scan_mode.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>
#include <stdexcept>

#include "create/keyed_create.h"
#include "dataset.h"
#include "qlnio_store.h"
#include "workload.h"

namespace qlnbench {

namespace {

// The loading half of the qlnio store, on a named file instead of a temporary directory.
class FileLoader : public Store {
 public:
  // Borrows the handle and environment; RunOnFile closes and frees them after the body, and so
  // after this loader, has finished.
  explicit FileLoader(FileHandle* h, Environment* env) : h_(h), env_(env) {}
  std::string Name() const override { return "qlnio"; }
  std::string Settings() const override { return ""; }
  void Open(const std::string&) override {}
  void Close() override {}
  // Transactions belong to the environment rather than the handle, so both calls go through env_.
  void Begin() override { RMK_BeginTX(env_); }
  void Commit() override {
    if (RMK_CommitTX(env_) < 0) throw std::runtime_error("commit failed");
  }
  // Only the record is passed to RMK_insert; the key and field 2 arguments go unused.
  void Insert(const char*, const char*, const char* record, size_t length) override {
    if (RMK_insert(h_, record, static_cast<int32_t>(length), nullptr, 0) < 0) {
      throw std::runtime_error("insert: error " + std::to_string(RMK_geterrno(h_)));
    }
  }
  // The reading and changing members do nothing and return 0, because only load phases drive this
  // store.
  size_t Get(const char*, char*) override { return 0; }
  void Update(const char*, const char*, size_t) override {}
  void Remove(const char*) override {}
  uint64_t ScanPrimary() override { return 0; }
  uint64_t ScanAlternate() override { return 0; }

 private:
  FileHandle* h_;
  Environment* env_;
};

// Opens `path` in `env` with `flags`, runs `body` on it, closes the file and frees `env`; 0, or 1 after
// printing why the open or the body failed.
template <typename Body>
int RunOnFile(Environment* env, const std::string& path, uint32_t flags, Body&& body) {
  // Receives the open's failure code, which is printed only when the handle comes back as
  // RMK_BAD_HANDLE.
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env, path.c_str(), nullptr, 0, static_cast<int32_t>(flags), &error);
  int code = 0;
  if (h == RMK_BAD_HANDLE) {
    std::fprintf(stderr, "qlnio_bench: cannot open %s (error %d)\n", path.c_str(), error);
    code = 1;
  } else {
    try {
      body(env, h);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qlnio_bench: %s\n", e.what());
      code = 1;
    }
    // Runs even after the body threw, and before the environment is freed.
    RMK_close(h);
  }
  // Freed on both paths, including a failed open, so callers must not use env after this returns.
  RMK_DeAllocEnv(env);
  return code;
}

// Inserts the records sorted by their key 0 text, in transactions of shape.batch.
void LoadInKeyOrder(Store* store, const Shape& shape, const Dataset& data) {
  // Pairs of key text and record index; sorting pairs orders by key first, and the index only
  // breaks ties between equal keys.
  std::vector<std::pair<std::string, uint64_t>> order;
  order.reserve(shape.n);
  char key[kKeyLength];
  for (uint64_t i = 0; i < shape.n; ++i) {
    data.Key(i, key);
    // Copies the full kKeyLength bytes, so the key need not be NUL-terminated.
    order.emplace_back(std::string(key, kKeyLength), i);
  }
  std::sort(order.begin(), order.end());
  char record[kMaxRecordLength];
  for (uint64_t j = 0; j < order.size(); ++j) {
    // With batch 1,000 and 2,500 records, transactions open at j = 0, 1000 and 2000 and commit at
    // j = 999, 1999 and 2499, so a short last batch still commits; with no records nothing is
    // begun.
    if (j % shape.batch == 0) store->Begin();
    // The record is built from the original index, so its content matches the key it was sorted
    // by.
    const size_t length = data.Record(order[j].second, 0, record);
    store->Insert(nullptr, nullptr, record, length);
    if (j % shape.batch == shape.batch - 1 || j + 1 == order.size()) store->Commit();
  }
}

}  // namespace

int MakeScanFile(const std::string& path, uint64_t n, uint64_t seed, bool ordered) {
  // A non-empty message describes why creating the file failed.
  const std::string problem = CreateQlnioBenchFile(path);
  if (!problem.empty()) {
    std::fprintf(stderr, "qlnio_bench: %s\n", problem.c_str());
    return 1;
  }
  // An untuned environment, and open flags 0 because the body writes.
  return RunOnFile(OpenQlnioEnvironment(false), path, 0, [&](Environment* env, FileHandle* h) {
    Shape shape = ShapeFor(n, seed);
    // Cleared before shape.total() sizes the Dataset below, so the dataset follows the changed
    // shape.
    shape.inserts = 0;
    const Dataset data(shape.total(), kFieldSeparator, seed);
    FileLoader loader(h, env);
    if (ordered) {
      LoadInKeyOrder(&loader, shape, data);
    } else {
      RunLoad(&loader, shape, data);
    }
  });
}

int ScanFile(const std::string& path, bool tuned, bool lockWhenAsked, uint64_t limit) {
  Environment* env = OpenQlnioEnvironment(tuned);
  // Must be applied before RunOnFile opens the file with this environment.
  if (lockWhenAsked) SetLockOnlyWhenAsked(env);
  return RunOnFile(env, path, RMK_OPEN_READONLY, [&](Environment*, FileHandle* h) {
    // Key 1 is the file's unique key; the scan stops after limit records even when more remain.
    const uint64_t count = ScanQlnioKey(h, 1, limit);
    std::printf("%llu records read\n", static_cast<unsigned long long>(count));
  });
}

}  // namespace qlnbench
