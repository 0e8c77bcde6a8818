// The catalog requests of the network file protocol (a catalog handle's listing of tables and columns,
// served by the server for a connected environment), one function each. Each takes the environment
// lock, returns the failure value its caller hands on when the exchange fails (given with each), and
// never stores past the fields it fills: a text longer than its field fails the reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "qlnio.h"
#include "remote/message_buffer.h"

namespace qln::remote {

// A text argument given by pointer and length; null or length 0 travels as absent.
struct TextArgument {
  const char* text;
  size_t length;
};

struct TablesListed {
  int32_t status = -1;
  uint32_t tableCount = 0;
  uint32_t errorNumber = 0;
};
// GetTables: false on transport failure.
bool GetTablesRequest(Environment* env, uint32_t handleId, TextArgument path, TextArgument selector,
                      TextArgument tableSelector, uint32_t flags, TablesListed* listed);

// GetColumns: the status, and the column count when it is above 0. False on transport failure.
bool GetColumnsRequest(Environment* env, uint32_t handleId, TextArgument path, TextArgument selector,
                       TextArgument tableName, TextArgument tableDescription, int32_t* status, uint32_t* columnCount);

// A table description as FetchTable brings it: eight texts, two blobs, a word, three bytes, the
// optional extra block (present when the third byte is not 0; at most 2048 bytes) and a last word.
constexpr size_t kTableTextCapacities[8] = {65, 81, 207, 128, 81, 16, 81, 8};
constexpr size_t kTableExtraMost = 2048;
struct RemoteTableDef {
  std::string texts[8];
  std::vector<uint8_t> blobs[2];
  uint32_t word = 0;
  uint8_t bytes[3] = {0, 0, 0};
  uint32_t extraWord = 0;
  std::vector<uint8_t> extra;
  uint32_t lastWord = 0;
};
// FetchTable: up to `most` descriptions. False on transport failure or a damaged reply.
bool FetchTableRequest(Environment* env, uint32_t handleId, uint32_t most, TextArgument tableName,
                       std::vector<RemoteTableDef>* tables);

// A column description as FetchColumn brings it: twelve texts, two blobs, ten words in the record's
// order, and its one-byte field.
constexpr size_t kColumnTextCapacities[12] = {64, 64, 32, 81, 11, 81, 81, 251, 41, 64, 64, 64};
struct RemoteColumnDef {
  std::string texts[12];
  std::vector<uint8_t> blobs[2];
  uint32_t words[10] = {};
  uint8_t flag = 0;
};
bool FetchColumnRequest(Environment* env, uint32_t handleId, uint32_t most, std::vector<RemoteColumnDef>* columns);

// How the library's descriptions travel. A table: texts name, attr7, path, options, attr4, attr8,
// attr12 and the module code; the blobs are the two long texts (dictionary fields 9 and 13); the word
// is the separator; the bytes are the security level, the SORTTABLE flag and the in-memory flag, with
// the in-memory record's length and bytes as the extra block; the last word is the column count. A
// column: texts name, format, class name, MUSTBE value, subscript range, RECTYPE value and SAMEAS
// value (the other five empty); no blobs; words flags, field, offset, type, storage, length, decimals,
// pad character, separator and MUSTBE operator; flag byte 0.
// `text9` and `text13` are the table's long texts, sent as the blobs.
RemoteTableDef RemoteFromTable(const TableDef& table, const std::string& text9 = std::string(),
                               const std::string& text13 = std::string());
void TableFromRemote(const RemoteTableDef& remote, TableDef* table);
RemoteColumnDef RemoteFromColumn(const ColumnDef& column);
void ColumnFromRemote(const RemoteColumnDef& remote, ColumnDef* column);
// Copies a long text into a caller's text buffer of `capacity` bytes: at most capacity - 1 bytes and a
// NUL, nothing past the capacity; a null buffer or a capacity below 1 is left alone. Local and remote
// catalogs fill a table's text9 and text13 buffers with it.
void FillCallerText(char* buffer, int32_t capacity, const void* text, size_t size);
// Writes a description in the reply layout that FetchTableRequest and FetchColumnRequest read.
void PutTableDef(MessageBuffer& m, const RemoteTableDef& table);
void PutColumnDef(MessageBuffer& m, const RemoteColumnDef& column);

// RequestHandle: the server's catalog handle id (0 on transport failure) and its status.
int32_t RequestHandleRequest(Environment* env, uint32_t* serverStatus);
// FreeHandle: the server's status (0 on transport failure).
uint32_t FreeHandleRequest(Environment* env, uint32_t handleId);

}  // namespace qln::remote
