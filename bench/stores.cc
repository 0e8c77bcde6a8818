// Which stores this build holds, and the settings shared by the peers.
#include "store.h"

namespace qlnbench {

namespace {
// Defaults to 8 MiB (8 << 20 = 8,388,608 bytes), reachable only through the setter and getter
// below.
uint64_t peerCacheBytes = 8ULL << 20;
}

void SetPeerCacheBytes(uint64_t bytes) { peerCacheBytes = bytes; }
uint64_t PeerCacheBytes() { return peerCacheBytes; }

// The three qlnio variants are always listed first; each peer is added only when its build macro
// is defined.
std::vector<StoreChoice> AvailableStores() {
  std::vector<StoreChoice> stores;
  stores.push_back({"qlnio", MakeQlnioStore});
  stores.push_back({"qlnio-ret", MakeQlnioTunedStore});
  stores.push_back({"qlnio-ret-cache", MakeQlnioLargeCacheStore});
#ifdef QLNIO_BENCH_HAVE_SQLITE
  stores.push_back({"sqlite", MakeSqliteStore});
#endif
#ifdef QLNIO_BENCH_HAVE_BDB
  stores.push_back({"bdb", MakeBdbStore});
#endif
#ifdef QLNIO_BENCH_HAVE_LMDB
  stores.push_back({"lmdb", MakeLmdbStore});
#endif
  return stores;
}

}  // namespace qlnbench
