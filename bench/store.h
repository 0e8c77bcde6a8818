// The small interface every store of the benchmark is driven through. A store lives in its own
// directory; failures are thrown as std::runtime_error with the store's own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qlnbench {

class Store {
 public:
  virtual ~Store() = default;
  virtual std::string Name() const = 0;
  // How the store is configured, one line.
  virtual std::string Settings() const = 0;
  virtual void Open(const std::string& directory) = 0;
  virtual void Close() = 0;

  // A write transaction around the calls in between.
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  // Around a phase that only reads (a store that needs no read transaction ignores them).
  virtual void BeginReads() {}
  virtual void EndReads() {}

  // Adds a record whose key is new; `alt` is its field 2.
  virtual void Insert(const char* key, const char* alt, const char* record, size_t length) = 0;
  // Reads the record of `key` into `out` (kMaxRecordLength bytes); its length, or 0 when absent.
  virtual size_t Get(const char* key, char* out) = 0;
  // Replaces the record of an existing key (field 2 unchanged).
  virtual void Update(const char* key, const char* record, size_t length) = 0;
  virtual void Remove(const char* key) = 0;
  // Reads every record in key 0 order, then in field 2 order; each returns the count read.
  virtual uint64_t ScanPrimary() = 0;
  virtual uint64_t ScanAlternate() = 0;
};

// The stores built into this program, in report order. `fieldSeparator` is the separator the records use.
struct StoreChoice {
  std::string name;
  std::unique_ptr<Store> (*make)();
};
std::vector<StoreChoice> AvailableStores();

std::unique_ptr<Store> MakeQlnioStore();       // default settings
std::unique_ptr<Store> MakeQlnioTunedStore();  // header retention and cached stepping on
std::unique_ptr<Store> MakeQlnioLargeCacheStore();  // the same with a block cache of the peers' size
#ifdef QLNIO_BENCH_HAVE_SQLITE
std::unique_ptr<Store> MakeSqliteStore();
#endif
#ifdef QLNIO_BENCH_HAVE_BDB
std::unique_ptr<Store> MakeBdbStore();
#endif
#ifdef QLNIO_BENCH_HAVE_LMDB
std::unique_ptr<Store> MakeLmdbStore();
#endif

// The peers' page cache size in bytes (SQLite and Berkeley DB), set from the command line.
void SetPeerCacheBytes(uint64_t bytes);
uint64_t PeerCacheBytes();

}  // namespace qlnbench
