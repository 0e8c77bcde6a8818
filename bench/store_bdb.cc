// Berkeley DB: a B-tree of key -> record and a secondary B-tree on field 2 (sorted duplicates) kept by
// DB->associate; a private transactional environment with DB_TXN_NOSYNC (commits reach the OS, no
// fsync, like qlnio); operations outside an explicit transaction are auto-committed.
#include <db.h>

#include <cstring>
#include <stdexcept>

#include "dataset.h"
#include "store.h"

namespace qlnbench {

namespace {

// Both B-trees get this page size, which must be set before their open.
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kLockTableSize = 200000;  // a transaction of 1,000 writes takes many page locks

// The secondary key callback for DB->associate: the index key is the kAltLength bytes at
// kAltOffset inside the stored record, pointing into the record's own data instead of a copy. Each
// record must therefore be at least kAltOffset + kAltLength bytes long.
int AltOfRecord(DB* /*secondary*/, const DBT* /*key*/, const DBT* data, DBT* result) {
  std::memset(result, 0, sizeof *result);
  result->data = static_cast<char*>(data->data) + kAltOffset;
  result->size = static_cast<u_int32_t>(kAltLength);
  return 0;
}

// Wraps caller memory in a zeroed DBT; the const_cast is needed because DBT.data is non-const, and
// the puts and lookups here only read it.
DBT Bytes(const char* data, size_t size) {
  DBT dbt;
  std::memset(&dbt, 0, sizeof dbt);
  dbt.data = const_cast<char*>(data);
  dbt.size = static_cast<u_int32_t>(size);
  return dbt;
}

class BdbStore : public Store {
 public:
  ~BdbStore() override { Close(); }

  std::string Name() const override { return "bdb"; }
  std::string Settings() const override {
    int major = 0, minor = 0, patch = 0;
    db_version(&major, &minor, &patch);
    return "Berkeley DB " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) +
           ": private transactional environment, DB_TXN_NOSYNC, cache " + std::to_string(PeerCacheBytes() >> 10) +
           " KiB, 4 KiB pages; B-tree + associated secondary B-tree (DB_DUPSORT); reads without transactions";
  }

