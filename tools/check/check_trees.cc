// The verifier's tree pass: walks every key's B-tree from its root (check/index_tree_walk.h); this
// file says which blocks are index nodes of the first format: an address of a block of the file, an
// index block whose stored address is its own, reached once.
#include "check/check_context.h"
#include "keys/index_node_format.h"
#include "keyed/keyed_format.h"

namespace qln::tools::check {

namespace {

using namespace qln::keyed;

class KeyedIndexNodes : public IndexNodes {
 public:
  explicit KeyedIndexNodes(CheckContext* ctx) : ctx_(ctx) {}

  const uint8_t* Node(uint32_t address, int32_t key) override {
    const uint8_t* node = ctx_->Block(address);
    if (node == nullptr || (address & 0xFF) != 0 || address < kFirstBlockOffset) {
      ctx_->Report("index block " + Hex(address) + " is not a block of the file", 0, -1, key);
      return nullptr;
    }
    if (!ctx_->blocksInUse.insert(address).second) {
      ctx_->Report("index block reached a second time", address, -1, key);
      return nullptr;
    }
    ++ctx_->report->indexBlocks;
    if (BlockType(node) != kBlockIndex) {
      ctx_->Report("block type " + std::to_string(BlockType(node)) + " where an index block belongs", address, -1, key);
      return nullptr;
    }
    if (BlockOwnAddress(node) != address) {
      ctx_->Report("stored address " + Hex(BlockOwnAddress(node)) + " differs", address, -1, key);
    }
    return node;
  }

  void Report(std::string what, uint32_t address, int32_t entry, int32_t key) override {
    ctx_->Report(std::move(what), address, entry, key);
  }

 private:
  CheckContext* ctx_;
};

}  // namespace

void CheckTrees(CheckContext* ctx) {
  KeyedIndexNodes nodes(ctx);
  for (size_t k = 0; k < ctx->keys.size(); ++k) {
    const uint32_t root = Root(ctx->header, static_cast<int32_t>(k));
    if (root == 0) continue;
    const TreeShape shape{static_cast<int32_t>(k), ctx->keys[k].storedLength, ctx->blockSize, ctx->maxRecordLength != 0};
    WalkIndexTree(nodes, shape, root, &ctx->leafEntries[k]);
  }
}

}  // namespace qln::tools::check
