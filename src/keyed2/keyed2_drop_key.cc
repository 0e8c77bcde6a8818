// DropKey of the second keyed format: an alternate key goes away with its whole index, its key
// definition record and its root, in one operation (one commit of the block store).
#include <algorithm>
#include <vector>

#include "core/errors.h"
#include "core/registry.h"
#include "keyed2/chain_records.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

// Renumbers the key definition records from `first` on to their positions in the chain.
void RenumberDefinitions(FileHandle* h, int32_t first, int32_t count) {
  std::vector<uint8_t> payload;
  for (int32_t k = first; k < count; ++k) {
    if (ReadChainRecord(h, StoreOf(h), Chain::kKeyDefinitions, k, &payload) != 0 || payload.empty()) {
      RaiseError(h, RMK_E_BUFFER_CONTENTS);
    }
    payload[kKeyDefNumber] = static_cast<uint8_t>(k);
    PutChainRecord(h, StoreOf(h), Chain::kKeyDefinitions, k, payload.data(), static_cast<int32_t>(payload.size()));
  }
}

// The header's key fields once key k of `keys` is gone: the roots above it move down one place, the
// slot they leave is cleared, and the counts and the key buffer base follow the keys that remain.
void DropKeyFromHeader(BlockStore* store, const std::vector<KeyDefinition>& keys, int32_t k) {
  uint8_t* header = MutableHeader(store);
  const auto count = static_cast<int32_t>(keys.size());
  for (int32_t j = k; j + 1 < count; ++j) SetRoot(header, j, Root(header, j + 1));
  SetRoot(header, count - 1, 0);
  int32_t widest = 0;
  int32_t segments = 0;
  for (int32_t j = 0; j < count; ++j) {
    if (j == k) continue;
    widest = std::max(widest, keys[static_cast<size_t>(j)].segmentWidth);
    segments += static_cast<int32_t>(keys[static_cast<size_t>(j)].segments.size());
  }
  header[kHeaderKeyBufferBase] = static_cast<uint8_t>(widest + 4);
  header[kHeaderKeyCount] = static_cast<uint8_t>(count - 1);
  PutBE16(header + kHeaderSegmentCount, static_cast<uint16_t>(segments));
}

}  // namespace

int32_t Keyed2DropKey(FileHandle* h, int32_t k) {
  Keyed2FileState& state = FileState(h);
  const auto count = static_cast<int32_t>(state.keys.size());
  if (k < 1 || k >= count || k > kMaxKeys - 1) RaiseError(h, RMK_E_KEY_NUMBER);
  // The key definitions in memory change with the file: a rollback could not bring them back.
  if (h->env->inTransaction != 0) RaiseError(h, RMK_E_TX_OPEN);
  LockHeader(h);
  BeginChange(h);
  const uint32_t root = Root(Header(state.store), k);
  FreeIndexTree(h, root, state.keys[static_cast<size_t>(k)].storedLength);
  RemoveChainRecord(h, StoreOf(h), Chain::kKeyDefinitions, k);
  RenumberDefinitions(h, k, count - 1);
  DropKeyFromHeader(StoreOf(h), state.keys, k);
  EndChange(h);
  UnlockHeader(h, 0, 0);
  // Committed: the open file forgets the key too.
  EnterFile(h);
  state.keys.erase(state.keys.begin() + k);
  state.keyNames.erase(state.keyNames.begin() + k);
  state.lastSerialSegment = LastSerialSegment(state.keys);
  h->file->keyCount = count - 1;
  SelectKey(h, 0);
  h->activeKey = 0;
  LeaveFile(h);
  return 0;
}

}  // namespace qln::keyed2
