// Catalog listings from each source, built in the test directory: .INI catalogs, a dictionary file
// made with the creation library, data files with embedded dictionaries; batching, handles, hostile
// content, and the directory callbacks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/access_hooks.h"
#include "catalog/catalog_handle.h"
#include "core/records.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "support/application_files.h"
#include "support/file_test.h"
#include "support/keyed_builder.h"
#include "support/keyed_designs.h"
#include "support/system.h"

namespace {

using qln::testing::BuiltRecord;

// A data file of '|'-separated fields keyed on its first field.
std::string BuildData(const qln::testing::TempDir& dir, const std::string& name,
                      const std::vector<std::string>& dictionary = {}, int16_t externalKey = 0) {
  // Writes one record, "A001|x|y", keyed on its first four bytes. With an external key, the record
  // gets the key "K1" and the keys are replaced by one segment over that key. options.dictionary
  // embeds the given entries, and BuildKeyedFile returns an empty text on success.
  const std::string path = dir.path() + "/" + name;
  auto design = qln::testing::FieldKeyDesign(100, {{4}});
  if (externalKey > 0) {
    design.externalKeyLength = externalKey;
    design.keys = {qln::tools::KeyDesign{{qln::tools::SegmentDesign{255, 0, static_cast<uint8_t>(externalKey)}}}};
  }
  qln::testing::BuildOptions options;
  options.dictionary = dictionary;
  EXPECT_EQ(qln::testing::BuildKeyedFile(path, design, {{externalKey > 0 ? "K1" : "", "A001|x|y"}}, options), "");
  return path;
}

// A dictionary entry: the marker field and fields 0 to 13, each length-prefixed.
std::string Entry(const std::vector<std::string>& fields) {
  std::string entry;
  auto put = [&](const std::string& field) {
    // Lengths below 0x80 take one byte; longer ones take two, the first carrying 0x80 and the high
    // bits, so a 300-byte field starts with 0x81, 0x2C.
    if (field.size() < 0x80) {
      entry += static_cast<char>(field.size());
    } else {
      entry += static_cast<char>(0x80 | (field.size() >> 8));
      entry += static_cast<char>(field.size() & 0xFF);
    }
    entry += field;
  };
  put(std::string("\0\0\xB9", 3));
  // Missing fields are written as a single zero length byte, so every entry has 15 fields after
  // the marker.
  for (size_t i = 0; i < 14; ++i) put(i < fields.size() ? fields[i] : "");
  return entry;
}

// name, type, length, range, storage, and the class and display flags.
std::string Column(const std::string& name, const std::string& type, const std::string& length,
                   const std::string& range, const std::string& storage, const std::string& className = "",
                   const std::string& display = "") {
  // Places name, type, length, range and storage at fields 0 and 2 to 5, and class and display at
  // 12 and 13; the rest stay empty.
  return Entry({name, "", type, length, range, storage, "", "", "", "", "", "", className, display});
}

std::string TableLine(const TableDef& t) {
  // Flattens a table description into one comparable line. The separator prints as its number, 124
  // for '|' and 0 when there is none.
  return std::string(t.name) + " path[" + t.path + "] options[" + t.options + "] sort " + std::to_string(t.sortTable) +
         " attr4[" + t.attr4 + "] attr7[" + t.attr7 + "] attr8[" + t.attr8 + "] attr12[" + t.attr12 + "] sep " +
         std::to_string(t.separator);
}

std::string ColumnLine(const ColumnDef& c) {
  std::string line = std::string(c.name) + " ";
  // Type and storage print side by side, so "SD" is type 'S' with storage 'D'. The position prints
  // as field@offset, and the class only when set.
  line += static_cast<char>(c.dataType);
  line += static_cast<char>(c.storage);
  return line + " f" + std::to_string(c.fieldNo) + "@" + std::to_string(c.offset) + " len " +
         std::to_string(c.length) + "." + std::to_string(c.decimals) + " sep " + std::to_string(c.separator) +
         " flags " + std::to_string(c.flags) + (c.className[0] ? " class[" + std::string(c.className) + "]" : "");
}

class CatalogTest : public qln::testing::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    int32_t error = -1;
    // Every test gets a fresh catalog handle on the fixture's environment.
    handle_ = RMRequestHandle(env_, &error);
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(error, 0);
  }
  void TearDown() override {
    // Tests that free handle_ themselves set it to null or replace it, so it is never freed twice.
    if (handle_ != nullptr) RMFreeHandle(handle_);
    FileTest::TearDown();
  }

  // The tables of a catalog path, fetched `batch` at a time; the sizes of the batches in *batches.
  std::vector<std::string> Tables(const std::string& path, int32_t batch = 10, std::vector<int32_t>* batches = nullptr) {
    int32_t count = -1;
    int32_t error = -1;
    EXPECT_EQ(RMGetTables(handle_, path.c_str(), static_cast<int32_t>(path.size()), "", 0, "", 0, 0, &count, &error), 1);
    EXPECT_EQ(error, 0);
    std::vector<std::string> lines;
    std::vector<TableDef> out(static_cast<size_t>(batch));
    // Fetches until a batch comes back short, so a list whose size is a multiple of batch ends
    // with an empty batch; 25 tables in batches of 10 give 10, 10 and 5. The lines collected must
    // match the count RMGetTables reported.
    for (;;) {
      const int32_t got = RMFetchTable(handle_, nullptr, 0, batch, out.data());
      if (batches != nullptr) batches->push_back(got);
      for (int32_t i = 0; i < got; ++i) lines.push_back(TableLine(out[static_cast<size_t>(i)]));
      if (got < batch) break;
    }
    EXPECT_EQ(static_cast<int32_t>(lines.size()), count);
    return lines;
  }

  // The columns of one table, or "fails" when RMGetColumns fails.
  std::vector<std::string> Columns(const std::string& path, const std::string& table, int32_t batch = 3) {
    int32_t count = -1;
    // With a null description, RMGetColumns finds the table by name in the catalog path.
    if (RMGetColumns(handle_, path.c_str(), "", table.c_str(), nullptr, &count) != 1) return {"fails"};
    std::vector<std::string> lines;
    std::vector<ColumnDef> out(static_cast<size_t>(batch));
    for (int32_t got = batch; got == batch;) {
      got = RMFetchColumn(handle_, batch, out.data());
      for (int32_t i = 0; i < got; ++i) lines.push_back(ColumnLine(out[static_cast<size_t>(i)]));
    }
    EXPECT_EQ(static_cast<int32_t>(lines.size()), count);
    return lines;
  }

  CatalogHandle* handle_ = nullptr;
};

