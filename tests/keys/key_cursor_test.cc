// The key cursor and the index upkeep over a key store kept in memory: they must take everything
// format-specific from the store (the suffix of alternate keys, the key definitions, the nodes), so a
// second format that numbers its records by serial rather than by address keys them correctly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "core/errors.h"
#include "keys/index_upkeep.h"
#include "keys/key_cursor.h"
#include "qlnio.h"

namespace {

constexpr int32_t kBlockSize = 128;  // small nodes: a few dozen records split the trees
constexpr int32_t kFieldWidth = 4;
constexpr int32_t kImageSize = 64;

// A file in memory: index nodes by address, two roots, and record images (no external key) by address.
// Its alternate keys carry a serial that differs from the address, as a copy-on-write format's do.
struct MemoryFile {
  std::map<uint32_t, std::vector<uint8_t>> nodes;
  uint32_t nextNode = 1;
  uint32_t roots[2] = {0, 0};
  std::vector<qln::KeyDefinition> keys;
  qln::KeyLayout layout{false, '|', false};
  std::map<uint32_t, std::vector<uint8_t>> records;

  static uint32_t SerialOf(uint32_t address) { return 0x51000000u + address; }
};

MemoryFile* g_file = nullptr;

std::vector<uint8_t>& NodeAt(FileHandle* h, uint32_t address) {
  auto it = g_file->nodes.find(address);
  if (it == g_file->nodes.end()) qln::RaiseError(h, RMK_E_BUFFER_CONTENTS);
  return it->second;
}

const qln::KeyStore kMemoryStore{
    [](void* h, uint32_t address) -> const uint8_t* { return NodeAt(static_cast<FileHandle*>(h), address).data(); },
    [](void* h, uint32_t address) -> uint8_t* { return NodeAt(static_cast<FileHandle*>(h), address).data(); },
    [](void*) -> uint32_t {
      const uint32_t address = g_file->nextNode++;
      std::vector<uint8_t>& node = g_file->nodes[address];
      node.assign(kBlockSize, 0);
      qln::PutBE32(&node[qln::kNodeOwnAddress], address);
      return address;
    },
    [](void*, uint32_t address) { g_file->nodes.erase(address); },
    [](FileHandle*, int32_t k) { return g_file->roots[k]; },
    [](void* h, uint32_t address) { g_file->roots[static_cast<FileHandle*>(h)->keyNumber] = address; },
    {RMK_E_BUFFER_CONTENTS, RMK_E_BUFFER_CONTENTS},
    [](FileHandle*, int32_t k) -> const qln::KeyDefinition& { return g_file->keys[static_cast<size_t>(k)]; },
    [](FileHandle*) { return static_cast<int32_t>(g_file->keys.size()); },
    [](FileHandle*) -> const qln::KeyLayout& { return g_file->layout; },
    [](FileHandle*) { return false; },
    [](FileHandle*, uint32_t address) { return MemoryFile::SerialOf(address); },
    [](FileHandle* h, int32_t signedAddress) {
      const auto address = static_cast<uint32_t>(signedAddress < 0 ? -signedAddress : signedAddress);
      auto it = g_file->records.find(address);
      if (it == g_file->records.end()) return RMK_E_INVALID_KEY;
      std::copy(it->second.begin(), it->second.end(), h->recordBuffer.begin());
      return 0;
    },
    [](FileHandle* h, const uint8_t* image) {
      qln::RecordView view{};
      if (qln::ViewRecordImage(image, kImageSize, 0, &view) != 0) qln::RaiseError(h, RMK_E_RECORD_SIZE);
      return view;
    },
};

qln::KeyDefinition FieldKey(uint16_t field, bool primary) {
  qln::KeyDefinition key{};
  key.segments.push_back({qln::SegmentSource::kField, field, 0, kFieldWidth, false, 0, 0});
  key.primary = primary;
  key.unique = primary;
  key.hasSuffix = !primary;
  qln::ComputeKeyWidths(&key);
  return key;
}

std::vector<uint8_t> Image(const std::string& data) {
  std::vector<uint8_t> image(kImageSize, 0);
  qln::PutBE16(&image[1], static_cast<uint16_t>(data.size()));
  std::memcpy(&image[3], data.data(), data.size());
  return image;
}

class KeyCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_file = &file_;
    file_.keys = {FieldKey(1, true), FieldKey(2, false)};
    handle_.blockSize = kBlockSize;
    handle_.recordBuffer.assign(kImageSize, 0);
    handle_.recordBuffer2.assign(kImageSize, 0);
    qln::AttachKeyCursor(&handle_, &cursor_, &kMemoryStore);
  }
  void TearDown() override { g_file = nullptr; }

  // Stores a new record at `address` and gives it its index entries, as a write does.
  void Insert(uint32_t address, const std::string& data) {
    const std::vector<uint8_t> image = Image(data);
    std::copy(image.begin(), image.end(), handle_.recordBuffer2.begin());
    const qln::ReplacedRecord none{};
    qln::CheckUniqueness(&handle_, none, true);
    file_.records[address] = image;
    qln::KeyValue key0{};
    qln::MaintainIndexes(&handle_, none, address, 0, key0.data());
  }

  // The records in the order of key k, read by stepping from the start.
  std::vector<uint32_t> InKeyOrder(int32_t k) {
    std::vector<uint32_t> order;
    handle_.activeKey = k;
    handle_.keyBuffer[0] = qln::kEndMarkerKeyLength;
    qln::SelectKey(&handle_, k);
    while (qln::StepKeyOrder(&handle_, 1) == 0) {
      qln::TakeSavedPosition(&handle_);
      order.push_back(handle_.currentRecord);
    }
    return order;
  }

  MemoryFile file_;
  FileHandle handle_{};
  qln::KeyCursor cursor_{};
};

