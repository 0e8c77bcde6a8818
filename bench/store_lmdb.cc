// LMDB: a main database of key -> record and a database of field 2 -> key (MDB_DUPSORT) kept by the
// adapter; MDB_NOSYNC (commits reach the OS through the map, no fsync, like qlnio). Every write outside
// an explicit transaction is its own write transaction; a read phase runs in one read transaction.
#include <lmdb.h>

#include <cstring>
#include <stdexcept>

#include "dataset.h"
#include "store.h"

namespace qlnbench {

namespace {

constexpr size_t kMapSize = size_t{64} << 30;  // address space only; the file grows as written

// MDB_val takes the size first and the data second; the const_cast is needed because mv_data is
// non-const, and mdb_put only reads it.
MDB_val Bytes(const char* data, size_t size) { return MDB_val{size, const_cast<char*>(data)}; }

class LmdbStore : public Store {
 public:
  ~LmdbStore() override { Close(); }

  std::string Name() const override { return "lmdb"; }
  std::string Settings() const override {
    return std::string(mdb_version(nullptr, nullptr, nullptr)) +
           ": MDB_NOSYNC, map 64 GiB; main DB + alt DB (MDB_DUPSORT, alt -> key) kept by the caller; "
           "one write transaction per write outside batches; one read transaction per read phase";
  }

  void Open(const std::string& directory) override {
    Check(mdb_env_create(&env_), "mdb_env_create");
    // Room for the two named databases data and alt; this limit must be set before mdb_env_open.
    Check(mdb_env_set_maxdbs(env_, 2), "set_maxdbs");
    Check(mdb_env_set_mapsize(env_, kMapSize), "set_mapsize");
    // The directory holds LMDB's data and lock files.
    Check(mdb_env_open(env_, directory.c_str(), MDB_NOSYNC, 0600), "mdb_env_open");
    MDB_txn* txn = nullptr;
    // Named databases are created inside a write transaction, and their handles stay valid after
    // it commits.
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    Check(mdb_dbi_open(txn, "data", MDB_CREATE, &main_), "dbi data");
    Check(mdb_dbi_open(txn, "alt", MDB_CREATE | MDB_DUPSORT, &alt_), "dbi alt");
    Check(mdb_txn_commit(txn), "commit");
  }

  void Close() override {
    // A transaction left open by a failed phase is aborted before the environment closes.
    if (txn_ != nullptr) mdb_txn_abort(txn_);
    txn_ = nullptr;
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = nullptr;
  }

  void Begin() override { Check(mdb_txn_begin(env_, nullptr, 0, &txn_), "txn_begin"); }
  void Commit() override {
    MDB_txn* txn = txn_;
    txn_ = nullptr;
    Check(mdb_txn_commit(txn), "commit");
  }
  // Puts a read-only transaction in txn_ for Get and the scans to use; EndReads aborts it since it
  // has nothing to commit.
  void BeginReads() override { Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn_), "read txn"); }
  void EndReads() override {
    mdb_txn_abort(txn_);
    txn_ = nullptr;
  }

  void Insert(const char* key, const char* alt, const char* record, size_t length) override {
    // Begins a transaction of its own when none is open, so the two puts below commit together or
    // not at all.
    Writing w(this);
    MDB_val k = Bytes(key, kKeyLength);
    MDB_val d = Bytes(record, length);
    MDB_val a = Bytes(alt, kAltLength);
    Check(mdb_put(txn_, main_, &k, &d, MDB_NOOVERWRITE), "put");
    // The alt entry maps field 2 to the key; under MDB_DUPSORT each key sharing a field 2 value is
    // a separate sorted duplicate.
    Check(mdb_put(txn_, alt_, &a, &k, 0), "put alt");
    w.Done();
  }

  size_t Get(const char* key, char* out) override {
    MDB_val k = Bytes(key, kKeyLength);
    MDB_val d{0, nullptr};
    // Get and the scans use txn_ as it stands, so they run only inside BeginReads and EndReads or
    // Begin and Commit.
    const int rc = mdb_get(txn_, main_, &k, &d);
    if (rc == MDB_NOTFOUND) return 0;
    Check(rc, "get");
    // d points into the memory map and is valid only while the transaction lasts, so the record is
    // copied out, cut to kMaxRecordLength.
    const size_t n = d.mv_size < kMaxRecordLength ? d.mv_size : kMaxRecordLength;
    std::memcpy(out, d.mv_data, n);
    return n;
  }

