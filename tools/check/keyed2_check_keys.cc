// The second-format verifier's key passes: the continuation pieces of long records, and every key's
// tree (check/index_tree_walk.h, through the maps: a node is a logical block in the index state) with
// the records it reaches (check/key_reachability.h, the keys' suffix being the record's serial).
#include <map>
#include <set>
#include <vector>

#include "check/index_tree_walk.h"
#include "check/key_reachability.h"
#include "check/keyed2_check_context.h"
#include "keyed2/keyed2_format.h"

namespace qln::tools::check2 {

using namespace qln::keyed2;

namespace {

class Keyed2IndexNodes : public check::IndexNodes {
 public:
  explicit Keyed2IndexNodes(Context& c) : c_(c) {}

  const uint8_t* Node(uint32_t number, int32_t key) override {
    const auto live = c_.live.find(number);
    if (live == c_.live.end() || live->second.state != kBlockIndex) {
      c_.Add("block " + std::to_string(number) + " is not an index block of the file", 0, -1, key + 1);
      return nullptr;
    }
    if (!reached_.insert(number).second) {
      c_.Add("index block reached a second time", number, -1, key + 1);
      return nullptr;
    }
    std::vector<uint8_t>& node = nodes_[number];
    node = c_.Read(live->second.physical);
    // A block that is not what its map entry says was reported with the blocks.
    if (node.empty() || BlockType(node.data()) != kBlockIndex || BlockNumber(node.data()) != number) return nullptr;
    return node.data();
  }

  void Report(std::string what, uint32_t number, int32_t entry, int32_t key) override {
    c_.Add(std::move(what), number, entry, key + 1);
  }

  const std::set<uint32_t>& Reached() const { return reached_; }

 private:
  Context& c_;
  std::set<uint32_t> reached_;
  std::map<uint32_t, std::vector<uint8_t>> nodes_;  // kept while the walk holds them
};

}  // namespace

void CheckContinuations(Context& c) {
  std::set<uint32_t> visited;
  for (const auto& [address, record] : c.records) {
    for (auto link = c.nextPiece.find(address); link != c.nextPiece.end(); link = c.nextPiece.find(link->second)) {
      if (c.continuationPieces.count(link->second) == 0 || !visited.insert(link->second).second) {
        c.Add("the link to the next piece names no continuation piece, or one reached before", address);
        break;
      }
    }
  }
  if (visited.size() != c.continuationPieces.size()) {
    c.Add(std::to_string(c.continuationPieces.size() - visited.size()) + " continuation pieces are reached from no record");
  }
}

void CheckKeyTrees(Context& c) {
  if (c.keys.empty()) return;  // the chain pass reported the definitions it could not read
  const uint8_t* header = c.header.data();
  c.layout.lengthPrefixedFields = HasLengthPrefixedFields(header);
  c.layout.separator = SeparatorCharacter(header);
  c.layout.paddedKeys = (header[kHeaderOptionA] & kOptionAPaddedKeys) != 0;
  const bool records = MaxRecordLength(header) != 0;
  Keyed2IndexNodes nodes(c);
  for (size_t k = 0; k < c.keys.size(); ++k) {
    const int32_t key = static_cast<int32_t>(k);
    std::vector<check::LeafEntry> leaves;
    const uint32_t root = Root(header, key);
    if (root != 0) check::WalkIndexTree(nodes, {key, c.keys[k].storedLength, c.blockSize, records}, root, &leaves);
    if (!records) continue;
    const check::ReachabilityInput in{&c.keys[k], key, &c.layout, ExternalKeyLength(header), true, &c.records, &leaves,
                                      [&c](std::string what, uint32_t address, int32_t entry, int32_t number) {
                                        c.Add(std::move(what), address, entry, number + 1);
                                      }};
    check::CheckKeyReachability(in);
  }
  for (const auto& [logical, live] : c.live) {
    if (live.state == kBlockIndex && nodes.Reached().count(logical) == 0) {
      c.Add("index block reached from no key", logical);
    }
  }
}

}  // namespace qln::tools::check2