TEST_F(CatalogTest, IniCatalogListsTablesAndPlacesColumns) {
  BuildData(dir_, "cust.dat");
  BuildData(dir_, "keyed.dat", {}, 4);
  // Comment lines are skipped, and "empty=" with no path is not listed. "gone" is listed although
  // its file is missing, but asking for its columns fails. SORTTABLE sets sort 1, and text after
  // ';' becomes the options.
  dir_.Write("tables.ini",
             "; the tables\n[*Tables*]\ncust = cust.dat, SORTTABLE\nkeyed=keyed.dat;opt1\nempty=\n"
             "gone = missing.dat\n\n[cust]\ncode=STRING,LEN=4\nname = STRING,LEN=20\n"
             "amount=NUMERIC,LEN=9.2,FIELD=5\nflag=FIXED,LEN=1\nrest=STRING\n"
             "[keyed]\nk1=STRING,LEN=2\nk2=STRING,LEN=2\nfirst=STRING,LEN=3\n");
  const std::string path = dir_.path() + "/tables.ini";
  EXPECT_EQ(Tables(path), (std::vector<std::string>{
                              "cust path[cust.dat] options[] sort 1 attr4[] attr7[] attr8[] attr12[] sep 0",
                              "keyed path[keyed.dat] options[opt1] sort 0 attr4[] attr7[] attr8[] attr12[] sep 0",
                              "gone path[missing.dat] options[] sort 0 attr4[] attr7[] attr8[] attr12[] sep 0"}));
  // Table names match regardless of case. Columns take consecutive fields from 1, and FIELD=5
  // moves amount to field 5. The FIXED flag column has no separator, so rest carries on in field 6
  // at offset 1, right after flag's one byte.
  EXPECT_EQ(Columns(path, "CUST"), (std::vector<std::string>{
                                       "code SD f1@0 len 4.0 sep 124 flags 0", "name SD f2@0 len 20.0 sep 124 flags 0",
                                       "amount ND f5@0 len 9.2 sep 124 flags 0", "flag SF f6@0 len 1.0 sep 0 flags 0",
                                       "rest SD f6@1 len 0.0 sep 124 flags 0"}));
  // The external key part is covered by the leading columns (field 0) until its length is reached.
  EXPECT_EQ(Columns(path, "keyed"), (std::vector<std::string>{"k1 SD f0@0 len 2.0 sep 0 flags 0",
                                                              "k2 SD f0@2 len 2.0 sep 0 flags 0",
                                                              "first SD f1@0 len 3.0 sep 124 flags 0"}));
  EXPECT_EQ(Columns(path, "gone"), std::vector<std::string>{"fails"});
  EXPECT_EQ(Columns(path, "nosuch"), std::vector<std::string>{"fails"});
}

