// qlnio through its C interface: a first-format file in the block format with 4 KiB blocks, key 1 on
// field 1 (the 8-digit key, unique) and key 2 on field 2 (duplicates allowed).
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "create/keyed_create.h"
#include "dataset.h"
#include "qlnio.h"
#include "qlnio_store.h"
#include "store.h"

#if !defined(RM_ENV_HEADER_RETENTION)
#include "core/records.h"  // settings not yet exported: set the environment's fields directly
#endif

namespace qlnbench {

namespace {

constexpr uint8_t kBlockSizeCode4KiB = 3;  // blocks of (code + 1) KiB

// Default keeps default settings; Tuned turns on settings 1 and 2; TunedLargeCache also sets
// QLN_CACHE_BLOCKS before opening.
enum class Variant { Default, Tuned, TunedLargeCache };

class QlnioStore : public Store {
 public:
  explicit QlnioStore(Variant variant) : variant_(variant) {}
  ~QlnioStore() override { Close(); }

  std::string Name() const override {
    return variant_ == Variant::Default ? "qlnio" : variant_ == Variant::Tuned ? "qlnio-ret" : "qlnio-ret-cache";
  }
  std::string Settings() const override {
    const std::string file = "block format, 4 KiB blocks, keys 1 and 2; ";
    if (variant_ == Variant::Default) return file + "default settings";
    const std::string tuned = file + "header retention (1) and cached stepping (2) on";
    if (variant_ == Variant::Tuned) return tuned;
    return tuned + "; QLN_CACHE_BLOCKS=" + std::to_string(CacheBlocks()) + " (the peers' cache size)";
  }

  void Open(const std::string& directory) override {
    // Each Open creates the file afresh from CreateQlnioBenchFile's design before opening it.
    const std::string path = directory + "/bench.dat";
    const std::string problem = CreateQlnioBenchFile(path);
    if (!problem.empty()) throw std::runtime_error("create: " + problem);
    // Each store runs in its own child process, so the variable reaches this store's opens only.
    if (variant_ == Variant::TunedLargeCache) setenv("QLN_CACHE_BLOCKS", std::to_string(CacheBlocks()).c_str(), 1);
    // Both tuned variants get settings 1 and 2.
    env_ = OpenQlnioEnvironment(variant_ != Variant::Default);
    int32_t error = 0;
    // Opened with flags 0, not RMK_OPEN_READONLY, since this store also writes.
    h_ = RMK_OpenExt(env_, path.c_str(), nullptr, 0, 0, &error);
    if (h_ == RMK_BAD_HANDLE) throw std::runtime_error("open failed, error " + std::to_string(error));
  }

  void Close() override {
    // A failed open leaves RMK_BAD_HANDLE in h_, which must not be closed; Close also runs from
    // the destructor after such a failure.
    if (h_ != nullptr && h_ != RMK_BAD_HANDLE) RMK_close(h_);
    h_ = nullptr;
    if (env_ != nullptr) RMK_DeAllocEnv(env_);
    env_ = nullptr;
  }

  void Begin() override {
    if (RMK_BeginTX(env_) < 0) throw std::runtime_error("begin transaction failed");
  }
  void Commit() override {
    if (RMK_CommitTX(env_) < 0) throw std::runtime_error("commit failed");
  }

  // The file's keys are defined on fields 1 and 2 of the record, so only the record is passed and
  // key and alt go unused.
  void Insert(const char* /*key*/, const char* /*alt*/, const char* record, size_t length) override {
    Check(RMK_insert(h_, record, static_cast<int32_t>(length), nullptr, 0), "insert");
  }

  size_t Get(const char* key, char* out) override {
    // Seeks key 1 for an exact kKeyLength match; any non-zero result counts as absent and returns
    // 0.
    if (RMK_seek(h_, key, static_cast<int32_t>(kKeyLength), 1) != 0) return 0;
    // Reads the record the seek positioned on.
    const int32_t n = RMK_read(h_, out, static_cast<int32_t>(kMaxRecordLength), RMK_READ_CURRENT);
    Check(n, "read current");
    return static_cast<size_t>(n);
  }

  void Update(const char* /*key*/, const char* record, size_t length) override {
    Check(RMK_update(h_, record, static_cast<int32_t>(length), nullptr, 0), "update");
  }