  // Cache, flags, lock table and log buffer (4u << 20, 4 MiB) must all be set before env->open;
  // the cache is one region of PeerCacheBytes() bytes.
  void Open(const std::string& directory) override {
    Check(db_env_create(&env_, 0), "db_env_create");
    Check(env_->set_cachesize(env_, 0, static_cast<u_int32_t>(PeerCacheBytes()), 1), "set_cachesize");
    Check(env_->set_flags(env_, DB_TXN_NOSYNC, 1), "set_flags");
    Check(env_->set_lk_max_locks(env_, kLockTableSize), "set_lk_max_locks");
    Check(env_->set_lk_max_objects(env_, kLockTableSize), "set_lk_max_objects");
    Check(env_->set_lg_bsize(env_, 4u << 20), "set_lg_bsize");
    Check(env_->open(env_, directory.c_str(),
                     DB_CREATE | DB_PRIVATE | DB_INIT_MPOOL | DB_INIT_TXN | DB_INIT_LOCK | DB_INIT_LOG, 0),
          "env open");
    // Log files that are no longer needed are removed on their own, so old logs do not pile up in
    // the directory.
    Check(env_->log_set_config(env_, DB_LOG_AUTO_REMOVE, 1), "log_set_config");
    Check(db_create(&db_, env_, 0), "db_create");
    Check(db_->set_pagesize(db_, kPageSize), "set_pagesize");
    Check(db_->open(db_, nullptr, "data.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0600), "open data");
    Check(db_create(&alt_, env_, 0), "db_create alt");
    Check(alt_->set_pagesize(alt_, kPageSize), "set_pagesize alt");
    // Lets many records share one field 2 value, with their entries kept sorted.
    Check(alt_->set_flags(alt_, DB_DUP | DB_DUPSORT), "set_flags alt");
    Check(alt_->open(alt_, nullptr, "alt.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0600), "open alt");
    // From here on every put and del on db_ also updates alt_, which is why Insert ignores its alt
    // argument.
    Check(db_->associate(db_, nullptr, alt_, AltOfRecord, DB_AUTO_COMMIT), "associate");
  }

  void Close() override {
    // An open transaction is aborted first, because databases and the environment should close
    // only after their transactions end.
    if (txn_ != nullptr) txn_->abort(txn_);
    txn_ = nullptr;
    // The secondary closes before the primary, and both before the environment.
    if (alt_ != nullptr) alt_->close(alt_, 0);
    alt_ = nullptr;
    if (db_ != nullptr) db_->close(db_, 0);
    db_ = nullptr;
    if (env_ != nullptr) env_->close(env_, 0);
    env_ = nullptr;
  }

  void Begin() override { Check(env_->txn_begin(env_, nullptr, &txn_, 0), "txn_begin"); }
  void Commit() override {
    // txn_ is cleared before the commit, so even a failed commit leaves no handle for Close to
    // abort; a DB_TXN cannot be used after commit either way.
    DB_TXN* txn = txn_;
    txn_ = nullptr;
    Check(txn->commit(txn, 0), "commit");
  }

  void Insert(const char* key, const char* /*alt*/, const char* record, size_t length) override {
    DBT k = Bytes(key, kKeyLength);
    DBT d = Bytes(record, length);
    // A repeated key fails with DB_KEYEXIST, which Check throws; a null txn_ outside Begin and
    // Commit makes the put auto-committed.
    Check(db_->put(db_, txn_, &k, &d, DB_NOOVERWRITE), "put");
  }

  size_t Get(const char* key, char* out) override {
    DBT k = Bytes(key, kKeyLength);
    // With DB_DBT_USERMEM the record is copied into out up to ulen bytes; a longer record fails
    // with DB_BUFFER_SMALL instead of being cut.
    DBT d = Bytes(out, 0);
    d.ulen = static_cast<u_int32_t>(kMaxRecordLength);
    d.flags = DB_DBT_USERMEM;
    const int rc = db_->get(db_, txn_, &k, &d, 0);
    // Absence returns 0 as the Store contract asks; any other error throws.
    if (rc == DB_NOTFOUND) return 0;
    Check(rc, "get");
    return d.size;
  }

  void Update(const char* key, const char* record, size_t length) override {
    DBT k = Bytes(key, kKeyLength);
    DBT d = Bytes(record, length);
    // Flags 0 overwrite the record, and the association rewrites its secondary entry from the new
    // record.
    Check(db_->put(db_, txn_, &k, &d, 0), "put (update)");
  }

  void Remove(const char* key) override {
    DBT k = Bytes(key, kKeyLength);
    Check(db_->del(db_, txn_, &k, 0), "del");
  }

  uint64_t ScanPrimary() override {
    DBC* cursor = nullptr;
    // A cursor with no transaction; DB_NEXT on a fresh cursor starts at the first key.
    Check(db_->cursor(db_, nullptr, &cursor, 0), "cursor");
    DBT k = Bytes(nullptr, 0);
    DBT d = Bytes(nullptr, 0);
    uint64_t count = 0;
    int rc;
    while ((rc = cursor->get(cursor, &k, &d, DB_NEXT)) == 0) ++count;
    cursor->close(cursor);
    // Only DB_NOTFOUND marks a normal end, and the cursor is already closed before any throw.
    if (rc != DB_NOTFOUND) Check(rc, "scan");
    return count;
  }

  uint64_t ScanAlternate() override {
    DBC* cursor = nullptr;
    Check(alt_->cursor(alt_, nullptr, &cursor, 0), "cursor alt");
    DBT s = Bytes(nullptr, 0);
    DBT k = Bytes(nullptr, 0);
    DBT d = Bytes(nullptr, 0);
    uint64_t count = 0;
    int rc;
    while ((rc = cursor->pget(cursor, &s, &k, &d, DB_NEXT)) == 0) ++count;
    cursor->close(cursor);
    if (rc != DB_NOTFOUND) Check(rc, "scan alt");
    return count;
  }

 private:
  static void Check(int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string(what) + ": " + db_strerror(rc));
  }

  DB_ENV* env_ = nullptr;
  DB* db_ = nullptr;
  DB* alt_ = nullptr;
  DB_TXN* txn_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> MakeBdbStore() { return std::make_unique<BdbStore>(); }

}  // namespace qlnbench