// Hooks that refuse the table "secret" and the column "pin", and hide the column "note".
class TestHooks : public qln::catalog::AccessHooks {
 public:
  bool AllowTable(Environment*, const TableDef& table, const std::string&) override {
    // Returning false drops the table from the list altogether, so two of the three tables are
    // listed.
    return std::string(table.name) != "secret";
  }
  bool AllowColumn(Environment*, const TableDef&, const std::string& tablePath, const std::string&,
                   const ColumnDef& column, qln::catalog::Visibility* visibility) override {
    // Records the table path each column call receives.
    paths.push_back(tablePath);
    if (std::string(column.name) == "note") *visibility = qln::catalog::Visibility::kHidden;
    // Refusing one column makes the whole RMGetColumns call fail, as "locked" shows. A hidden
    // column is still listed, with flags 1.
    return std::string(column.name) != "pin";
  }
  std::vector<std::string> paths;
};

TEST_F(CatalogTest, AccessHooksDecideTablesAndColumns) {
  BuildData(dir_, "d.dat");
  dir_.Write("h.ini", "[*Tables*]\nopen=d.dat\nsecret=d.dat\nlocked=d.dat\n[open]\nnote=NOSHOW\ncode=LEN=2\n"
                      "[locked]\npin=LEN=4\n");
  TestHooks hooks;
  qln::catalog::InstallAccessHooks(env_, &hooks);
  const std::string path = dir_.path() + "/h.ini";
  const std::vector<std::string> tables = Tables(path);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[1].substr(0, 7), "locked ");
  EXPECT_EQ(Columns(path, "open"), (std::vector<std::string>{"note SD f1@0 len 0.0 sep 124 flags 1",
                                                             "code SD f2@0 len 2.0 sep 124 flags 0"}));
  EXPECT_EQ(hooks.paths, (std::vector<std::string>{"d.dat", "d.dat"}));  // as stored, not joined
  EXPECT_EQ(Columns(path, "locked"), std::vector<std::string>{"fails"});
  // The hooks are a local object, so they are removed before they go out of scope.
  qln::catalog::InstallAccessHooks(env_, nullptr);
}

// The security library a logon loaded decides the same way, through its TWKAccessFile and
// TWKAccessColumn, and hears who asks.
TEST_F(CatalogTest, TheLogonsSecurityLibraryDecidesTablesAndColumns) {
  BuildData(dir_, "d.dat");
  dir_.Write("h.ini", "[*Tables*]\nopen=d.dat\nsecret=d.dat\nlocked=d.dat\n[open]\nnote=LEN=3\ncode=LEN=2\n"
                      "[locked]\npin=LEN=4\n");
  // The library is copied beside the catalog and named in RMODBSEC64.INI, in the directory passed
  // to RMLogon.
  std::filesystem::copy_file(QLNIO_TEST_SECURITY_PATH, dir_.path() + "/sec_lib.so");
  dir_.Write("RMODBSEC64.INI", "[Security]\nDLL=sec_lib.so\n");
  // The test loads its own reference to the same library to set the library's rules and read what
  // it heard.
  void* library = qln::platform::LoadModule((dir_.path() + "/sec_lib.so").c_str());
  ASSERT_NE(library, nullptr);
  const auto setTable = reinterpret_cast<void (*)(const char*)>(qln::platform::FindSymbol(library, "TestSecuritySetTable"));
  const auto calls = reinterpret_cast<const char* (*)()>(qln::platform::FindSymbol(library, "TestSecurityCalls"));
  // One rule per line: a logon for ANN, the file secret refused, the column pin refused with -1,
  // and note given 1, which shows as flags 1 in the listing below.
  setTable("logon|ANN|pw|1|0|\nfile|secret|0\ncolumn|pin|-1\ncolumn|note|1\n");
  int32_t flags = RM_LOGON_NO_DIALOG;
  int32_t status = 0;
  ASSERT_EQ(RMLogon(env_, "ANN", "ACM", "pw", nullptr, &flags, dir_.path().c_str(), nullptr, nullptr, &status, nullptr), 1);
  const std::string path = dir_.path() + "/h.ini";
  const std::vector<std::string> tables = Tables(path);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].substr(0, 5), "open ");
  EXPECT_EQ(tables[1].substr(0, 7), "locked ");
  EXPECT_EQ(Columns(path, "open"), (std::vector<std::string>{"note SD f1@0 len 3.0 sep 124 flags 1",
                                                             "code SD f2@0 len 2.0 sep 124 flags 0"}));
  EXPECT_EQ(Columns(path, "locked"), std::vector<std::string>{"fails"});
  const std::string heard = calls();
  // The file call for secret hears the user, the catalog path and RM_SECURITY_STATE_SIZE / 4 as
  // its state count.
  EXPECT_NE(heard.find("file user=ANN flags=2 zero=0 table=secret catalog=" + path + " states=" +
                       std::to_string(RM_SECURITY_STATE_SIZE / 4)),
            std::string::npos)
      << heard;
  EXPECT_NE(heard.find("column user=ANN table=open path=d.dat column=note visibility=0"), std::string::npos) << heard;
  qln::platform::UnloadModule(library);  // the environment keeps its own reference until it is freed
}

