/*
 * Tests the index tree's search, stepping, insert and delete over nodes kept in an in-memory map.
 * NodeStore writes nodes in the block layout and builds IndexTree values whose access callbacks
 * read, change, allocate and release those nodes, turning errors raised through fail, and fetches
 * of missing nodes, into thrown Failure values. The fixture builds a fixed two-leaf tree for the
 * search and step tests; the change tests start from an empty tree (root 0) and check every node's
 * shape with CheckedKeys. Each SearchTree call fills the SearchPath and TreePosition that
 * StepTree, InsertTreeEntry and DeleteTreeEntry then work from.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "keys/index_tree.h"
#include "qlnio.h"
#include "support/test_seed.h"

namespace {

// Key bytes per value; a stored value is one length byte plus kWidth bytes.
constexpr int32_t kWidth = 2;  // L
// Node size in bytes; with kWidth 2 it gives a capacity of 8 entries (see Tree).
constexpr int32_t kBlock = 64;

// Thrown by the access callbacks so a test can catch the error number the tree raised.
struct Failure {
  int32_t number;
};

// Index nodes kept in memory, addressed by number.
struct NodeStore {
  // Each node is a full kBlock-byte image, keyed by its address.
  std::map<uint32_t, std::vector<uint8_t>> nodes;

  struct Entry {
    int32_t pointer;
    std::string key;  // "\xFF" alone stands for the end marker
  };

  // Writes a node image: own address big-endian from byte 1, entry count at kNodeCount, then
  // entries of kWidth + 5 bytes each (4-byte big-endian pointer, length byte, key bytes). Replaces
  // any node already at `address`.
  void Put(uint32_t address, const std::vector<Entry>& entries) {
    std::vector<uint8_t> node(kBlock, 0);
    node[0] = 254;
    qln::PutBE32(&node[1], address);
    node[qln::kNodeCount] = static_cast<uint8_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      uint8_t* e = &node[qln::kNodeEntries + i * (kWidth + 5)];
      qln::PutBE32(e, static_cast<uint32_t>(entries[i].pointer));
      // The end marker fills the length byte and all key bytes with 0xFF.
      if (entries[i].key == "\xFF") {
        std::memset(e + 4, 0xFF, kWidth + 1);
      } else {
        e[4] = static_cast<uint8_t>(entries[i].key.size());
        std::memcpy(e + 5, entries[i].key.data(), entries[i].key.size());
      }
    }
    nodes[address] = node;
  }

  // Allocated nodes start here so they never collide with the fixture's addresses 10, 100 and 200.
  uint32_t nextAddress = 10000;
  // Addresses given back through releaseNode, in release order.
  std::vector<uint32_t> released;

  // The first format's numbers: a damaged node is 10, a path past 16 levels is "not found".
  static constexpr qln::TreeErrors kFirstFormatErrors{RMK_E_KEY_BUFFER_READ, RMK_E_INVALID_KEY};

  // The returned tree keeps `this` as its callback context, so the store must outlive it and stay
  // in place.
  qln::IndexTree Tree(uint32_t root, qln::TreeErrors errors = kFirstFormatErrors) {
    qln::IndexTree tree{};
    tree.errors = errors;
    tree.access.context = this;
    tree.access.fetchNode = [](void* context, uint32_t address) -> const uint8_t* {
      auto& store = *static_cast<NodeStore*>(context);
      auto it = store.nodes.find(address);
      // A fetch of an absent node raises RMK_E_KEY_HEADER_ADDRESS; a released node is erased, so a
      // later fetch of it fails here too.
      if (it == store.nodes.end()) throw Failure{RMK_E_KEY_HEADER_ADDRESS};
      return it->second.data();
    };
    tree.access.fail = [](void*, int32_t number) { throw Failure{number}; };
    tree.access.changeNode = [](void* context, uint32_t address) -> uint8_t* {
      auto& store = *static_cast<NodeStore*>(context);
      auto it = store.nodes.find(address);
      if (it == store.nodes.end()) throw Failure{RMK_E_KEY_HEADER_ADDRESS};
      return it->second.data();
    };
    // A new node starts empty (count 0) and is stored at once, so changeNode can find it.
    tree.access.allocateNode = [](void* context) -> uint32_t {
      auto& store = *static_cast<NodeStore*>(context);
      const uint32_t address = store.nextAddress++;
      store.Put(address, {});
      return address;
    };
    tree.access.releaseNode = [](void* context, uint32_t address) {
      auto& store = *static_cast<NodeStore*>(context);
      store.nodes.erase(address);
      store.released.push_back(address);
    };
    // The store keeps no root of its own; the tests read tree.root instead.
    tree.access.setRoot = [](void*, uint32_t) {};
    tree.root = root;
    tree.keyWidth = kWidth;
    // (64 - 6) / (2 + 5) = 58 / 7 = 8 entries per node.
    tree.capacity = (kBlock - 6) / (kWidth + 5);
    return tree;
  }
};

// Builds the stored form of a caller key: length byte, key bytes, then zero padding to kWidth.
std::vector<uint8_t> Value(const std::string& key) {
  std::vector<uint8_t> value(kWidth + 1, 0);
  value[0] = static_cast<uint8_t>(key.size());
  std::memcpy(&value[1], key.data(), key.size());
  return value;
}

// Reads a value's length byte to size the key; an end-marker or past-the-leaf position reads as
// whatever length its byte holds.
std::string KeyOf(const qln::TreePosition& p) { return std::string(reinterpret_cast<const char*>(p.key + 1), p.key[0]); }

// Two leaves under one root. Leaf 100 once held "E", so its separator still says "E" though its
// largest entry is "C" now.
class IndexTreeTest : public ::testing::Test {
 protected:
  // Leaf entries point at negated record numbers (-1 is record 1); the end marker's pointer is 0,
  // and root 10 points at the leaves by address.
  void SetUp() override {
    store_.Put(100, {{-1, "A"}, {-3, "C"}});
    store_.Put(200, {{-6, "F"}, {-7, "G"}, {0, "\xFF"}});
    store_.Put(10, {{100, "E"}, {200, "\xFF"}});
    tree_ = store_.Tree(10);
  }
  // Returns 0 on an exact match and 3 when the position is at the next greater entry or past the
  // leaf.
  int32_t Search(const std::string& key, bool walk = false) {
    return qln::SearchTree(tree_, Value(key).data(), walk, &path_, &position_);
  }
  NodeStore store_;
  qln::IndexTree tree_{};
  qln::SearchPath path_{};
  qln::TreePosition position_{};
};

TEST_F(IndexTreeTest, SearchFindsExactAndNextGreaterEntries) {
  struct Case {
    std::string key;
    int32_t result;
    std::string found;  // "" when past the last entry of the leaf
    uint32_t record;
  };
  // "" sorts before "A", so it lands on A; "D" passes C in leaf 100 and finds no greater entry
  // there, leaving record 0 and an empty key.
  const Case cases[] = {
      {"A", 0, "A", 1}, {"C", 0, "C", 3}, {"G", 0, "G", 7}, {"B", 3, "C", 3},
      {"", 3, "A", 1},  {"F", 0, "F", 6}, {"AA", 3, "C", 3},  // longer sorts after its prefix
      {"D", 3, "", 0},  // without the walk the stale separator leaves the position past leaf 100
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Search(c.key), c.result) << c.key;
    EXPECT_EQ(KeyOf(position_), c.found) << c.key;
    EXPECT_EQ(position_.record, c.record) << c.key;
  }
  // With the walk, the search climbs from leaf 100 to its parent and down to leaf 200's first
  // entry.
  EXPECT_EQ(Search("D", true), 3);
  EXPECT_EQ(KeyOf(position_), "F") << "the walk climbs to the next leaf";
  EXPECT_EQ(position_.block, 200u);
}

TEST_F(IndexTreeTest, StepsCrossLeavesAndStopAtBothEnds) {
  ASSERT_EQ(Search("A"), 0);
  std::string forward;
  while (qln::StepTree(tree_, &path_, 1, &position_) == 0) forward += KeyOf(position_);
  EXPECT_EQ(forward, "CFG") << "the end marker ends the walk with error 4";

  ASSERT_EQ(Search("G"), 0);
  std::string backward;
  int32_t result;
  while ((result = qln::StepTree(tree_, &path_, -1, &position_)) == 0) backward += KeyOf(position_);
  EXPECT_EQ(result, RMK_E_END_OF_FILE);
  EXPECT_EQ(backward, "FCA");

  ASSERT_EQ(Search("A"), 0);
  // A step of 3 moves from A past C and F to G, crossing from leaf 100 to leaf 200.
  EXPECT_EQ(qln::StepTree(tree_, &path_, 3, &position_), 0);
  EXPECT_EQ(KeyOf(position_), "G");
  ASSERT_EQ(Search("D"), 3);  // past leaf 100: a step of 0 lands on the next leaf's first entry
  EXPECT_EQ(qln::StepTree(tree_, &path_, 0, &position_), 0);
  EXPECT_EQ(KeyOf(position_), "F");
}

// Root 0 means an empty tree: the search finds nothing without reading any node.
TEST_F(IndexTreeTest, EmptyTreesAndDamagedNodesAreReported) {
  tree_.root = 0;
  EXPECT_EQ(Search("A"), 3);
  EXPECT_EQ(path_.depth, 0);
}

// Each format states its own numbers for a damaged node and for a path deeper than 16 levels: the
// first format returns "not found" for the deep path, the second raises its buffer-contents error.
TEST_F(IndexTreeTest, DamageIsReportedWithTheFormatsNumbers) {
  // Each format's pair of error numbers, for a damaged node and for a path too deep.
  struct Case {
    const char* format;
    qln::TreeErrors errors;
  };
  const Case cases[] = {
      {"first", {RMK_E_KEY_BUFFER_READ, RMK_E_INVALID_KEY}},
      {"second", {RMK_E_BUFFER_CONTENTS, RMK_E_BUFFER_CONTENTS}},
  };
  for (const Case& c : cases) {
    // Rebuilds nodes 10, 100 and 200, undoing the previous case's damage before the tree is
    // rebuilt with this format's numbers.
    SetUp();
    tree_ = store_.Tree(10, c.errors);
    // 200 is far above the capacity of 8, so the node is judged damaged as soon as it is read.
    store_.nodes[100][qln::kNodeCount] = 200;  // more entries than the block holds
    try {
      Search("A");
      ADD_FAILURE() << c.format << ": a damaged count must be raised";
    } catch (const Failure& f) {
      EXPECT_EQ(f.number, c.errors.damagedNode) << c.format;
    }

    store_.Put(10, {{10, "\xFF"}});  // a node that points at itself: the descent reaches the depth limit
    // Only the first format returns the deep-path error as a result; the second raises it.
    if (c.errors.pathTooDeep == RMK_E_INVALID_KEY) {
      EXPECT_EQ(Search("A"), RMK_E_INVALID_KEY) << c.format;
      continue;
    }
    try {
      Search("A");
      ADD_FAILURE() << c.format << ": a path past 16 levels must be raised";
    } catch (const Failure& f) {
      EXPECT_EQ(f.number, c.errors.pathTooDeep) << c.format;
    }
  }
}

}  // namespace

namespace {

// Walks the whole tree, checking its shape, and returns the leaf keys in order.
std::vector<std::string> CheckedKeys(NodeStore& store, const qln::IndexTree& tree) {
  // An empty tree has no nodes to check and yields no keys.
  std::vector<std::string> keys;
  if (tree.root == 0) return keys;
  int leafDepth = -1;
  // Recurses with the parent's separator as `bound`: every entry below a separator must be no
  // greater than it.
  std::function<void(uint32_t, int, const std::vector<uint8_t>*)> walk = [&](uint32_t address, int depth,
                                                                              const std::vector<uint8_t>* bound) {
    ASSERT_LE(depth, qln::kMaxTreeDepth);
    const std::vector<uint8_t>& node = store.nodes.at(address);
    const int count = node[qln::kNodeCount];
    ASSERT_GE(count, 1) << "no empty node";
    ASSERT_LE(count, tree.capacity);
    for (int i = 0; i < count; ++i) {
      const uint8_t* e = qln::NodeEntry(node.data(), i, tree.keyWidth);
      std::vector<uint8_t> value(e + 4, e + 5 + kWidth);
      // Entries in a node must be strictly ascending, so duplicates fail here.
      if (i > 0) {
        const uint8_t* prev = qln::NodeEntry(node.data(), i - 1, tree.keyWidth);
        ASSERT_LT(qln::CompareKeyValues(prev + 4, value.data(), kWidth), 0) << "ascending";
      }
      if (bound != nullptr) {
        ASSERT_LE(qln::CompareKeyValues(value.data(), bound->data(), kWidth), 0) << "upper bound";
      }
      // A positive pointer is a child node; zero or negative marks a leaf entry (a record or the
      // end marker).
      const int32_t pointer = qln::EntryPointer(e);
      if (pointer > 0) {
        walk(static_cast<uint32_t>(pointer), depth + 1, &value);
      } else {
        // The first leaf reached sets the depth every other leaf must match.
        if (leafDepth < 0) leafDepth = depth;
        ASSERT_EQ(depth, leafDepth) << "all leaves at one depth";
        // The end marker's entry is skipped so only real keys are returned.
        if (value[0] != qln::kEndMarkerKeyLength) keys.emplace_back(reinterpret_cast<const char*>(&value[1]), value[0]);
      }
    }
  };
  // The root counts as depth 1, matching the limit checked against kMaxTreeDepth.
  walk(tree.root, 1, nullptr);
  return keys;
}

// The seed comes from the test support and is traced, so a failure can be replayed with the same
// keys.
TEST(IndexTreeChanges, RandomInsertsAndDeletesKeepTheTreeSortedAndBalanced) {
  const uint32_t seed = qln::testing::TestSeed();
  SCOPED_TRACE(qln::testing::SeedTrace(seed));
  std::mt19937 random(seed);
  NodeStore store;
  qln::IndexTree tree = store.Tree(0);  // capacity 8: splits, merges and collapses come quickly
  qln::SearchPath path{};
  qln::TreePosition position{};
  std::set<std::string> model;
  // Keys are one or two letters A..Z, at most 702 distinct ones, so later insert attempts often
  // repeat a key.
  auto randomKey = [&] {
    std::string key(1 + random() % 2, ' ');
    for (char& c : key) c = static_cast<char>('A' + random() % 26);
    return key;
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) {
      const std::string key = randomKey();
      // A repeated key is skipped so the model and the tree stay sets of distinct keys.
      if (model.count(key) != 0) continue;
      // A nonzero result means "not found" and leaves the path at the insertion point
      // InsertTreeEntry needs.
      ASSERT_NE(qln::SearchTree(tree, Value(key).data(), false, &path, &position), 0);
      // The negated model size gives each inserted entry its own record pointer: -1, -2, and so
      // on.
      qln::InsertTreeEntry(&tree, &path, Value(key).data(), -static_cast<int32_t>(model.size() + 1));
      model.insert(key);
    }
    ASSERT_EQ(CheckedKeys(store, tree), std::vector<std::string>(model.begin(), model.end()));
    // Rounds 0 and 1 delete down to 40 keys and insert again; round 2 deletes everything.
    while (model.size() > (round == 2 ? 0u : 40u)) {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      ASSERT_EQ(qln::SearchTree(tree, Value(*it).data(), false, &path, &position), 0) << *it;
      qln::DeleteTreeEntry(&tree, &path);
      model.erase(it);
      // Checks the full shape after every 25th deletion, including the last one that reaches 0.
      if (model.size() % 25 == 0) {
        ASSERT_EQ(CheckedKeys(store, tree), std::vector<std::string>(model.begin(), model.end()));
      }
    }
  }
  // After the last deletion the tree has collapsed to no root.
  EXPECT_EQ(tree.root, 0u) << "deleting every entry empties the tree";
  EXPECT_TRUE(store.nodes.empty()) << "and releases every node";
}

TEST(IndexTreeChanges, SequentialInsertsSplitThreeQuartersLeft) {
  NodeStore store;
  qln::IndexTree tree = store.Tree(0);
  qln::SearchPath path{};
  qln::TreePosition position{};
  for (char c = 'A'; c <= 'H'; ++c) {
    // The result is ignored: every key is new, and the call is needed only to fill the path.
    qln::SearchTree(tree, Value(std::string(1, c)).data(), false, &path, &position);
    qln::InsertTreeEntry(&tree, &path, Value(std::string(1, c)).data(), -1);
  }
  // A..G and the end marker fill the root leaf; H splits it.
  const std::vector<uint8_t>& root = store.nodes.at(tree.root);
  // A root of two entries: the left leaf's separator and the end marker's entry pointing at the
  // right leaf.
  ASSERT_EQ(root[qln::kNodeCount], 2);
  const auto left = static_cast<uint32_t>(qln::EntryPointer(qln::NodeEntry(root.data(), 0, tree.keyWidth)));
  // Of the 9 entries (A..H plus the end marker), A..F stay left and G, H and the end marker go
  // right.
  EXPECT_EQ(store.nodes.at(left)[qln::kNodeCount], 6) << "three quarters of the entries stay left";
  EXPECT_EQ(CheckedKeys(store, tree), (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "H"}));
}

}  // namespace
