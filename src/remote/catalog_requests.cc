/*
 * Converts table and column descriptions between the caller's fixed-size records (TableDef,
 * ColumnDef) and their wire forms (RemoteTableDef, RemoteColumnDef), writes and takes those wire
 * forms in a MessageBuffer, and runs the catalog requests on the environment's server connection.
 * Every request follows one order: ExchangeScope, BeginRequest, put the arguments, Exchange, take
 * the reply fields, then ReplyTaken. Caller outputs are written only after ReplyTaken succeeds,
 * apart from the record vectors, which TakeRecords fills before that check. A reply field that its
 * record cannot hold fails the whole reply through MarkDamaged rather than being truncated.
 */
#include "remote/catalog_requests.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "remote/connection.h"

namespace qln::remote {

namespace {

// The order in which a column's ten words travel: the fifth before the fourth.
constexpr uint32_t kColumnOrder[10] = {0, 1, 2, 4, 3, 5, 6, 7, 8, 9};

// The text fields of a description in the order their first texts travel.
struct TextField {
  // Byte offset of the field from the start of its record, so TextAt can reach it without naming
  // the member.
  size_t offset;
  // The field's full size, NUL included, which bounds both strnlen in FieldText and the copy in
  // StoreText.
  size_t size;
};
#define QLN_TEXT_FIELD(Record, field) TextField{offsetof(Record, field), sizeof(Record::field)}
// Wire texts 0 to 6 of a table; text 7 is moduleCode, handled apart because the copy back into the
// record does not reserve a NUL.
constexpr TextField kTableTexts[7] = {QLN_TEXT_FIELD(TableDef, name),    QLN_TEXT_FIELD(TableDef, attr7),
                                      QLN_TEXT_FIELD(TableDef, path),    QLN_TEXT_FIELD(TableDef, options),
                                      QLN_TEXT_FIELD(TableDef, attr4),   QLN_TEXT_FIELD(TableDef, attr8),
                                      QLN_TEXT_FIELD(TableDef, attr12)};
// Only seven of a column's twelve wire texts map to ColumnDef fields; texts 7 to 11 stay empty on
// the way out and are dropped on the way in.
constexpr TextField kColumnTexts[7] = {QLN_TEXT_FIELD(ColumnDef, name),       QLN_TEXT_FIELD(ColumnDef, format),
                                       QLN_TEXT_FIELD(ColumnDef, className),  QLN_TEXT_FIELD(ColumnDef, mustBe),
                                       QLN_TEXT_FIELD(ColumnDef, lengthSpec), QLN_TEXT_FIELD(ColumnDef, recType),
                                       QLN_TEXT_FIELD(ColumnDef, sameAs)};
#undef QLN_TEXT_FIELD

template <typename Record>
const char* TextAt(const Record& record, TextField field) {
  return reinterpret_cast<const char*>(&record) + field.offset;
}
template <typename Record>
char* TextAt(Record& record, TextField field) {
  return reinterpret_cast<char*>(&record) + field.offset;
}

// Fails the reply being taken: a field that its record cannot hold makes the reply damaged, as a field
// running past the payload does (no payload holds SIZE_MAX more bytes).
void MarkDamaged(MessageBuffer& m) { m.TakeRaw(SIZE_MAX); }

// A null text is sent with length 0 whatever argument.length says.
void PutText(MessageBuffer& m, TextArgument argument) {
  m.PutTwiceCounted(argument.text, argument.text != nullptr ? argument.length : 0);
}

// A counted text of at most capacity - 1 bytes (room for the NUL of the record's field).
std::string TakeBoundedText(MessageBuffer& m, size_t capacity) {
  uint32_t length = 0;
  const uint8_t* bytes = m.TakeCounted(&length);
  if (bytes == nullptr) return std::string();
  // A capacity of 9 accepts up to 8 bytes; a length of 9 damages the reply and yields an empty
  // text.
  if (length > capacity - 1) {
    MarkDamaged(m);
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::vector<uint8_t> TakeBlob(MessageBuffer& m, uint32_t length) {
  // A zero length means no counted part follows on the wire, matching the puts, which skip empty
  // blobs.
  if (length == 0) return {};
  uint32_t counted = 0;
  const uint8_t* bytes = m.TakeCounted(&counted);
  // The counted length must equal the length announced earlier; any mismatch damages the reply.
  if (bytes == nullptr || counted != length) {
    MarkDamaged(m);
    return {};
  }
  return std::vector<uint8_t>(bytes, bytes + counted);
}

// Must take fields in exactly the order PutTableDef writes them: eight texts, both blob lengths,
// both blobs, word, the bytes, the optional extra part, lastWord.
RemoteTableDef TakeTableDef(MessageBuffer& m) {
  RemoteTableDef table;
  for (size_t i = 0; i < 8; ++i) table.texts[i] = TakeBoundedText(m, kTableTextCapacities[i]);
  const uint32_t firstLength = m.TakeU32();
  const uint32_t secondLength = m.TakeU32();
  table.blobs[0] = TakeBlob(m, firstLength);
  table.blobs[1] = TakeBlob(m, secondLength);
  table.word = m.TakeU32();
  for (uint8_t& byte : table.bytes) byte = m.TakeU8();
  // bytes[2] is the in-memory flag, and the extra word and record travel only when it is nonzero.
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
  // Unlike a table, each column blob's length immediately precedes that blob.
  for (auto& blob : column.blobs) blob = TakeBlob(m, m.TakeU32());
  for (const uint32_t index : kColumnOrder) column.words[index] = m.TakeU32();
  const uint8_t flag = m.TakeU8();
  // A character '0' flag is taken as 0; any other byte is kept as sent.
  column.flag = flag == '0' ? 0 : flag;
  return column;
}

// Takes `count` records (at most `most`) with `take`; false when the count exceeds `most`.
template <typename Record, typename Take>
bool TakeRecords(MessageBuffer& m, int32_t count, uint32_t most, Take take, std::vector<Record>* records) {
  if (count < 0) count = 0;
  // A count above most returns false before anything is taken, and the vector is left as it was.
  if (static_cast<uint32_t>(count) > most) return false;
  records->clear();
  // Taking stops once the buffer fails, so the vector may hold fewer than count records, the last
  // possibly partly taken.
  for (int32_t i = 0; i < count && !m.Failed(); ++i) records->push_back(take(m));
  return true;
}

// strnlen lets a field filled to its size with no NUL be read without running past it.
std::string FieldText(const char* field, size_t capacity) { return std::string(field, ::strnlen(field, capacity)); }

void StoreText(char* field, size_t capacity, const std::string& text) {
  // Capacity 8 with a 10-byte text copies 7 bytes; the rest of the field is zeroed, so it always
  // ends in a NUL.
  const size_t n = text.size() < capacity ? text.size() : capacity - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, capacity - n);
}


}  // namespace

// Writes nothing for a null buffer or a capacity below 1; otherwise truncates to capacity - 1
// bytes, so capacity 5 and size 8 give 4 bytes and a NUL.
void FillCallerText(char* buffer, int32_t capacity, const void* text, size_t size) {
  if (buffer == nullptr || capacity < 1) return;
  const size_t n = std::min(size, static_cast<size_t>(capacity) - 1);
  if (n > 0) std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// text9 and text13 are passed in, not read from the table, and become the two blobs.
RemoteTableDef RemoteFromTable(const TableDef& table, const std::string& text9, const std::string& text13) {
  RemoteTableDef remote;
  remote.blobs[0].assign(text9.begin(), text9.end());
  remote.blobs[1].assign(text13.begin(), text13.end());
  for (size_t i = 0; i < 7; ++i) remote.texts[i] = FieldText(TextAt(table, kTableTexts[i]), kTableTexts[i].size);
  remote.texts[7] = FieldText(table.moduleCode, sizeof table.moduleCode);
  remote.word = static_cast<uint32_t>(table.separator);
  remote.bytes[0] = static_cast<uint8_t>(table.securityLevel);
  // sortTable is reduced to 0 or 1 on the wire.
  remote.bytes[1] = table.sortTable != 0 ? 1 : 0;
  remote.bytes[2] = table.inMemory;
  if (table.inMemory != 0) {
    const int32_t length = table.inMemoryLength;
    // A negative length keeps nothing; a length above the record's size is cut to that size.
    const size_t kept = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof table.inMemoryRecord);
    remote.extraWord = static_cast<uint32_t>(kept);
    remote.extra.assign(table.inMemoryRecord, table.inMemoryRecord + kept);
  }
  remote.lastWord = static_cast<uint32_t>(table.columnCount);
  return remote;
}

// The inverse of RemoteFromTable; text9 and text13 go to caller buffers whose capacities come from
// the table itself.
void TableFromRemote(const RemoteTableDef& remote, TableDef* table) {
  for (size_t i = 0; i < 7; ++i) StoreText(TextAt(*table, kTableTexts[i]), kTableTexts[i].size, remote.texts[i]);
  std::memset(table->moduleCode, 0, sizeof table->moduleCode);
  // Zero-filled first, then copied up to the field's full size, so a module code that fills the
  // field has no NUL.
  std::memcpy(table->moduleCode, remote.texts[7].data(), std::min(remote.texts[7].size(), sizeof table->moduleCode));
  FillCallerText(table->text9, table->text9Capacity, remote.blobs[0].data(), remote.blobs[0].size());
  FillCallerText(table->text13, table->text13Capacity, remote.blobs[1].data(), remote.blobs[1].size());
  table->separator = static_cast<int32_t>(remote.word);
  table->securityLevel = static_cast<char>(remote.bytes[0]);
  table->sortTable = remote.bytes[1];
  table->inMemory = remote.bytes[2];
  // The kept length comes from the extra bytes actually received, not from extraWord, and is
  // clamped to the record's size.
  table->inMemoryLength = static_cast<int32_t>(std::min(remote.extra.size(), sizeof table->inMemoryRecord));
  std::memset(table->inMemoryRecord, 0, sizeof table->inMemoryRecord);
  if (table->inMemoryLength > 0) std::memcpy(table->inMemoryRecord, remote.extra.data(), table->inMemoryLength);
  table->columnCount = static_cast<int32_t>(remote.lastWord);
}

RemoteColumnDef RemoteFromColumn(const ColumnDef& column) {
  RemoteColumnDef remote;
  for (size_t i = 0; i < 7; ++i) remote.texts[i] = FieldText(TextAt(column, kColumnTexts[i]), kColumnTexts[i].size);
  // Words are stored in struct order; kColumnOrder applies only on the wire, swapping dataType and
  // storage.
  const int32_t words[10] = {column.flags,    column.fieldNo,  column.offset,  column.dataType, column.storage,
                             column.length,   column.decimals, column.padChar, column.separator, column.mustBeOp};
  for (size_t i = 0; i < 10; ++i) remote.words[i] = static_cast<uint32_t>(words[i]);
  return remote;
}

// Only the seven mapped texts and the ten words reach the record; blobs and flag are dropped.
void ColumnFromRemote(const RemoteColumnDef& remote, ColumnDef* column) {
  for (size_t i = 0; i < 7; ++i) StoreText(TextAt(*column, kColumnTexts[i]), kColumnTexts[i].size, remote.texts[i]);
  int32_t* words[10] = {&column->flags,    &column->fieldNo,  &column->offset,  &column->dataType, &column->storage,
                        &column->length,   &column->decimals, &column->padChar, &column->separator, &column->mustBeOp};
  for (size_t i = 0; i < 10; ++i) *words[i] = static_cast<int32_t>(remote.words[i]);
}

void PutTableDef(MessageBuffer& m, const RemoteTableDef& table) {
  for (const std::string& text : table.texts) m.PutCounted(text.data(), static_cast<uint32_t>(text.size()));
  // Both blob lengths go before either blob, the layout TakeTableDef expects.
  for (const auto& blob : table.blobs) m.PutU32(static_cast<uint32_t>(blob.size()));
  for (const auto& blob : table.blobs) {
    if (!blob.empty()) m.PutCounted(blob.data(), static_cast<uint32_t>(blob.size()));
  }
  m.PutU32(table.word);
  for (const uint8_t byte : table.bytes) m.PutU8(byte);
  if (table.bytes[2] != 0) {
    m.PutU32(table.extraWord);
    m.PutCounted(table.extra.data(), static_cast<uint32_t>(table.extra.size()));
  }
  m.PutU32(table.lastWord);
}

void PutColumnDef(MessageBuffer& m, const RemoteColumnDef& column) {
  for (const std::string& text : column.texts) m.PutCounted(text.data(), static_cast<uint32_t>(text.size()));
  for (const auto& blob : column.blobs) {
    m.PutU32(static_cast<uint32_t>(blob.size()));
    if (!blob.empty()) m.PutCounted(blob.data(), static_cast<uint32_t>(blob.size()));
  }
  for (const uint32_t index : kColumnOrder) m.PutU32(column.words[index]);
  m.PutU8(column.flag);
}

// On any failure false is returned and *listed is left untouched.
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
  // The column count is present in the reply only when the status is positive.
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
  // counted is computed on its own line so ReplyTaken still runs when the count exceeds most; the
  // call succeeds only if both hold, though tables may already be filled when ReplyTaken fails.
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

// Returns 0 on any failure, and *serverStatus is set only when the whole reply was taken.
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
  // A failed exchange also returns 0, which a caller cannot tell apart from a server status of 0.
  return ReplyTaken(*c) ? status : 0;
}

}  // namespace qln::remote