TEST_F(CatalogTest, DictionaryFileTablesComeFirstAndIniEntriesOverrideThem) {
  const std::string sub = dir_.path() + "/app";
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  auto design = qln::testing::FieldKeyDesign(200, {{6}});
  design.externalKeyLength = 6;
  design.keys = {qln::tools::KeyDesign{{qln::tools::SegmentDesign{255, 0, 6}}}};
  // Record 000000 is passed over, a name starting with '*' is not listed, and the second CUST is
  // dropped as a duplicate. CUST's thirteen fields fill attr4, attr7, attr8 and attr12 from its
  // fields 4, 7, 8 and 12, counting the name as field 1.
  const std::vector<BuiltRecord> records = {
      {"000000", "IGNORED|x"},
      {"000001", "CUST|cust.dat|3|a4|5|6|a7|a8|9|10|11|a12|13"},
      {"000002", "*HIDDEN|h.dat"},
      {"000003", "ORDERS|orders.dat"},
      {"000004", "CUST|again.dat"},
  };
  ASSERT_EQ(qln::testing::BuildKeyedFile(sub + "/tarnwick.ddf", design, records), "");
  dir_.Write("over.ini", "[*Tables*]\nOrders=other.dat,opts\nextra=extra.dat\n");
  // Given a directory, the catalog finds tarnwick.ddf inside it.
  EXPECT_EQ(Tables(sub), (std::vector<std::string>{
                             "CUST path[cust.dat] options[] sort 0 attr4[a4] attr7[a7] attr8[a8] attr12[a12] sep 124",
                             "ORDERS path[orders.dat] options[] sort 0 attr4[] attr7[] attr8[] attr12[] sep 0"}));
  // A new handle is needed, because a second RMGetTables on the same handle keeps the first list.
  RMFreeHandle(handle_);
  int32_t error = 0;
  handle_ = RMRequestHandle(env_, &error);
  // With two catalogs joined by ';', the dictionary file's tables come first. The INI entry Orders
  // replaces ORDERS, matched regardless of case, with its own name, path and options, and extra is
  // added at the end.
  EXPECT_EQ(Tables(sub + "/tarnwick.ddf;" + dir_.path() + "/over.ini"),
            (std::vector<std::string>{
                "CUST path[cust.dat] options[] sort 0 attr4[a4] attr7[a7] attr8[a8] attr12[a12] sep 124",
                "Orders path[other.dat] options[opts] sort 0 attr4[] attr7[] attr8[] attr12[] sep 0",
                "extra path[extra.dat] options[] sort 0 attr4[] attr7[] attr8[] attr12[] sep 0"}));
}

TEST_F(CatalogTest, EmbeddedDictionaryGivesKeyFieldsThenDataFields) {
  // The head entry and the last two entries, which lack the marker field, give no columns.
  BuildData(dir_, "emb.dat", {"head, not read", Column("code", "S", "4", "", "D"),
                                      Column("qty", "N", "5.2", "", "F", "", "H"),
                                      Column("codes", "S", "3", "1:3", "D", "CODECLASS"),
                                      Column("raw", "S", "6", "0:2", "S"), Column("last", "S", "2", "", "V", "", "N"),
                                      std::string("\x03VAR1 skipped", 13), "not an entry"});
  auto design = qln::testing::FieldKeyDesign(200, {{6}});
  design.externalKeyLength = 6;
  design.keys = {qln::tools::KeyDesign{{qln::tools::SegmentDesign{255, 0, 6}}}};
  ASSERT_EQ(qln::testing::BuildKeyedFile(dir_.path() + "/tarnwick.ddf", design, {{"000001", "EMB|emb.dat"}}), "");
  const std::string path = dir_.path() + "/tarnwick.ddf";
  EXPECT_EQ(Tables(path).size(), 1u);
  // Display H gives flags 1 and display N flags 8. Each column starts where the one before leaves
  // off: codes at offset 5 of field 2, after the fixed 5-byte qty, and last at offset 12 of field
  // 5, after raw.
  EXPECT_EQ(Columns(path, "emb"), (std::vector<std::string>{
                                      "code SD f1@0 len 4.0 sep 124 flags 0 class[D]",
                                      "qty NF f2@0 len 5.2 sep 0 flags 1",
                                      "codes SD f2@5 len 3.0 sep 124 flags 0 class[CODECLASS]",
                                      "raw SS f5@0 len 6.0 sep 0 flags 0",
                                      "last SV f5@12 len 2.0 sep 0 flags 8 class[V]"}));
}