  void Update(const char* key, const char* record, size_t length) override {
    Writing w(this);
    MDB_val k = Bytes(key, kKeyLength);
    MDB_val old{0, nullptr};
    Check(mdb_get(txn_, main_, &k, &old), "get (update)");
    // The alt index changes only when field 2 changed: the old pair is deleted by its exact key
    // value and the new pair added, all read from old before the main put can change the pages it
    // points into.
    if (std::memcmp(static_cast<const char*>(old.mv_data) + kAltOffset, record + kAltOffset, kAltLength) != 0) {
      MDB_val a = Bytes(static_cast<const char*>(old.mv_data) + kAltOffset, kAltLength);
      Check(mdb_del(txn_, alt_, &a, &k), "del alt (update)");
      MDB_val b = Bytes(record + kAltOffset, kAltLength);
      Check(mdb_put(txn_, alt_, &b, &k, 0), "put alt (update)");
    }
    MDB_val d = Bytes(record, length);
    Check(mdb_put(txn_, main_, &k, &d, 0), "put (update)");
    w.Done();
  }

  void Remove(const char* key) override {
    Writing w(this);
    MDB_val k = Bytes(key, kKeyLength);
    MDB_val old{0, nullptr};
    Check(mdb_get(txn_, main_, &k, &old), "get (remove)");
    // Field 2 is copied out because old points into pages that the deletes below may change.
    char alt[kAltLength];
    std::memcpy(alt, static_cast<const char*>(old.mv_data) + kAltOffset, kAltLength);
    MDB_val a = Bytes(alt, kAltLength);
    // Passing k as the data removes only this key's duplicate, not other keys with the same field
    // 2.
    Check(mdb_del(txn_, alt_, &a, &k), "del alt");
    // Null data deletes the key together with its single record.
    Check(mdb_del(txn_, main_, &k, nullptr), "del");
    w.Done();
  }

  uint64_t ScanPrimary() override {
    MDB_cursor* cursor = nullptr;
    Check(mdb_cursor_open(txn_, main_, &cursor), "cursor");
    MDB_val k, d;
    uint64_t count = 0;
    int rc;
    while ((rc = mdb_cursor_get(cursor, &k, &d, MDB_NEXT)) == 0) ++count;
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) Check(rc, "scan");
    return count;
  }

  uint64_t ScanAlternate() override {
    MDB_cursor* cursor = nullptr;
    Check(mdb_cursor_open(txn_, alt_, &cursor), "cursor alt");
    MDB_val a, k, d;
    uint64_t count = 0;
    int rc;
    // Each alt entry yields a key, looked up in the main database to read its record, so this scan
    // costs one extra lookup per record.
    while ((rc = mdb_cursor_get(cursor, &a, &k, MDB_NEXT)) == 0) {
      Check(mdb_get(txn_, main_, &k, &d), "get (alt scan)");
      ++count;
    }
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) Check(rc, "scan alt");
    return count;
  }

 private:
  // A write outside an explicit transaction runs in a transaction of its own.
  class Writing {
   public:
    // own_ records whether this guard began the transaction; inside a batch it leaves committing
    // to the caller's Commit.
    explicit Writing(LmdbStore* store) : store_(store), own_(store->txn_ == nullptr) {
      if (own_) store_->Begin();
    }
    void Done() {
      // Commit clears txn_ before committing, and own_ becomes false, so the destructor does
      // nothing afterwards.
      if (own_) store_->Commit();
      own_ = false;
    }
    // If a Check threw before Done, the guard's own transaction is aborted so nothing partial is
    // written and txn_ is clear for the next write.
    ~Writing() {
      if (own_ && store_->txn_ != nullptr) {
        mdb_txn_abort(store_->txn_);
        store_->txn_ = nullptr;
      }
    }

   private:
    LmdbStore* store_;
    bool own_;
  };

  static void Check(int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
  }

  MDB_env* env_ = nullptr;
  MDB_dbi main_ = 0;
  MDB_dbi alt_ = 0;
  MDB_txn* txn_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> MakeLmdbStore() { return std::make_unique<LmdbStore>(); }

}  // namespace qlnbench
