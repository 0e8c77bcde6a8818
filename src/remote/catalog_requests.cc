#include "remote/catalog_requests.h"

#include <cstdint>

#include "remote/connection.h"

namespace qln::remote {

namespace {

// Fails the reply being taken: a field that its record cannot hold makes the reply damaged, as a field
// running past the payload does (no payload holds SIZE_MAX more bytes).
void MarkDamaged(MessageBuffer& m) { m.TakeRaw(SIZE_MAX); }

void PutText(MessageBuffer& m, TextArgument argument) {
  m.PutTwiceCounted(argument.text, argument.text != nullptr ? argument.length : 0);
}

// A counted text of at most capacity - 1 bytes (room for the NUL of the record's field).
std::string TakeBoundedText(MessageBuffer& m, size_t capacity) {
  uint32_t length = 0;
  const uint8_t* bytes = m.TakeCounted(&length);
  if (bytes == nullptr) return std::string();
  if (length > capacity - 1) {
    MarkDamaged(m);
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::vector<uint8_t> TakeBlob(MessageBuffer& m, uint32_t length) {
  if (length == 0) return {};
  uint32_t counted = 0;
  const uint8_t* bytes = m.TakeCounted(&counted);
  if (bytes == nullptr || counted != length) {
    MarkDamaged(m);
    return {};
  }
  return std::vector<uint8_t>(bytes, bytes + counted);
}

RemoteTableDef TakeTableDef(MessageBuffer& m) {
  RemoteTableDef table;
  for (size_t i = 0; i < 8; ++i) table.texts[i] = TakeBoundedText(m, kTableTextCapacities[i]);
  const uint32_t firstLength = m.TakeU32();
  const uint32_t secondLength = m.TakeU32();
  table.blobs[0] = TakeBlob(m, firstLength);
  table.blobs[1] = TakeBlob(m, secondLength);
  table.word = m.TakeU32();
  for (uint8_t& byte : table.bytes) byte = m.TakeU8();
  if (table.bytes[2] != 0) {
    table.extraWord = m.TakeU32();
    uint32_t length = 0;
    const uint8_t* bytes = m.TakeCounted(&length);
    if (bytes != nullptr && length <= kTableExtraMost) {
      table.extra.assign(bytes, bytes + length);
    } else {
      MarkDamaged(m);
    }
  }
  table.lastWord = m.TakeU32();
  return table;
}

RemoteColumnDef TakeColumnDef(MessageBuffer& m) {
  RemoteColumnDef column;
  for (size_t i = 0; i < 12; ++i) column.texts[i] = TakeBoundedText(m, kColumnTextCapacities[i]);
  for (auto& blob : column.blobs) blob = TakeBlob(m, m.TakeU32());
  // The fifth word travels before the fourth.
  constexpr size_t kOrder[10] = {0, 1, 2, 4, 3, 5, 6, 7, 8, 9};
  for (size_t index : kOrder) column.words[index] = m.TakeU32();
  const uint8_t flag = m.TakeU8();
  column.flag = flag == '0' ? 0 : flag;
  return column;
}

// Takes `count` records (at most `most`) with `take`; false when the count exceeds `most`.
template <typename Record, typename Take>
bool TakeRecords(MessageBuffer& m, int32_t count, uint32_t most, Take take, std::vector<Record>* records) {
  if (count < 0) count = 0;
  if (static_cast<uint32_t>(count) > most) return false;
  records->clear();
  for (int32_t i = 0; i < count && !m.Failed(); ++i) records->push_back(take(m));
  return true;
}

}  // namespace

bool GetTablesRequest(Environment* env, uint32_t handleId, TextArgument path, TextArgument selector,
                      TextArgument tableSelector, uint32_t flags, TablesListed* listed) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return false;
  MessageBuffer& m = BeginRequest(*c, kGetTables);
  m.PutU32(handleId);
  PutText(m, path);
  PutText(m, selector);
  PutText(m, tableSelector);
  m.PutU32(flags);
  if (!Exchange(*c)) return false;
  TablesListed taken;
  taken.status = m.TakeI32();
  taken.tableCount = m.TakeU32();
  taken.errorNumber = m.TakeU32();
  if (!ReplyTaken(*c)) return false;
  *listed = taken;
  return true;
}

bool GetColumnsRequest(Environment* env, uint32_t handleId, TextArgument path, TextArgument selector,
                       TextArgument tableName, TextArgument tableDescription, int32_t* status, uint32_t* columnCount) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return false;
  MessageBuffer& m = BeginRequest(*c, kGetColumns);
  m.PutU32(handleId);
  PutText(m, path);
  PutText(m, selector);
  PutText(m, tableName);
  PutText(m, tableDescription);
  if (!Exchange(*c)) return false;
  const int32_t taken = m.TakeI32();
  const uint32_t count = taken > 0 ? m.TakeU32() : 0;
  if (!ReplyTaken(*c)) return false;
  *status = taken;
  *columnCount = count;
  return true;
}

bool FetchTableRequest(Environment* env, uint32_t handleId, uint32_t most, TextArgument tableName,
                       std::vector<RemoteTableDef>* tables) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return false;
  MessageBuffer& m = BeginRequest(*c, kFetchTable);
  m.PutU32(handleId);
  m.PutU32(most);
  PutText(m, tableName);
  if (!Exchange(*c)) return false;
  const bool counted = TakeRecords(m, m.TakeI32(), most, TakeTableDef, tables);
  return ReplyTaken(*c) && counted;
}

bool FetchColumnRequest(Environment* env, uint32_t handleId, uint32_t most, std::vector<RemoteColumnDef>* columns) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return false;
  MessageBuffer& m = BeginRequest(*c, kFetchColumn);
  m.PutU32(handleId);
  m.PutU32(most);
  if (!Exchange(*c)) return false;
  const bool counted = TakeRecords(m, m.TakeI32(), most, TakeColumnDef, columns);
  return ReplyTaken(*c) && counted;
}

int32_t RequestHandleRequest(Environment* env, uint32_t* serverStatus) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return 0;
  BeginRequest(*c, kRequestHandle).PutU32(c->channelId);
  if (!Exchange(*c)) return 0;
  const int32_t id = c->buffer.TakeI32();
  const uint32_t status = c->buffer.TakeU32();
  if (!ReplyTaken(*c)) return 0;
  *serverStatus = status;
  return id;
}

uint32_t FreeHandleRequest(Environment* env, uint32_t handleId) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return 0;
  BeginRequest(*c, kFreeHandle).PutU32(handleId);
  if (!Exchange(*c)) return 0;
  const uint32_t status = c->buffer.TakeU32();
  return ReplyTaken(*c) ? status : 0;
}

}  // namespace qln::remote
