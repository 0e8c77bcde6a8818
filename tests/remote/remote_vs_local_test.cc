// Remote files read and change exactly as local ones: one table of record operations runs, in order, on
// a local file and, through the real qlnio-serve, on an identical copy of it; every step's outcome
// (result, error number, the bytes handed back) must match. The table runs over plain frames, with the
// run-length code, with zlib, through a relay that cuts every frame into one-byte segments, and over
// TLS with and without zlib; its reading steps also run against the cached kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/records.h"
#include "keys/key_model.h"
#include "qlnio.h"
#include "support/application_files.h"
#include "support/byte_relay.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"
#include "support/scripted_server.h"
#include "support/serve_client.h"
#include "support/system.h"
#include "support/test_certificates.h"

namespace {

namespace fs = std::filesystem;
using qln::testing::ScopedVariable;

// The same name is used for the local file and under the server's root, so both sides open a file
// of one name.
constexpr char kFile[] = "people.dat";
// Records are numbered 1 to 40, giving codes C0001 to C0040.
constexpr int32_t kRecords = 40;
constexpr int32_t kReadAhead = 0x0C;  // read flags that ask a remote file for read-ahead
constexpr uint16_t kCached = 0x08;    // open flags that ask for the cached kind

// What one call gave: its result, the error number when it failed, and the bytes it handed back.
std::string Outcome(FileHandle* h, int32_t result, const void* bytes = nullptr, int32_t capacity = 0) {
  // The text starts with the result, so a failed call's text starts with '-', which ReadThrough
  // tests.
  std::string text = std::to_string(result);
  // A negative result carries its error number too, so both sides must fail the same way;
  // RMK_RESTRICTED_END is compared by its result alone.
  if (result < 0 && result != RMK_RESTRICTED_END) text += " e" + std::to_string(RMK_geterrno(h));
  // For RMK_READ_TOO_SMALL the whole buffer is shown as the call left it. Otherwise at most result
  // bytes are shown, capped by capacity: a 25-byte read into 200 shows 25, and a negative result
  // shows none.
  const int32_t shown = result == RMK_READ_TOO_SMALL ? capacity : std::min(result, capacity);
  if (bytes != nullptr && shown > 0) text += " [" + std::string(static_cast<const char*>(bytes), static_cast<size_t>(shown)) + "]";
  return text + "; ";
}

std::string Read(FileHandle* h, int32_t mode, int32_t capacity = 200) {
  // Zeroed so that bytes a read leaves unwritten compare equal on both sides; capacity must not
  // exceed these 200 bytes.
  char buffer[200] = {};
  return Outcome(h, RMK_read(h, buffer, capacity, mode), buffer, capacity);
}

std::string Seek(FileHandle* h, const std::string& key, int32_t keyNumber) {
  // An empty key is sent with length -1, which ReadThrough and the restricted steps use to seek to
  // the start of a key.
  return Outcome(h, RMK_seek(h, key.data(), key.empty() ? -1 : static_cast<int32_t>(key.size()), keyNumber));
}

// Seeks to the start of a key and reads in `mode` until a read fails.
std::string ReadThrough(FileHandle* h, int32_t keyNumber, int32_t mode) {
  std::string all = Seek(h, "", keyNumber);
  // At most 46 reads: enough to pass all 40 records and reach the failing read, while bounding a
  // side whose reads never fail.
  for (int i = 0; i <= kRecords + 5; ++i) {
    const std::string step = Read(h, mode);
    all += step;
    // Stops at the first failed read, whose outcome is kept.
    if (step[0] == '-') break;
  }
  return all;
}

// Restricted reads onward until one fails or passes the end.
std::string RestrictedThrough(FileHandle* h, int32_t flags) {
  std::string all;
  // Same bound as ReadThrough; reading starts from wherever the caller's seek left the position.
  for (int i = 0; i <= kRecords + 5; ++i) {
    char buffer[200] = {};
    char key[64] = {};
    uint8_t keyLength = 0;
    // Each call reads the next record and its key, and the flags choose whether the restriction is
    // applied and read-ahead is asked for.
    const int32_t n = RMK_RestrictedRead(h, buffer, sizeof buffer, RMK_READ_NEXT, key, &keyLength, nullptr, 0,
                                         sizeof key, flags);
    all += Outcome(h, n, buffer, sizeof buffer);
    if (n < 0) break;
  }
  return all;
}

std::string Insert(FileHandle* h, const std::string& record) {
  return Outcome(h, RMK_insert(h, record.data(), static_cast<int32_t>(record.size()), nullptr, 0));
}

// A request packet of RMK_read_FIRST: no restrictions, then the seek key on `keyNumber`.
std::string FirstPacket(const std::string& key, int keyNumber) {
  // Key C0009 on key 1 gives the bytes 0,0,0,5,0,1 and then the five key bytes.
  return std::string{0, 0, 0, static_cast<char>(key.size()), 0, static_cast<char>(keyNumber)} + key;
}

std::string ReadFirst(FileHandle* h, const std::string& key, int keyNumber, int32_t mode) {
  const std::string packet = FirstPacket(key, keyNumber);
  char buffer[200] = {};
  char keyOut[64] = {};
  uint8_t keyLength = 0;
  const int32_t n = RMK_read_FIRST(h, buffer, sizeof buffer, mode, keyOut, &keyLength, nullptr, nullptr, 0,
                                   packet.data(), static_cast<int32_t>(packet.size()));
  return Outcome(h, n, buffer, sizeof buffer);
}

// The outcomes of several calls, in the order the calls are written (the elements of a braced list are
// evaluated in order; the operands of + are not).
std::string Join(std::initializer_list<std::string> outcomes) {
  std::string all;
  for (const std::string& outcome : outcomes) all += outcome;
  return all;
}

struct Step {
  const char* name;
  bool reads;  // changes nothing: also run against the cached kind
  // run receives the environment as well as the handle, because the transaction steps begin and
  // end on the environment.
  std::function<std::string(Environment*, FileHandle*)> run;
};

// A file's description and its keys from key `firstKey` on, as one line.
std::string Described(FileHandle* h, int32_t firstKey, int32_t segmentRoom) {
  // Zero-initialised so that fields a side leaves unset still compare equal.
  FileDescription file{};
  const int32_t described = RMDescribeFile(h, &file);
  std::string text = std::to_string(described) + " [";
  // Twelve fields of the description go into the text, so each of them must match.
  const uint32_t words[] = {file.maxRecordsLow, file.recordsLow, file.parameterLow, file.creationTime, file.formatFlags,
                            file.formatCode,    file.maxRecordLength, file.keyCount, file.blockSizeKiB, file.segmentTotal,
                            file.optionC,       file.separator};
  for (const uint32_t word : words) text += std::to_string(word) + " ";
  // keys and segments are in-out: they go in as the room given and come back as what the call
  // reports.
  int32_t keys = 4;
  int32_t segments = segmentRoom;
  KeyDescription keyRecords[4] = {};
  SegmentDescription segmentRecords[4] = {};
  const int32_t indexed = RMDescribeIndex(h, firstKey, &keys, &segments, keyRecords, segmentRecords);
  text += Join({"] ", std::to_string(indexed), " k", std::to_string(keys), " s", std::to_string(segments), " "});
  // Entries are listed only when the call returned 1, and the loop lists keys - firstKey of them.
  for (int32_t k = 0; indexed == 1 && k < keys - firstKey; ++k) {
    text += Join({keyRecords[k].name, ":", std::to_string(keyRecords[k].length), ":",
                  std::to_string(keyRecords[k].segmentCount), ":", std::to_string(keyRecords[k].flags), " "});
  }
  // Segment entries beyond the room given are not filled in, so min caps the count at segmentRoom
  // even when the call reports more.
  for (int32_t i = 0; indexed == 1 && i < std::min(segments, segmentRoom); ++i) {
    text += Join({std::to_string(segmentRecords[i].fieldNumber), "/", std::to_string(segmentRecords[i].length), "/",
                  std::to_string(segmentRecords[i].offset), "/", std::to_string(segmentRecords[i].flags), " "});
  }
  // The index call's outcome, with its error number when it fails, leads the line.
  return Outcome(h, indexed) + text;
}

// Built once. Both sides run the steps in this order: the reading steps first, the changing ones
// after, and a last full read that shows every change together.
const std::vector<Step>& Steps() {
  static const std::vector<Step> steps{
      {"describe", true, [](Environment*, FileHandle* h) {
         // Start keys 0 to 3 with segment room 4, 1, 0 and 0, so the index description is also
         // compared when its segment list is cut short or given no room.
         return Join({Described(h, 0, 4), Described(h, 1, 1), Described(h, 2, 0), Described(h, 3, 0)});
       }},
      {"key 1 forward", true, [](Environment*, FileHandle* h) { return ReadThrough(h, 1, RMK_READ_NEXT); }},
      {"key 2 forward", true, [](Environment*, FileHandle* h) { return ReadThrough(h, 2, RMK_READ_NEXT); }},
      {"key 1 backward", true, [](Environment*, FileHandle* h) { return ReadThrough(h, 1, RMK_READ_PREVIOUS); }},
      {"exact seek, then current and next", true,
       [](Environment*, FileHandle* h) { return Join({Seek(h, "C0005", 1), Read(h, RMK_READ_CURRENT), Read(h, RMK_READ_NEXT)}); }},
      {"inexact seek, then current and next", true,
       [](Environment*, FileHandle* h) { return Join({Seek(h, "C0004X", 1), Read(h, RMK_READ_CURRENT), Read(h, RMK_READ_NEXT)}); }},
      {"inexact seek, then previous", true,
       [](Environment*, FileHandle* h) { return Join({Seek(h, "C0004X", 1), Read(h, RMK_READ_PREVIOUS)}); }},
      {"seek past the end, then next and previous", true,
       [](Environment*, FileHandle* h) { return Join({Seek(h, "Z", 1), Read(h, RMK_READ_NEXT), Read(h, RMK_READ_PREVIOUS)}); }},
      {"previous from the first record", true,
       [](Environment*, FileHandle* h) { return Join({Seek(h, "C0001", 1), Read(h, RMK_READ_PREVIOUS)}); }},
      {"a key number the file lacks", true, [](Environment*, FileHandle* h) { return Seek(h, "C0001", 9); }},
      {"a buffer too small for the record", true,
       [](Environment*, FileHandle* h) { return Join({Seek(h, "C0003", 1), Read(h, RMK_READ_CURRENT, 4)}); }},
      {"the key of another key number", true,
       [](Environment*, FileHandle* h) {
         char key[64] = {};
         // Reading the current record first gives GetKey a record whose key on key 2 it returns.
         const std::string before = Join({Seek(h, "C0003", 1), Read(h, RMK_READ_CURRENT)});
         return Join({before, Outcome(h, RMK_GetKey(h, key, sizeof key, 2), key, sizeof key)});
       }},
      {"a position kept and gone back to", true,
       [](Environment*, FileHandle* h) {
         const std::string before = Join({Seek(h, "C0007", 1), Read(h, RMK_READ_CURRENT)});
         // The position of C0007 is kept. A seek to C0001 moves away, and its outcome is dropped.
         // setpos must then bring the following reads back to the kept position.
         const int32_t position = RMK_getpos(h);
         Seek(h, "C0001", 1);
         return Join({before, Outcome(h, RMK_setpos(h, static_cast<uint32_t>(position))), Read(h, RMK_READ_CURRENT),
                Read(h, RMK_READ_NEXT)});
       }},
      {"the dictionary", true,
       [](Environment*, FileHandle* h) {
         char buffer[100] = {};
         // Entry 0 is the dictionary text set in SetUp.
         return Outcome(h, RMK_dict(h, 0, buffer, sizeof buffer), buffer, sizeof buffer);
       }},
      {"restricted reads that no record passes", false,
       [](Environment*, FileHandle* h) {
         static const char kNobody[] = "NOBODY";
         // A restriction on the 6-byte value NOBODY; no record's name, "N<digit> name <i>", is
         // that.
         const RMK_RESTRICTION nobody{2, 0, 0, RMK_RESTRICT_EQUAL, 0, 6, kNobody};
         return Join({Outcome(h, RMK_PutRestrictInfo(h, 0, &nobody)), Seek(h, "", 1),
                RestrictedThrough(h, RMK_RESTRICT_APPLY | kReadAhead)});
       }},
      {"restricted reads that some records pass", false,
       [](Environment*, FileHandle* h) {
         static const char kName[] = "N3";
         // The same kind of restriction with the 2-byte value N3.
         const RMK_RESTRICTION some{2, 0, 2, RMK_RESTRICT_EQUAL, 0, 2, kName};
         return Join({Outcome(h, RMK_PutRestrictInfo(h, 0, &some)), Seek(h, "", 1),
                RestrictedThrough(h, RMK_RESTRICT_APPLY | kReadAhead)});
       }},
      {"read-ahead up to a key limit", false,
       [](Environment*, FileHandle* h) {
         // The limit C0012 is set before reading on from C0003 and is cleared with an empty key
         // afterwards, so later steps read without it.
         const std::string limit = Outcome(h, RMK_PutMaxKeyInfo(h, "C0012", 5));
         const std::string reads = Join({Seek(h, "C0003", 1), RestrictedThrough(h, RMK_RESTRICT_IGNORE | kReadAhead)});
         return Join({limit, reads, Outcome(h, RMK_PutMaxKeyInfo(h, "", 0))});
       }},
      {"read-ahead interrupted by a seek", false,
       [](Environment*, FileHandle* h) {
         // Left uninitialised; Outcome only shows bytes from a read that succeeded.
         char buffer[200];
         char key[64];
         uint8_t keyLength = 0;
         std::string all = Seek(h, "", 1);
         for (int i = 0; i < 3; ++i) {
           const int32_t n = RMK_RestrictedRead(h, buffer, sizeof buffer, RMK_READ_NEXT, key, &keyLength, nullptr, 0,
                                                sizeof key, RMK_RESTRICT_IGNORE | kReadAhead);
           all += Outcome(h, n, buffer, sizeof buffer);
         }
         // After three read-ahead reads, the seek to C0030 and the reads after it must match the
         // local file, whatever the earlier reads fetched ahead.
         return Join({all, Seek(h, "C0030", 1), Read(h, RMK_READ_CURRENT), Read(h, RMK_READ_NEXT)});
       }},
      {"point reads in one call", false,
       [](Environment*, FileHandle* h) {
         // An exact key, an inexact one and one past every key, each sought and read in a single
         // call.
         return Join({ReadFirst(h, "C0009", 1, RMK_READ_CURRENT), ReadFirst(h, "C0009X", 1, RMK_READ_CURRENT),
                ReadFirst(h, "ZZ", 1, RMK_READ_CURRENT)});
       }},
      {"physical order", false,
       [](Environment*, FileHandle* h) {
         // Mode 1 reads four records in physical order, then mode 0 restores key order for the
         // steps that follow.
         std::string all = Outcome(h, RMK_RawReadMode(h, 1));
         for (int i = 0; i < 4; ++i) all += Read(h, RMK_READ_NEXT);
         return Join({all, Outcome(h, RMK_RawReadMode(h, 0))});
       }},
      {"a key adjusted to its stored form", false,
       [](Environment*, FileHandle* h) {
         // Key 2's segment is built with qln::kSegmentUpperCase in SetUp; both sides must change
         // the 3 bytes alike.
         char key[8] = "n12";
         return Outcome(h, RMK_keyadjust(h, key, 3, 2), key, 3);
       }},
      {"insert, then read it back", false,
       [](Environment*, FileHandle* h) { return Join({Insert(h, "C0999|N9 new|9"), Seek(h, "C0999", 1), Read(h, RMK_READ_CURRENT)}); }},
      {"insert of a key that exists", false, [](Environment*, FileHandle* h) { return Insert(h, "C0002|N2 again|2"); }},
      {"update, then read it back", false,
       [](Environment*, FileHandle* h) {
         // C0002 is read first so it is the current record the update replaces; the second read
         // shows the stored result.
         const std::string record = "C0002|N2 changed|22";
         return Join({Seek(h, "C0002", 1), Read(h, RMK_READ_CURRENT),
                Outcome(h, RMK_update(h, record.data(), static_cast<int32_t>(record.size()), nullptr, 0)),
                Seek(h, "C0002", 1), Read(h, RMK_READ_CURRENT)});
       }},
      {"remove, then read around it", false,
       [](Environment*, FileHandle* h) {
         // After C0004 is removed, the seek to it and the reads after it show where the position
         // lands around the gap.
         return Join({Outcome(h, RMK_remove(h, "C0004", 5)), Seek(h, "C0004", 1), Read(h, RMK_READ_CURRENT),
                Read(h, RMK_READ_NEXT)});
       }},
      {"remove a key that is missing", false, [](Environment*, FileHandle* h) { return Outcome(h, RMK_remove(h, "C0777", 5)); }},
      {"a transaction rolled back", false,
       [](Environment* env, FileHandle* h) {
         // The seek after the rollback shows whether C0888 is still found; it must match the local
         // outcome.
         return Join({Outcome(h, RMK_BeginTX(env)), Insert(h, "C0888|N8 rolled back|8"), Outcome(h, RMK_RollbackTX(env)),
                Seek(h, "C0888", 1)});
       }},
      {"a transaction committed", false,
       [](Environment* env, FileHandle* h) {
         // An insert and a remove inside one transaction, then seeks and a read that show what the
         // commit kept.
         return Join({Outcome(h, RMK_BeginTX(env)), Insert(h, "C0889|N8 kept|8"), Outcome(h, RMK_remove(h, "C0010", 5)),
                Outcome(h, RMK_CommitTX(env)), Seek(h, "C0889", 1), Read(h, RMK_READ_CURRENT), Seek(h, "C0010", 1)});
       }},
      {"everything read again", true, [](Environment*, FileHandle* h) { return ReadThrough(h, 1, RMK_READ_NEXT); }},
  };
  return steps;
}

// The catalog beside the file: the same tables listed locally and through the server. `where` is the
// directory prefix locally and the "[rmt:...]" prefix remotely.
constexpr char kCatalogIni[] =
    "[*Tables*]\npeople = people.dat, SORTTABLE\nsame=people.dat;opts\ngone=missing.dat\nup=../people.dat\n"
    "[people]\ncode=STRING,LEN=5\nname=STRING,LEN=20,CLASS=RIGHT48\namount=NUMERIC,LEN=9.2,FIELD=3\n"
    "flag=FIXED,LEN=1\nrest=FORMAT=\"x,y\",MUSTBE>5\n[same]\nonly=LEN=3\n";

// One bracketed item per table, so a whole table description compares as text.
std::string TableText(const TableDef& t) {
  return Join({t.name, "[", t.path, "|", t.options, "|", std::to_string(t.sortTable), "|",
               std::to_string(t.separator), "|", std::to_string(t.columnCount), "] "});
}

// One bracketed item per column, strings first and then ten numbers.
std::string ColumnText(const ColumnDef& c) {
  const int32_t numbers[] = {c.dataType, c.storage, c.fieldNo, c.offset, c.length, c.decimals,
                             c.separator, c.flags, c.padChar, c.mustBeOp};
  std::string text = Join({c.name, "[", c.format, "|", c.className, "|", c.mustBe, "|", c.lengthSpec});
  for (const int32_t number : numbers) text += "|" + std::to_string(number);
  return text + "] ";
}

// Fetches tables `most` at a time (the sizes of the batches, then the descriptions).
std::string FetchTables(CatalogHandle* catalog, const char* name, int32_t most) {
  std::string all;
  // At least one element, so out.data() is usable even when most is 0.
  std::vector<TableDef> out(static_cast<size_t>(most > 0 ? most : 1));
  // Fetches while each batch comes back full, so with most 2 the loop stops at the first batch of
  // fewer than 2. With most 0 no call is made and the text stays empty.
  for (int32_t got = most; got == most && most > 0;) {
    got = RMFetchTable(catalog, name, name == nullptr ? 0 : static_cast<int32_t>(std::strlen(name)), most, out.data());
    all += "<" + std::to_string(got) + "> ";
    for (int32_t i = 0; i < got; ++i) all += TableText(out[static_cast<size_t>(i)]);
    // A fetch by name makes one call only.
    if (name != nullptr) break;
  }
  return all;
}

// The columns of one table, `described` (when given) handed in as the table's description.
std::string Columns(CatalogHandle* catalog, const std::string& path, const char* table, int32_t most,
                    const TableDef* described = nullptr) {
  // -1 shows whether RMGetColumns sets the count.
  int32_t count = -1;
  const int32_t result = RMGetColumns(catalog, path.c_str(), "", table, described, &count);
  std::string all = Join({std::to_string(result), " n", std::to_string(count), " "});
  std::vector<ColumnDef> out(static_cast<size_t>(most));
  // Columns are fetched only after RMGetColumns returned 1, and only while each batch comes back
  // full.
  for (int32_t got = most; result == 1 && got == most;) {
    got = RMFetchColumn(catalog, most, out.data());
    all += "<" + std::to_string(got) + "> ";
    for (int32_t i = 0; i < got; ++i) all += ColumnText(out[static_cast<size_t>(i)]);
  }
  return all;
}

std::string Listed(Environment* env, const std::string& where,
                   const std::function<std::string(CatalogHandle*, const std::string&)>& body,
                   const char* catalogName = "tables.ini") {
  // -1 shows whether the calls set the error.
  int32_t error = -1;
  CatalogHandle* catalog = RMRequestHandle(env, &error);
  if (catalog == nullptr) return "no handle e" + std::to_string(error);
  const std::string path = where + catalogName;
  int32_t count = -1;
  error = -1;
  // Lists the catalog at where + catalogName, passing "sel" with its length 3; body then works on
  // the same handle.
  const int32_t result = RMGetTables(catalog, path.c_str(), static_cast<int32_t>(path.size()), "sel", 3, nullptr, 0, 0,
                                     &count, &error);
  const std::string listed = Join({std::to_string(result), " n", std::to_string(count), " e", std::to_string(error), "; ",
                                   body(catalog, path)});
  // The handle is freed once body is done with it.
  RMFreeHandle(catalog);
  return listed;
}

// A table of the module dictionaries with its long texts: its path from the data directory on (the
// directory itself differs between the two sides), the module fields a table description carries over
// the network (not its key or record-type field, which stay with the server's list), and the texts cut
// to the small buffers given.
std::string ModuleTables(CatalogHandle* catalog) {
  std::string all;
  // Two tables at a time, while batches come back full.
  for (int32_t got = 2; got == 2;) {
    TableDef out[2] = {};
    char texts[2][2][12] = {};
    for (int i = 0; i < 2; ++i) {
      // Each table's two text fields point into texts; text13 is given room 5 of its 12 bytes, so
      // it is cut shorter than text9.
      out[i].text9 = texts[i][0];
      out[i].text13 = texts[i][1];
      out[i].text9Capacity = 12;
      out[i].text13Capacity = 5;
    }
    got = RMFetchTable(catalog, nullptr, 0, 2, out);
    for (int32_t i = 0; i < got; ++i) {
      const std::string path = out[i].path;
      // Only the part from "vel90" on is compared, because the directories above it differ between
      // the sides.
      const size_t from = path.find("vel90");
      all += Join({out[i].name, "[", from == std::string::npos ? path : path.substr(from), "|",
                   std::string(out[i].moduleCode, 2), "|", std::to_string(out[i].securityLevel), "|",
                   std::to_string(out[i].inMemory), "|", std::to_string(out[i].inMemoryLength), "|", texts[i][0],
                   "|", texts[i][1], "] "});
    }
  }
  return all;
}

struct CatalogStep {
  const char* name;
  std::function<std::string(Environment*, const std::string&)> run;
};

const std::vector<CatalogStep>& CatalogSteps() {
  // Each step gets the environment and where catalogs live: the local directory with a trailing
  // slash, or the remote prefix.
  static const std::vector<CatalogStep> steps{
      {"tables two at a time", [](Environment* env, const std::string& where) {
         return Listed(env, where, [](CatalogHandle* c, const std::string&) { return FetchTables(c, nullptr, 2); });
       }},
      {"a table by name, then the rest", [](Environment* env, const std::string& where) {
         return Listed(env, where, [](CatalogHandle* c, const std::string&) {
           // SAME differs in case from the catalog's "same". Then the remaining tables are
           // fetched, and a count of 0 follows, which FetchTables turns into no call.
           return Join({FetchTables(c, "SAME", 10), FetchTables(c, nullptr, 10), FetchTables(c, nullptr, 0)});
         });
       }},
      {"columns across fetch boundaries", [](Environment* env, const std::string& where) {
         return Listed(env, where, [](CatalogHandle* c, const std::string& path) {
           // Batches of 2 and of 5 make the column lists cross fetch boundaries; then people is
           // fetched by name.
           return Join({Columns(c, path, "people", 2), Columns(c, path, "same", 5), FetchTables(c, "people", 1)});
         });
       }},
      {"columns that cannot be listed", [](Environment* env, const std::string& where) {
         return Listed(env, where, [](CatalogHandle* c, const std::string& path) {
           // gone names missing.dat, up names ../people.dat, and nosuch is not in the catalog.
           return Join({Columns(c, path, "gone", 2), Columns(c, path, "up", 2), Columns(c, path, "nosuch", 2)});
         });
       }},
      {"module dictionaries, their columns and long texts", [](Environment* env, const std::string& where) {
         return Listed(env, where, [](CatalogHandle* c, const std::string& path) {
           TableDef fetched{};
           // Calls with count 0 and no output sit either side of a fetch of ORDERS by name; that
           // description is passed to the last Columns call.
           RMFetchTable(c, nullptr, 0, 0, nullptr);
           RMFetchTable(c, "ORDERS", 6, 5, &fetched);
           RMFetchTable(c, nullptr, 0, 0, nullptr);
           return Join({ModuleTables(c), Columns(c, path, "CUSTOMERS", 2), Columns(c, path, "orders", 5),
                        Columns(c, path, "LEDGER", 5), Columns(c, path, "orders", 5, &fetched)});
         }, "vel90");
       }},
      {"a catalog that is not there", [](Environment* env, const std::string& where) {
         int32_t error = -1;
         CatalogHandle* catalog = RMRequestHandle(env, &error);
         // A catalog that does not exist, listed without Listed so that its result and error show
         // directly.
         const std::string path = where + "none.ini";
         int32_t count = -1;
         const int32_t result = RMGetTables(catalog, path.c_str(), static_cast<int32_t>(path.size()), nullptr, 0,
                                            nullptr, 0, 0, &count, &error);
         const std::string listed = Join({std::to_string(result), " n", std::to_string(count), " e",
                                          std::to_string(error), " ", FetchTables(catalog, nullptr, 3)});
         RMFreeHandle(catalog);
         return listed;
       }},
      {"directory search and file modes", [](Environment* env, const std::string& where) {
         char name[256] = {};
         // Searches for .ini files under the prefix; name receives each match in turn.
         const intptr_t search = rmk_callback.findFirst(env, (where + "*.ini").c_str(), name);
         std::string all = Join({search == RM_NO_SEARCH ? "none" : "found", " ", name, " "});
         while (search != RM_NO_SEARCH && rmk_callback.findNext(env, search, name) != 0) all += std::string(name) + " ";
         // Closes the search only when one was opened.
         if (search != RM_NO_SEARCH) all += "closed " + std::to_string(rmk_callback.findClose(env, search)) + " ";
         // A pattern that matches nothing; name is printed to show what the call leaves in it.
         const intptr_t none = rmk_callback.findFirst(env, (where + "*.none").c_str(), name);
         // The mode of an existing catalog and of a missing one.
         return Join({all, none == RM_NO_SEARCH ? "none" : "found", "[", name, "] ",
                      std::to_string(rmk_callback.fileMode(env, (where + "tables.ini").c_str())), " ",
                      std::to_string(rmk_callback.fileMode(env, (where + "missing.ini").c_str()))});
       }},
  };
  return steps;
}

enum class Route { kPlain, kRunLength, kZlib, kByteRelay, kTls, kTlsZlib };

struct RouteCase {
  const char* name;
  Route route;
};

// dir_, env_ and ExpectOpen come from the FileTest base; each route is one parameter.
class RemoteVsLocal : public qln::testing::FileTest, public ::testing::WithParamInterface<RouteCase> {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    QLN_SKIP_ON_WINDOWS("qlnio-serve is started as a POSIX program");
    // The local file lives in the test directory; the served copy goes under root_, the server's
    // root.
    localPath_ = dir_.path() + "/" + kFile;
    root_ = dir_.path() + "/root";
    fs::create_directory(root_);
    std::vector<qln::testing::BuiltRecord> records;
    for (int32_t i = 1; i <= kRecords; ++i) {
      char code[8];
      std::snprintf(code, sizeof code, "C%04d", i);
      // Each record is code|name|amount: i = 10 gives "C0010|N3 name 10|30".
      records.push_back({"", std::string(code) + "|N" + std::to_string(i % 7) + " name " + std::to_string(i) + "|" +
                                 std::to_string(i * 3)});
    }
    qln::testing::BuildOptions options;
    options.dictionary = {"the first dictionary entry"};
    // Two key definitions; the second carries qln::kSegmentUpperCase.
    const auto design = qln::testing::FieldKeyDesign(60, {{5}, {6, qln::kSegmentUpperCase}});
    ASSERT_EQ(qln::testing::BuildKeyedFile(localPath_, design, records, options), "");
    // The served file is a byte copy of the local one, so both start identical.
    fs::copy_file(localPath_, root_ + "/" + kFile);
    dir_.Write("tables.ini", kCatalogIni);
    // The same catalog on both sides.
    dir_.Write("root/tables.ini", kCatalogIni);
    const bool secure = GetParam().route == Route::kTls || GetParam().route == Route::kTlsZlib;
    std::vector<std::string> serverOptions;
    if (secure) {
      const qln::testing::TestCertificates& certificates = qln::testing::Certificates();
      ASSERT_EQ(certificates.error, "");
      serverOptions = {"--tls-cert", certificates.signedByCa.certificate, "--tls-key", certificates.signedByCa.key};
      // The client learns the CA that signed the server's certificate through QLN_TLS_CA_FILE.
      variables_.push_back(std::make_unique<ScopedVariable>("QLN_TLS_CA_FILE", certificates.ca));
    }
    // Started for every route with root_ as its root, with TLS options only when secure.
    server_ = std::make_unique<qln::testing::ServeProcess>(root_, serverOptions);
    ASSERT_TRUE(server_->Started());
    uint16_t port = server_->port();
    // Each route sets its client variables; the ScopedVariable entries live in variables_ until
    // the fixture is destroyed.
    switch (GetParam().route) {
      case Route::kTls:
      case Route::kPlain:
        variables_.push_back(std::make_unique<ScopedVariable>("RMK_TCP_MTU", "100000000"));
        break;
      case Route::kRunLength:
        variables_.push_back(std::make_unique<ScopedVariable>("RMK_COMPRESSION_MODE", "0"));
        variables_.push_back(std::make_unique<ScopedVariable>("RMK_TCP_MTU", "8"));
        break;
      case Route::kZlib:
      case Route::kTlsZlib:
        variables_.push_back(std::make_unique<ScopedVariable>("RMK_COMPRESSION_MODE", "1"));
        variables_.push_back(std::make_unique<ScopedVariable>("RMK_TCP_MTU", "8"));
        variables_.push_back(std::make_unique<ScopedVariable>("RMK_TCP_ZLIB", "16"));
        break;
      case Route::kByteRelay:
        // The relay sits between client and server, and the client connects to the relay's port
        // instead of the server's.
        relay_ = std::make_unique<qln::testing::ByteRelay>(port);
        ASSERT_TRUE(relay_->Started());
        port = relay_->Port();
        break;
    }
    // The remote prefix carries the address and the port chosen above.
    remotePrefix_ = "[rmt:127.0.0.1;" + std::to_string(port) + "]";
    remoteName_ = remotePrefix_ + kFile;
    remoteEnv_ = RMK_AllocEnv();
    // Secure transport is on only for the TLS routes.
    RMSetEnvMode(remoteEnv_, RM_ENV_SECURE_TRANSPORT, secure ? 1 : 0);
  }
  void TearDown() override {
    // The remote environment is freed before the relay and the server it connects through.
    if (remoteEnv_ != nullptr) RMK_DeAllocEnv(remoteEnv_);
    relay_.reset();
    server_.reset();
    FileTest::TearDown();
  }