// A dictionary record's fields 9 and 13 reach the caller through its own buffers, cut to their
// capacities (room kept for the NUL) and never written past them.
TEST_F(CatalogTest, LongTextsFillTheCallersBuffersWithinTheirCapacities) {
  auto design = qln::testing::FieldKeyDesign(300, {{6}});
  design.externalKeyLength = 6;
  design.keys = {qln::tools::KeyDesign{{qln::tools::SegmentDesign{255, 0, 6}}}};
  ASSERT_EQ(qln::testing::BuildKeyedFile(dir_.path() + "/tarnwick.ddf", design,
                                         {{"000001", "T|t.dat|3|4|5|6|7|8|ninth text|10|11|12|thirteenth"},
                                          {"000002", "SHORT|s.dat"}}),
            "");
  EXPECT_EQ(Tables(dir_.path()).size(), 2u);
  struct Case {
    const char* name;
    int32_t capacity;
    bool buffer;
    const char* ninth;       // what the buffer holds afterwards
    const char* thirteenth;
  };
  const Case cases[] = {
      {"T", 100, true, "ninth text", "thirteenth"},
      {"T", 6, true, "ninth", "thirt"},
      {"T", 1, true, "", ""},
      {"T", 0, true, "untouched", "untouched"},
      {"T", 100, false, nullptr, nullptr},
      {"SHORT", 100, true, "", ""},
  };
  for (const Case& c : cases) {
    char ninth[16] = "untouched";
    char thirteenth[16] = "untouched";
    ninth[15] = thirteenth[15] = 'G';  // a guard past every capacity used
    TableDef out{};
    out.text9 = c.buffer ? ninth : nullptr;
    out.text13 = c.buffer ? thirteenth : nullptr;
    // Capacities above 15 are cut to 15, so no write can reach the guard at index 15. Capacity 6
    // leaves five characters and the NUL ("ninth", "thirt"), capacity 1 only the NUL, and capacity
    // 0 leaves the buffers alone.
    out.text9Capacity = out.text13Capacity = c.capacity > 15 && c.buffer ? 15 : c.capacity;
    // A fetch with a maximum of 0 resets the cursor, so each case searches by name from the first
    // table.
    RMFetchTable(handle_, nullptr, 0, 0, nullptr);
    ASSERT_EQ(RMFetchTable(handle_, c.name, static_cast<int32_t>(std::strlen(c.name)), 2, &out), 1) << c.name;
    // With null buffers the pointers come back null and nothing is written. SHORT has no fields 9
    // and 13, so its buffers end up empty.
    EXPECT_EQ(out.text9, c.buffer ? ninth : nullptr);
    if (!c.buffer) continue;
    EXPECT_STREQ(ninth, c.ninth) << c.name << " " << c.capacity;
    EXPECT_STREQ(thirteenth, c.thirteenth) << c.name << " " << c.capacity;
    EXPECT_EQ(ninth[15], 'G');
    EXPECT_EQ(thirteenth[15], 'G');
  }
}

TEST_F(CatalogTest, FetchesComeInBatchesAndByName) {
  std::string ini = "[*Tables*]\n";
  for (int i = 0; i < 25; ++i) ini += "t" + std::to_string(i) + "=t.dat\n";
  dir_.Write("many.ini", ini);
  std::vector<int32_t> batches;
  EXPECT_EQ(Tables(dir_.path() + "/many.ini", 10, &batches).size(), 25u);
  EXPECT_EQ(batches, (std::vector<int32_t>{10, 10, 5}));
  TableDef out[4] = {};
  // All 25 tables were fetched, so nothing remains.
  EXPECT_EQ(RMFetchTable(handle_, nullptr, 0, 4, out), 0);
  EXPECT_EQ(RMFetchTable(handle_, nullptr, 0, 0, out), 0);  // resets the cursor
  // The search by name ignores case and returns the stored name "t2".
  EXPECT_EQ(RMFetchTable(handle_, "T2", 2, 4, out), 1);
  EXPECT_STREQ(out[0].name, "t2");
  // Passed-over tables count toward the maximum.
  EXPECT_EQ(RMFetchTable(handle_, "t20", 3, 4, out), 0);
  EXPECT_EQ(RMFetchTable(handle_, "t20", 3, 20, out), 1);
  // A second RMGetTables keeps the first list.
  dir_.Write("one.ini", "[*Tables*]\nonly=o.dat\n");
  int32_t count = 0;
  int32_t error = 0;
  const std::string other = dir_.path() + "/one.ini";
  EXPECT_EQ(RMGetTables(handle_, other.c_str(), static_cast<int32_t>(other.size()), nullptr, 0, nullptr, 0, 0, &count,
                        &error), 1);
  // The call still succeeds but reports the first list's count of 25.
  EXPECT_EQ(count, 25);
}