TEST_F(KeyCursorTest, AlternateKeysCarryTheStoresSuffixAndStayInStep) {
  // 40 records: key 0 ascending by address, key 1 ("grp" + digit) repeating every 10 records.
  for (uint32_t n = 1; n <= 40; ++n) {
    Insert(n * 256, "k" + std::to_string(100 + n) + "|g" + std::to_string(100 + n % 10));
  }
  EXPECT_GT(file_.nodes.size(), 4u) << "the trees have split";

  std::vector<uint32_t> byKey0 = InKeyOrder(0);
  ASSERT_EQ(byKey0.size(), 40u);
  EXPECT_TRUE(std::is_sorted(byKey0.begin(), byKey0.end()));

  // Equal alternate values sort by their suffix, which is the store's serial of the record.
  const std::vector<uint32_t> byKey1 = InKeyOrder(1);
  ASSERT_EQ(byKey1.size(), 40u);
  EXPECT_EQ(byKey1[0], 10u * 256) << "g100 belongs to records 10, 20, 30, 40";
  EXPECT_EQ(byKey1[3], 40u * 256);

  ASSERT_EQ(kMemoryStore.readRecord(&handle_, 17 * 256), 0);
  ASSERT_TRUE(qln::PositionOnRecord(&handle_, 1, 17 * 256));
  const uint8_t* value = handle_.keyBuffer;
  EXPECT_EQ(qln::GetBE32(value + 1 + value[0] - qln::kKeySuffixSize), MemoryFile::SerialOf(17 * 256));

  // A second record with an existing primary key is refused; removing a record's alternate entry and
  // its key 0 entry takes it out of both orders.
  EXPECT_THROW(Insert(99 * 256, "k117|g199"), qln::RaisedError);
  EXPECT_EQ(handle_.errorNumber, RMK_E_DUPLICATE_KEY);
  qln::RemoveAlternateEntries(&handle_, 17 * 256);
  qln::SelectKey(&handle_, 0);
  qln::BuildRecordKey(&handle_, 0, 17 * 256, false, cursor_.newKey.data());
  qln::DeleteKeyValue(&handle_, cursor_.newKey.data());
  EXPECT_EQ(InKeyOrder(0).size(), 39u);
  const std::vector<uint32_t> after = InKeyOrder(1);
  EXPECT_EQ(std::count(after.begin(), after.end(), 17u * 256), 0);
  EXPECT_EQ(after.size(), 39u);
}

}  // namespace