  // Runs the steps (all, or those that only read) on the local file and on the remote one opened with
  // `remoteFlags`, and compares every outcome.
  void Compare(uint16_t remoteFlags, bool readsOnly, int32_t expectedKind) {
    FileHandle* local = ExpectOpen(localPath_);
    int32_t error = 0;
    // remoteFlags picks the kind: 0 for the remote kind, kCached for the cached one, as checked
    // next.
    FileHandle* remote = RMK_OpenExt(remoteEnv_, remoteName_.c_str(), nullptr, 0, remoteFlags, &error);
    ASSERT_NE(remote, RMK_BAD_HANDLE) << "error " << error;
    EXPECT_EQ(remote->fileKind, expectedKind);
    for (const Step& step : Steps()) {
      if (readsOnly && !step.reads) continue;
      // Local first, then remote, one step at a time, so both files go through the same sequence
      // of changes.
      const std::string here = step.run(env_, local);
      const std::string there = step.run(remoteEnv_, remote);
      // A mismatch names the step.
      EXPECT_EQ(there, here) << step.name;
    }
  }

  std::string localPath_;
  std::string root_;
  std::string remotePrefix_;
  std::string remoteName_;
  Environment* remoteEnv_ = nullptr;
  std::unique_ptr<qln::testing::ServeProcess> server_;
  std::unique_ptr<qln::testing::ByteRelay> relay_;
  std::vector<std::unique_ptr<ScopedVariable>> variables_;
};