TEST_F(CatalogTest, HostileContentIsRefusedOrCut) {
  BuildData(dir_, "ok.dat");
  const std::string longName(300, 'n');
  // Four tables name paths that leave the directory, one has a 300-byte name and a 400-byte path,
  // and wide has a 200-byte column name with a 300-byte format.
  dir_.Write("bad.ini", "[*Tables*]\nup=../ok.dat\nabs=/etc/passwd\ndrive=C:\\x.dat\nsub=sub/../../ok.dat\n" +
                            longName + "=" + std::string(400, 'p') + "\nfine=ok.dat\nwide=ok.dat\n"
                            "[wide]\n" + std::string(200, 'c') + "=FORMAT=" + std::string(300, 'f') + "\n");
  dir_.Write("cols.ini", "[fine]\na=LEN=2\n");
  const std::string path = dir_.path() + "/bad.ini";
  const std::vector<std::string> tables = Tables(path);
  // All seven are listed, the hostile ones included; they are refused only when their columns are
  // asked for.
  ASSERT_EQ(tables.size(), 7u);
  // Names are cut to 64 characters, and the path keeps fewer than 207 of its 400.
  EXPECT_EQ(tables[4].substr(0, 64), std::string(64, 'n'));
  EXPECT_EQ(tables[4].substr(64, 6), " path[");
  EXPECT_EQ(tables[4].find(std::string(207, 'p')), std::string::npos);
  for (const char* refused : {"up", "abs", "drive", "sub"}) {
    EXPECT_EQ(Columns(path, refused), std::vector<std::string>{"fails"}) << refused;
    EXPECT_EQ(handle_->lastError, RMK_E_CANT_OPEN) << refused;
  }
  // A caller's description names a column .INI after the data file; one outside the directory is refused.
  TableDef described{};
  std::strcpy(described.path, "ok.dat;../x.ini");
  int32_t count = -1;
  EXPECT_EQ(RMGetColumns(handle_, path.c_str(), "", "fine", &described, &count), 0);
  EXPECT_EQ(handle_->lastError, RMK_E_CANT_OPEN);
  // A space after ';' is accepted, and cols.ini inside the directory supplies the fine table's one
  // column.
  std::strcpy(described.path, "ok.dat; cols.ini");
  EXPECT_EQ(RMGetColumns(handle_, path.c_str(), "", "fine", &described, &count), 1);
  EXPECT_EQ(count, 1);
  ColumnDef column{};
  ASSERT_EQ(RMFetchColumn(handle_, 1, &column), 1);
  EXPECT_EQ(ColumnLine(column), "a SD f1@0 len 2.0 sep 124 flags 0");
  const std::vector<std::string> wide = Columns(path, "wide");
  ASSERT_EQ(wide.size(), 1u);
  // Column names are cut to 63 characters.
  EXPECT_EQ(wide[0], std::string(63, 'c') + " SD f1@0 len 0.0 sep 124 flags 0");
}