  void Remove(const char* key) override { Check(RMK_remove(h_, key, static_cast<int32_t>(kKeyLength)), "remove"); }

  uint64_t ScanPrimary() override { return ScanQlnioKey(h_, 1, UINT64_MAX); }
  uint64_t ScanAlternate() override { return ScanQlnioKey(h_, 2, UINT64_MAX); }

 private:
  // A negative result throws with the handle's error number and text; non-negative values pass
  // through.
  void Check(int32_t result, const char* what) {
    if (result < 0) {
      throw std::runtime_error(std::string(what) + ": error " + std::to_string(RMK_geterrno(h_)) + " " +
                               RMK_strerr(h_));
    }
  }

  // 4096 matches the 4 KiB blocks; a peer cache of 64 MiB gives 16,384 blocks.
  static uint64_t CacheBlocks() { return PeerCacheBytes() / 4096; }

  Variant variant_;
  Environment* env_ = nullptr;
  FileHandle* h_ = nullptr;
};

}  // namespace

std::string CreateQlnioBenchFile(const std::string& path) {
  qln::tools::KeyedFileDesign design;
  // Code 3 gives blocks of 3 + 1 = 4 KiB.
  design.blockSizeCode = kBlockSizeCode4KiB;
  design.blockFormat = true;
  design.maxRecordLength = static_cast<int16_t>(kMaxRecordLength);
  // Key 1 is built from field 1 and key 2 from field 2, each a single segment of kKeyLength or
  // kAltLength bytes.
  design.keys = {
      {{qln::tools::SegmentDesign{1, 0, static_cast<uint8_t>(kKeyLength)}}},
      {{qln::tools::SegmentDesign{2, 0, static_cast<uint8_t>(kAltLength)}}},
  };
  return qln::tools::CreateKeyedFile(path, design);
}

// Allocation failure throws; when tuned, header retention and cached stepping are enabled through
// RMSetEnvMode where those modes exist, or by writing the environment's fields otherwise.
Environment* OpenQlnioEnvironment(bool tuned) {
  Environment* env = RMK_AllocEnv();
  if (env == nullptr) throw std::runtime_error("cannot make an environment");
  if (tuned) {
#if defined(RM_ENV_HEADER_RETENTION)
    if (RMSetEnvMode(env, RM_ENV_HEADER_RETENTION, 1) == RM_REFUSED ||
        RMSetEnvMode(env, RM_ENV_CACHED_STEPPING, 1) == RM_REFUSED) {
      throw std::runtime_error("settings 1 and 2 refused");
    }
#else
    env->headerRetention = 1;
    env->cachedStepping = 1;
#endif
  }
  return env;
}

void SetLockOnlyWhenAsked(Environment* env) {
#if defined(RM_ENV_LOCK_OPTIONS)
  if (RMSetEnvMode(env, RM_ENV_LOCK_OPTIONS, 1) == RM_REFUSED) throw std::runtime_error("setting 3 refused");
#else
  env->lockOptions = 1;
#endif
}

uint64_t ScanQlnioKey(FileHandle* h, int32_t keyNumber, uint64_t limit) {
  char buffer[kMaxRecordLength];
  RMK_seek(h, "", -1, keyNumber);  // before the first entry of the key
  uint64_t count = 0;
  while (count < limit && RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT) >= 0) ++count;
  // The loop stops at the limit or on a failed read, and below the limit only end of file is a
  // normal stop: limit 10 on a 4-record file reads 4, the fifth read fails with RMK_E_END_OF_FILE,
  // and 4 is returned.
  if (count < limit && RMK_geterrno(h) != RMK_E_END_OF_FILE) {
    throw std::runtime_error("scan by key " + std::to_string(keyNumber) + ": error " +
                             std::to_string(RMK_geterrno(h)));
  }
  return count;
}

// Each call returns a new store; the variant changes only Name, Settings and Open.
std::unique_ptr<Store> MakeQlnioStore() { return std::make_unique<QlnioStore>(Variant::Default); }
std::unique_ptr<Store> MakeQlnioTunedStore() { return std::make_unique<QlnioStore>(Variant::Tuned); }
std::unique_ptr<Store> MakeQlnioLargeCacheStore() { return std::make_unique<QlnioStore>(Variant::TunedLargeCache); }

}  // namespace qlnbench