TEST_P(RemoteVsLocal, EveryStepGivesWhatTheLocalFileGives) { Compare(0, false, RMK_KIND_REMOTE); }

TEST_P(RemoteVsLocal, TheCachedKindReadsAsTheLocalFile) { Compare(kCached, true, RMK_KIND_REMOTE_CACHED); }

TEST_P(RemoteVsLocal, TheCatalogListsAsTheLocalOne) {
  // Module dictionaries are made under vel90 on both sides before the catalog steps run.
  ASSERT_EQ(qln::testing::MakeModuleDictionaries(dir_.path() + "/vel90", "", ""), "");
  ASSERT_EQ(qln::testing::MakeModuleDictionaries(root_ + "/vel90", "", ""), "");
  for (const CatalogStep& step : CatalogSteps()) {
    // Local catalogs are named by the directory plus a slash, remote ones by the prefix alone.
    const std::string here = step.run(env_, dir_.path() + "/");
    const std::string there = step.run(remoteEnv_, remotePrefix_);
    EXPECT_EQ(there, here) << step.name;
    // No local outcome may carry error number 43, so the two sides cannot agree merely by both
    // failing with it.
    EXPECT_EQ(here.find("e43"), std::string::npos) << step.name;
  }
}

// Names a catalog hands the server cannot lead out of its root: a data file that is a symbolic link to
// a file outside, a catalog path with "..", and directory searches and file modes outside.
TEST_P(RemoteVsLocal, TheServerKeepsCatalogReadsInsideItsRoot) {
  // A link inside the root that points to the local file outside it.
  fs::create_symlink(localPath_, root_ + "/outside.dat");
  // linked names the link; inside names the served file.
  dir_.Write("root/linked.ini", "[*Tables*]\nlinked=outside.dat\ninside=people.dat\n[linked]\na=LEN=2\n[inside]\na=LEN=2\n");
  int32_t error = -1;
  CatalogHandle* catalog = RMRequestHandle(remoteEnv_, &error);
  ASSERT_NE(catalog, nullptr);
  const std::string path = remotePrefix_ + "linked.ini";
  int32_t count = -1;
  // Both tables are listed; listing the names alone does not reach outside.
  ASSERT_EQ(RMGetTables(catalog, path.c_str(), static_cast<int32_t>(path.size()), nullptr, 0, nullptr, 0, 0, &count, &error), 1);
  EXPECT_EQ(count, 2);
  // Columns of the linked table fail, while those of the inside one succeed.
  EXPECT_EQ(RMGetColumns(catalog, path.c_str(), nullptr, "linked", nullptr, &count), 0);
  EXPECT_EQ(RMGetColumns(catalog, path.c_str(), nullptr, "inside", nullptr, &count), 1);
  const std::string up = remotePrefix_ + "../tables.ini";
  // A catalog path that climbs with .. fails with RMK_E_CANT_OPEN.
  EXPECT_EQ(RMGetTables(catalog, up.c_str(), static_cast<int32_t>(up.size()), nullptr, 0, nullptr, 0, 0, &count, &error), 0);
  EXPECT_EQ(error, RMK_E_CANT_OPEN);
  RMFreeHandle(catalog);
  // name starts non-empty so the check shows that a refused search clears it.
  char name[256] = "x";
  EXPECT_EQ(rmk_callback.findFirst(remoteEnv_, (remotePrefix_ + "../*.ini").c_str(), name), RM_NO_SEARCH);
  EXPECT_STREQ(name, "");
  // Names outside the root, whether by .. or through the link, give 0xFFFF.
  EXPECT_EQ(rmk_callback.fileMode(remoteEnv_, (remotePrefix_ + "../tables.ini").c_str()), 0xFFFF);
  EXPECT_EQ(rmk_callback.fileMode(remoteEnv_, (remotePrefix_ + "outside.dat").c_str()), 0xFFFF);
  // remoteCommand with "touch" also gives 0xFFFF.
  EXPECT_EQ(rmk_callback.remoteCommand(remoteEnv_, "touch", "x", nullptr, nullptr, nullptr, nullptr), 0xFFFF);
}

// Every test runs once per route and is named after the route.
INSTANTIATE_TEST_SUITE_P(Routes, RemoteVsLocal,
                         ::testing::Values(RouteCase{"Plain", Route::kPlain}, RouteCase{"RunLength", Route::kRunLength},
                                           RouteCase{"Zlib", Route::kZlib}, RouteCase{"ByteRelay", Route::kByteRelay},
                                           RouteCase{"Tls", Route::kTls}, RouteCase{"TlsZlib", Route::kTlsZlib}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

}  // namespace
