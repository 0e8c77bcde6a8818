// SQLite: one table without row ids (the key is the primary key), an index on field 2, prepared
// statements reused; write-ahead log with synchronous=OFF (no fsync, like qlnio), a raised page cache.
#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

#include "dataset.h"
#include "store.h"

namespace qlnbench {

namespace {

// Prepared statements live from Open to Close, and each is reset after use so it can be stepped
// again with new bindings.
class SqliteStore : public Store {
 public:
  ~SqliteStore() override { Close(); }

  std::string Name() const override { return "sqlite"; }
  std::string Settings() const override {
    return std::string("SQLite ") + sqlite3_libversion() +
           ": journal_mode=WAL, synchronous=OFF, page_size=4096, cache_size=" + std::to_string(PeerCacheBytes() >> 10) +
           " KiB; table WITHOUT ROWID (k PRIMARY KEY, alt, v) + index on alt; reads inside one read transaction";
  }

  void Open(const std::string& directory) override {
    const std::string path = directory + "/bench.sqlite";
    // SQLITE_OPEN_NOMUTEX opens the connection in multi-thread mode, without a per-connection
    // mutex.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      throw std::runtime_error("open: " + std::string(sqlite3_errmsg(db_)));
    }
    // page_size takes effect only before the first table is created, so it is set first.
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=OFF");
    // A negative cache_size is in KiB; PeerCacheBytes() >> 10 turns bytes into KiB, so 64 MiB
    // becomes cache_size=-65536.
    Exec("PRAGMA cache_size=-" + std::to_string(PeerCacheBytes() >> 10));
    // WITHOUT ROWID keeps the rows inside the primary key B-tree itself.
    Exec("CREATE TABLE r(k TEXT PRIMARY KEY, alt TEXT NOT NULL, v BLOB NOT NULL) WITHOUT ROWID");
    Exec("CREATE INDEX r_alt ON r(alt)");
    insert_ = Prepare("INSERT INTO r(k, alt, v) VALUES(?1, ?2, ?3)");
    get_ = Prepare("SELECT v FROM r WHERE k = ?1");
    update_ = Prepare("UPDATE r SET v = ?2 WHERE k = ?1");
    remove_ = Prepare("DELETE FROM r WHERE k = ?1");
    scanPrimary_ = Prepare("SELECT v FROM r ORDER BY k");
    // INDEXED BY forces r_alt; preparing fails if that index cannot be used.
    scanAlternate_ = Prepare("SELECT v FROM r INDEXED BY r_alt ORDER BY alt");
    // BEGIN and COMMIT are prepared once like the others and run through Step.
    begin_ = Prepare("BEGIN");
    commit_ = Prepare("COMMIT");
  }

  void Close() override {
    // sqlite3_finalize does nothing on null, so Close also works after a failed or absent Open;
    // statements are finalized before the connection closes.
    for (sqlite3_stmt** s : {&insert_, &get_, &update_, &remove_, &scanPrimary_, &scanAlternate_, &begin_, &commit_}) {
      sqlite3_finalize(*s);
      *s = nullptr;
    }
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  void Begin() override { Step(begin_, SQLITE_DONE); }
  void Commit() override { Step(commit_, SQLITE_DONE); }
  // Each read phase runs inside one transaction, so all its reads see one snapshot.
  void BeginReads() override { Begin(); }
  void EndReads() override { Commit(); }

  void Insert(const char* key, const char* alt, const char* record, size_t length) override {
    // SQLITE_STATIC binds without copying, so the buffers must stay unchanged until the step,
    // which happens within this call.
    sqlite3_bind_text(insert_, 1, key, static_cast<int>(kKeyLength), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, alt, static_cast<int>(kAltLength), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 3, record, static_cast<int>(length), SQLITE_STATIC);
    Step(insert_, SQLITE_DONE);
  }

  size_t Get(const char* key, char* out) override {
    sqlite3_bind_text(get_, 1, key, static_cast<int>(kKeyLength), SQLITE_STATIC);
    size_t n = 0;
    const int rc = sqlite3_step(get_);
    if (rc == SQLITE_ROW) {
      // The blob pointer is valid only until the reset below, so the bytes are copied first, cut
      // to kMaxRecordLength.
      n = static_cast<size_t>(sqlite3_column_bytes(get_, 0));
      if (n > kMaxRecordLength) n = kMaxRecordLength;
      std::memcpy(out, sqlite3_column_blob(get_, 0), n);
    } else if (rc != SQLITE_DONE) {
      // SQLITE_DONE means no row, leaving n at 0.
      Fail("get");
    }
    // Reset on both the found and the absent path so the next Get can bind again.
    sqlite3_reset(get_);
    return n;
  }

  void Update(const char* key, const char* record, size_t length) override {
    sqlite3_bind_text(update_, 1, key, static_cast<int>(kKeyLength), SQLITE_STATIC);
    sqlite3_bind_blob(update_, 2, record, static_cast<int>(length), SQLITE_STATIC);
    Step(update_, SQLITE_DONE);
  }

  void Remove(const char* key) override {
    sqlite3_bind_text(remove_, 1, key, static_cast<int>(kKeyLength), SQLITE_STATIC);
    Step(remove_, SQLITE_DONE);
  }

  uint64_t ScanPrimary() override { return Scan(scanPrimary_); }
  uint64_t ScanAlternate() override { return Scan(scanAlternate_); }

 private:
  uint64_t Scan(sqlite3_stmt* s) {
    char buffer[kMaxRecordLength];
    uint64_t count = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      size_t n = static_cast<size_t>(sqlite3_column_bytes(s, 0));
      // Each value is copied into a local buffer so its bytes are actually read.
      std::memcpy(buffer, sqlite3_column_blob(s, 0), n < sizeof buffer ? n : sizeof buffer);
      ++count;
    }
    if (rc != SQLITE_DONE) Fail("scan");
    // Reset only after SQLITE_DONE; a failing scan throws first.
    sqlite3_reset(s);
    return count;
  }

  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) Fail(sql);
    return s;
  }

  // Reset comes before the check so the statement can run again even when Fail throws; sqlite3_sql
  // still gives its text after a reset.
  void Step(sqlite3_stmt* s, int expected) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != expected) Fail(sqlite3_sql(s));
  }

  // The message is the connection's most recent error.
  [[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db_)); }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* scanPrimary_ = nullptr;
  sqlite3_stmt* scanAlternate_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> MakeSqliteStore() { return std::make_unique<SqliteStore>(); }

}  // namespace qlnbench