// The application's module dictionaries: the company's in-memory table, each module's tables within
// the user's level (names that would leave the data path refused), then the dictionary file's; columns
// generated from the module's field dictionary.
TEST_F(CatalogTest, ModuleDictionariesListTablesAndGenerateTheirColumns) {
  const std::string data = dir_.path() + "/vel90";
  ASSERT_EQ(qln::testing::MakeModuleDictionaries(data, "ann", "acm"), "");
  // Set directly on the environment; the company code ends up in the module file names, as in
  // ar0cusacm.qcx.
  std::strcpy(env_->userCode, "ann");
  std::strcpy(env_->companyCode, "acm");
  const std::string tail = " options[] sort 0 attr4[] attr7[] attr8[] attr12[] sep 0";
  const std::vector<std::string> tables = Tables(data);
  // The company table comes first and lives in memory. The modules' tables follow, with paths
  // under the data path ending in the company code, and the dictionary file's LEDGER comes last
  // with its attributes.
  EXPECT_EQ(tables, (std::vector<std::string>{
                        "SY0_CompanyParameters path[" + data + "/qcx/sy0cmp.qcx]" + tail,
                        "CUSTOMERS path[" + data + "/data/ar/ar0cusacm.qcx]" + tail,
                        "ORDERS path[" + data + "/data/ar/ar0ordacm.qcx]" + tail,
                        "LEDGER path[ledger.dat] options[] sort 0 attr4[4] attr7[7] attr8[8] attr12[12] sep 124"}));
  TableDef described[2] = {};
  // Resets the cursor, so described[0] and described[1] are the first two tables.
  RMFetchTable(handle_, nullptr, 0, 0, nullptr);
  ASSERT_EQ(RMFetchTable(handle_, nullptr, 0, 2, described), 2);
  EXPECT_EQ(described[0].inMemory, 1);
  EXPECT_EQ(described[0].inMemoryLength, 220);
  // The in-memory company record is 220 bytes and starts with "ACM|Acme".
  EXPECT_EQ(std::string(described[0].inMemoryRecord, 8), "ACM|Acme");
  EXPECT_EQ(std::string(described[0].moduleCode, 2), "SY");
  EXPECT_EQ(std::string(described[1].moduleCode, 2), "AR");
  EXPECT_EQ(std::string(described[1].tableKey, 8), "AR000001");
  EXPECT_EQ(described[1].securityLevel, '7');
  // Packs the variant field, offset and length into one number: 2, 1 and 1 give 211.
  EXPECT_EQ(described[1].variantField * 100 + described[1].variantOffset * 10 + described[1].variantLength, 211);

  auto columns = [&](const char* table) {
    std::vector<std::string> lines;
    int32_t count = -1;
    if (RMGetColumns(handle_, data.c_str(), "", table, nullptr, &count) != 1) return std::vector<std::string>{"fails"};
    ColumnDef out[8] = {};
    const int32_t got = RMFetchColumn(handle_, 8, out);
    for (int32_t i = 0; i < got; ++i) {
      lines.push_back(ColumnLine(out[i]) + (out[i].format[0] ? " format[" + std::string(out[i].format) + "]" : "") +
                      (out[i].recType[0] ? " rectype[" + std::string(out[i].recType) + "]" : ""));
    }
    EXPECT_EQ(got, count);
    return lines;
  };
  // These follow the FieldDefinition rules that application_dictionary_test checks: the company's
  // digits give the format XXX-XX, a date gets the DATE*VEL90 class, and a record type is kept
  // with its quote.
  const std::vector<std::string> customers = {
      "CODE SD f1@0 len 5.0 sep 124 flags 0 format[XXX-XX]",
      "KIND SS f2@0 len 1.0 sep 0 flags 2",
      "OPENED SD f2@1 len 6.0 sep 124 flags 0 class[DATE*VEL90]",
      "BALANCE ND f3@0 len 10.2 sep 124 flags 8",
      "YEAR RD f4@0 len 4.0 sep 124 flags 4 rectype[A\"B]"};
  EXPECT_EQ(columns("customers"), customers);
  // ORDERS' variant becomes the marker column VARIANT__RECORD__FLAG at field 3, offset 1, with
  // flags 3.
  const std::vector<std::string> orders = {"NUMBER SD f1@0 len 6.0 sep 124 flags 0",
                                           "VARIANT__RECORD__FLAG SD f3@1 len 2.0 sep 124 flags 3"};
  EXPECT_EQ(columns("ORDERS"), orders);
  EXPECT_EQ(columns("ORDERS"), orders);  // listing again gives the same columns
  EXPECT_EQ(columns("SY0_CompanyParameters"), std::vector<std::string>{"fails"});  // the module has no fields

  // A company code that would lead out of the data path leaves out the modules whose directories it
  // names; the system module's directory does not hold it.
  RMFreeHandle(handle_);
  int32_t error = 0;
  handle_ = RMRequestHandle(env_, &error);
  std::strcpy(env_->companyCode, "../x");
  const std::vector<std::string> confined = Tables(data);
  // Only the system module's table and the dictionary file's LEDGER remain.
  ASSERT_EQ(confined.size(), 2u);
  EXPECT_EQ(confined[0], "SY0_CompanyParameters path[" + data + "/qcx/sy0cmp.qcx]" + tail);
  EXPECT_EQ(confined[1].substr(0, 7), "LEDGER ");
}

// Catalog content may not lead reads out of the catalog's directory through symbolic links: a data
// file, a column .INI, a module's field dictionary or data file that is a link to a file outside is
// refused (error 1); a link that stays inside is followed.
TEST_F(CatalogTest, SymbolicLinksLeadingOutOfTheCatalogAreRefused) {
  QLN_SKIP_ON_WINDOWS("symbolic links need rights a test does not have there");
  namespace fs = std::filesystem;
  const std::string cat = dir_.path() + "/cat";
  fs::create_directory(cat);
  BuildData(dir_, "outside.dat");
  BuildData(dir_, "cat/inside.dat");
  dir_.Write("outside.ini", "[viaini]\na=LEN=2\n");
  fs::create_symlink(dir_.path() + "/outside.dat", cat + "/linked.dat");
  fs::create_symlink(cat + "/inside.dat", cat + "/inner.dat");
  // cols.ini inside cat is a link to outside.ini, whose [viaini] section would supply a column.
  fs::create_symlink(dir_.path() + "/outside.ini", cat + "/cols.ini");
  dir_.Write("cat/t.ini", "[*Tables*]\nlinked=linked.dat\ninner=inner.dat\nviaini=inside.dat\n"
                          "[linked]\na=LEN=2\n[inner]\na=LEN=2\n");
  const std::string data = dir_.path() + "/vel90";
  ASSERT_EQ(qln::testing::MakeModuleDictionaries(data, "", ""), "");
  // The AR module's field dictionary is moved out of the data path and linked back, so listing
  // CUSTOMERS' columns means reading through a link that leaves it.
  fs::rename(data + "/ddicts/arfld.dd", dir_.path() + "/arfld.dd");
  fs::create_symlink(dir_.path() + "/arfld.dd", data + "/ddicts/arfld.dd");
  struct Case {
    std::string catalog;
    const char* table;
    const char* described;  // a table path the caller hands in, or null
    bool listed;
  };
  const Case cases[] = {
      {cat + "/t.ini", "linked", nullptr, false},
      {cat + "/t.ini", "inner", nullptr, true},
      {cat + "/t.ini", "viaini", "inside.dat;cols.ini", false},
      {data, "CUSTOMERS", nullptr, false},
  };
  for (const Case& c : cases) {
    int32_t count = -1;
    TableDef described{};
    // A described path names the data file and, after ';', the column INI.
    if (c.described != nullptr) std::strcpy(described.path, c.described);
    EXPECT_EQ(RMGetColumns(handle_, c.catalog.c_str(), "", c.table, c.described ? &described : nullptr, &count),
              c.listed ? 1 : 0)
        << c.table;
    if (!c.listed) {
      // Each refusal leaves RMK_E_CANT_OPEN on the handle.
      EXPECT_EQ(handle_->lastError, RMK_E_CANT_OPEN) << c.table;
    }
  }
}

TEST_F(CatalogTest, HandlesAreNumberedAndFreedWithTheirEnvironment) {
  int32_t error = 0;
  CatalogHandle* second = RMRequestHandle(env_, &error);
  ASSERT_NE(second, nullptr);
  // Handles are found by number, and the numbers rise by one per request.
  EXPECT_EQ(GetLocalSQLSessionById(handle_->handleNumber), handle_);
  EXPECT_EQ(second->handleNumber, handle_->handleNumber + 1);
  // The environment's list starts at the first handle requested and links on through next; freeing
  // a handle unlinks it.
  EXPECT_EQ(env_->catalogHandles, handle_);
  EXPECT_EQ(handle_->next, second);
  EXPECT_EQ(RMFreeHandle(handle_), 0);
  EXPECT_EQ(env_->catalogHandles, second);
  // Freeing null is accepted and returns 0.
  EXPECT_EQ(RMFreeHandle(nullptr), 0);
  EXPECT_EQ(RMFetchTable(handle_, nullptr, 0, 1, nullptr), 0);  // freed: not read
  // Cleared so TearDown does not free the handle again.
  handle_ = nullptr;
  // Freeing the last environment frees its handles and starts the numbers again.
  const uint32_t secondNumber = second->handleNumber;
  RMK_DeAllocEnv(env_);
  // Cleared after RMK_DeAllocEnv so the freed pointer is not used again.
  env_ = nullptr;
  // Freeing the environment also freed second, so its number finds nothing.
  EXPECT_EQ(GetLocalSQLSessionById(secondNumber), nullptr);
  Environment* fresh = RMK_AllocEnv();
  CatalogHandle* first = RMRequestHandle(fresh, &error);
  ASSERT_NE(first, nullptr);
  // With no environment left, numbering starts again at 1.
  EXPECT_EQ(first->handleNumber, 1u);
  RMK_DeAllocEnv(fresh);
  // A null environment gives no handle and the error RMK_E_BAD_HANDLE.
  EXPECT_EQ(RMRequestHandle(nullptr, &error), nullptr);
  EXPECT_EQ(error, RMK_E_BAD_HANDLE);
}

TEST_F(CatalogTest, DirectoryCallbacksListLocalFiles) {
  dir_.Write("a.dat", "1");
  dir_.Write("b.dat", "2");
  dir_.Write("c.txt", "3");
  char name[256] = "stale";
  // findFirst writes the first match into name and returns a search value. findNext writes each
  // further match and returns 0 when none is left. The pattern keeps c.txt out.
  const intptr_t search = rmk_callback.findFirst(env_, (dir_.path() + "/*.dat").c_str(), name);
  ASSERT_NE(search, RM_NO_SEARCH);
  std::vector<std::string> names{name};
  while (rmk_callback.findNext(env_, search, name) != 0) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.dat", "b.dat"}));
  EXPECT_EQ(rmk_callback.findClose(env_, search), 1);
  // A second close of the same search returns 0.
  EXPECT_EQ(rmk_callback.findClose(env_, search), 0);  // closed: not used again
  EXPECT_EQ(rmk_callback.findFirst(env_, (dir_.path() + "/*.none").c_str(), name), RM_NO_SEARCH);
  // With no match, findFirst returns RM_NO_SEARCH and empties name, which held "stale".
  EXPECT_STREQ(name, "");
  struct stat status {};
  ASSERT_EQ(::stat((dir_.path() + "/a.dat").c_str(), &status), 0);
  // fileMode gives the low 16 bits of st_mode, and 0xFFFF for a missing file or a remote path that
  // cannot be reached.
  EXPECT_EQ(rmk_callback.fileMode(env_, (dir_.path() + "/a.dat").c_str()), status.st_mode & 0xFFFF);
  EXPECT_EQ(rmk_callback.fileMode(env_, (dir_.path() + "/none").c_str()), 0xFFFF);
  EXPECT_EQ(rmk_callback.fileMode(env_, "[rmt:no.such.host.invalid;1]x"), 0xFFFF);
  // remoteCommand returns -1 in this setting.
  EXPECT_EQ(rmk_callback.remoteCommand(env_, "rm", "-rf", nullptr, nullptr, nullptr, nullptr), -1);
}

}  // namespace
