// What a connected environment sends besides file requests: transactions, and the catalog, directory
// and logon requests (encoded and decoded here; their exported calls come later).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "remote/catalog_requests.h"
#include "remote/directory_requests.h"
#include "support/remote_fixture.h"

namespace qln::testing {
namespace {

TEST_F(RemoteTest, TransactionsReachTheServerAndCloseWaitsForTheirEnd) {
  ScriptOpen();
  // Four zero replies are queued before the open; the scripted server hands them out in order to
  // the requests that wait for one.
  for (int i = 0; i < 4; ++i) server_.Reply(PayloadBuilder().I32(0));
  FileHandle* h = StartAndOpen();
  EXPECT_EQ(RMK_BeginTX(env_), 0);
  EXPECT_EQ(RMK_close(h), 0);  // sends nothing while the transaction is open
  // The handle still counts as open after its close returned 0, because that close is held back
  // until the transaction ends.
  EXPECT_EQ(GetNumOpenFiles(), 1);
  EXPECT_EQ(RMK_CommitTX(env_), 0);
  // Committing releases the held handle, so the count drops from 1 to 0 only here.
  EXPECT_EQ(GetNumOpenFiles(), 0);
  // With the transaction already committed, a rollback finds none open and returns the negated
  // RMK_E_TX_NOT_OPEN code.
  EXPECT_EQ(RMK_RollbackTX(env_), -RMK_E_TX_NOT_OPEN);
  const std::vector<Bytes> expected = {
      PayloadBuilder().U8(48).U32(7),
      PayloadBuilder().U8(49).U32(7),
      PayloadBuilder().U8(2).U32(kServedFileNumber),
      PayloadBuilder().U8(50).U32(7),
      PayloadBuilder().U8(39).U32(7),
  };
  // The close request, carrying kServedFileNumber, sits after the second transaction request in
  // the recorded list, not at the point where RMK_close was called.
  EXPECT_EQ(RequestsAfterOpen(), expected);
}

// No commit is issued here, yet the expected list still holds the close request, placed after the
// single transaction request.
TEST_F(RemoteTest, HandleClosedInsideTransactionIsClosedWhenTheEnvironmentGoes) {
  ScriptOpen();
  FileHandle* h = StartAndOpen();
  EXPECT_EQ(RMK_BeginTX(env_), 0);
  EXPECT_EQ(RMK_close(h), 0);
  const std::vector<Bytes> expected = {
      PayloadBuilder().U8(48).U32(7),
      PayloadBuilder().U8(2).U32(kServedFileNumber),
      PayloadBuilder().U8(39).U32(7),
  };
  EXPECT_EQ(RequestsAfterOpen(), expected);
}

// One scripted exchange holds the reply queued for the server, the exact bytes the call must send,
// and the call's outcome rendered as text so that calls with different return types compare the
// same way; what labels failures.
struct ExchangeCase {
  const char* what;
  std::function<std::string(Environment*)> call;  // what the call handed back, as text
  Bytes reply;
  Bytes request;
  std::string result;
};

TEST_F(RemoteTest, CatalogRequestsTravelAsDesigned) {
  const std::string tableText = "T";
  // Cases share one connection and their replies are queued in case order, so each call must
  // consume exactly one reply for later cases to receive their own.
  const std::vector<ExchangeCase> cases = {
      {"request handle",
       [](Environment* env) {
         uint32_t status = 0;
         const int32_t id = remote::RequestHandleRequest(env, &status);
         return std::to_string(id) + "/" + std::to_string(status);
       },
       PayloadBuilder().I32(31).U32(2), PayloadBuilder().U8(59).U32(7), "31/2"},
      {"tables",
       [](Environment* env) {
         remote::TablesListed listed;
         // Texts travel as pointer and length pairs: {"db", 2} is sent as U32(2) followed by the
         // counted text, while {nullptr, 0} is sent as a lone U32(0), as the expected request
         // shows.
         remote::GetTablesRequest(env, 31, {"db", 2}, {nullptr, 0}, {"c*", 2}, 5, &listed);
         return std::to_string(listed.status) + "/" + std::to_string(listed.tableCount) + "/" +
                std::to_string(listed.errorNumber);
       },
       PayloadBuilder().I32(1).U32(3).U32(0),
       PayloadBuilder().U8(55).U32(31).U32(2).Counted("db").U32(0).U32(2).Counted("c*").U32(5), "1/3/0"},
      {"columns",
       [](Environment* env) {
         int32_t status = 0;
         uint32_t count = 0;
         remote::GetColumnsRequest(env, 31, {"db", 2}, {nullptr, 0}, {"cust", 4}, {nullptr, 0}, &status, &count);
         return std::to_string(status) + "/" + std::to_string(count);
       },
       PayloadBuilder().I32(1).U32(12), PayloadBuilder().U8(56).U32(31).U32(2).Counted("db").U32(0).U32(4).Counted("cust").U32(0),
       "1/12"},
      {"fetch table",
       [](Environment* env) {
         std::vector<remote::RemoteTableDef> tables;
         // Tracing the reply: eight counted texts give texts[0] "cust" and texts[7] "v1"; blob
         // counts 0 and 2 give an empty blobs[0] and blobs[1] "b2"; the bytes 0, 0, 1 make
         // bytes[2] equal 1; then "xtra" fills extra and 77 becomes lastWord.
         if (!remote::FetchTableRequest(env, 31, 4, {nullptr, 0}, &tables)) return std::string("failed");
         const remote::RemoteTableDef& t = tables.at(0);
         return t.texts[0] + "/" + t.texts[7] + "/" + std::string(t.blobs[1].begin(), t.blobs[1].end()) + "/" +
                std::to_string(t.bytes[2]) + "/" + std::string(t.extra.begin(), t.extra.end()) + "/" +
                std::to_string(t.lastWord);
       },
       PayloadBuilder().I32(1).Counted("cust").Counted("").Counted("").Counted("").Counted("").Counted("").Counted("")
           .Counted("v1").U32(0).U32(2).Counted("b2").U32(9).U8(0).U8(0).U8(1).U32(4).Counted("xtra").U32(77),
       PayloadBuilder().U8(57).U32(31).U32(4).U32(0), "cust/v1/b2/1/xtra/77"},
      {"fetch table with a name longer than its field",
       [](Environment* env) {
         std::vector<remote::RemoteTableDef> tables;
         return std::string(remote::FetchTableRequest(env, 31, 4, {nullptr, 0}, &tables) ? "taken" : "failed");
       },
       PayloadBuilder().I32(1).Counted(std::string(65, 'n')), PayloadBuilder().U8(57).U32(31).U32(4).U32(0), "failed"},
  };
  // Run after the damaged reply with no reply queued: the file-mode call sends nothing and returns
  // 65535, the same value a refused file-mode request gives.
  const std::vector<ExchangeCase> afterBreak = {
      {"file mode over a broken connection", [](Environment* env) { return std::to_string(remote::FileModeRequest(env, "x")); },
       {}, {}, "65535"},
  };
  ScriptOpen();
  for (const ExchangeCase& c : cases) server_.Reply(c.reply);
  StartAndOpen();
  for (const ExchangeCase& c : cases) EXPECT_EQ(c.call(env_), c.result) << c.what;
  for (const ExchangeCase& c : afterBreak) EXPECT_EQ(c.call(env_), c.result) << c.what;
  const std::vector<Bytes> requests = RequestsAfterOpen();
  ASSERT_EQ(requests.size(), cases.size());  // nothing after the damaged reply: the connection is broken
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(requests[i], cases[i].request) << cases[i].what;
}

TEST_F(RemoteTest, DirectoryAndLogonRequestsTravelAsDesigned) {
  const std::vector<ExchangeCase> cases = {
      {"find first",
       [](Environment* env) {
         std::string name;
         return std::to_string(remote::FindFirstRequest(env, "*.dat", &name)) + "/" + name;
       },
       PayloadBuilder().I32(3).Counted(std::string("a.dat\0", 6)), PayloadBuilder().U8(25).String("*.dat"), "3/a.dat"},
      {"find next",
       [](Environment* env) {
         std::string name;
         return std::to_string(remote::FindNextRequest(env, 3, &name)) + "/" + name;
       },
       PayloadBuilder().U32(1).Counted("b.dat"), PayloadBuilder().U8(26).U32(3), "1/b.dat"},
      {"find close", [](Environment* env) { return std::to_string(remote::FindCloseRequest(env, 3)); },
       PayloadBuilder().U32(1), PayloadBuilder().U8(27).U32(3), "1"},
      {"file mode", [](Environment* env) { return std::to_string(remote::FileModeRequest(env, "a.dat")); },
       PayloadBuilder().I32(0).U16(0x1A4), PayloadBuilder().U8(28).String("a.dat"), "420"},
      {"file mode refused", [](Environment* env) { return std::to_string(remote::FileModeRequest(env, "b")); },
       PayloadBuilder().I32(-1), PayloadBuilder().U8(28).String("b"), "65535"},
      {"command",
       [](Environment* env) {
         // Each of the six texts becomes a U16 marker: 1 followed by the string for "run" and "x",
         // and 0 alone for both nullptr and the empty string.
         const char* texts[6] = {"run", nullptr, "", "x", nullptr, nullptr};
         return std::to_string(remote::RemoteCommandRequest(env, texts));
       },
       PayloadBuilder().U16(4),
       PayloadBuilder().U8(66).U16(1).String("run").U16(0).U16(0).U16(1).String("x").U16(0).U16(0), "4"},
      {"logon",
       [](Environment* env) {
         // The request carries "ann", the user code stored by RMSetEnvMode before the cases run.
         remote::LogonReply reply;
         if (!remote::LogonRequest(env, &reply)) return std::string("failed");
         return std::to_string(reply.result) + "/" + std::to_string(reply.securityData.size()) + "/" +
                std::to_string(reply.status) + "/" + reply.securityLibrary + "/" + reply.message;
       },
       PayloadBuilder().I32(0).U32(4).Counted("sec").U32(2).Counted("lib").Counted("hello"),
       PayloadBuilder().U8(67).U32(7).U32(3).Counted("ann").U32(0).U32(0).U32(0).U32(5).Counted("/data"),
       "0/4/2/lib/hello"},
      {"logoff",
       [](Environment* env) {
         // Null texts are sent as U32(0) and present ones as their length and counted bytes; the
         // trailing U32(1) in the request is the 1 passed as the third argument.
         const char* texts[4] = {"ann", nullptr, "pw", nullptr};
         remote::LogoffReply reply;
         if (!remote::LogoffRequest(env, texts, 1, &reply)) return std::string("failed");
         return std::to_string(reply.result) + "/" + std::to_string(reply.status) + "/" + reply.message;
       },
       PayloadBuilder().I32(0).U32(1).Counted("bye"),
       PayloadBuilder().U8(68).U32(7).U32(3).Counted("ann").U32(0).U32(2).Counted("pw").U32(0).U32(1), "0/1/bye"},
  };
  ScriptOpen();
  server_.Reply(PayloadBuilder().I32(0));  // the setting below
  for (const ExchangeCase& c : cases) server_.Reply(c.reply);
  StartAndOpen();
  // Storing the user code is itself a request, answered by the reply queued first; that is why
  // that reply comes before the cases' replies.
  RMSetEnvMode(env_, RM_ENV_USER_CODE, reinterpret_cast<intptr_t>("ann"));
  for (const ExchangeCase& c : cases) EXPECT_EQ(c.call(env_), c.result) << c.what;
  std::vector<Bytes> requests = RequestsAfterOpen();
  // At least one more request than there are cases is expected, the extra first one coming from
  // the user-code setting.
  ASSERT_GE(requests.size(), cases.size() + 1);
  requests.erase(requests.begin());  // the setting 17 sent
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(requests[i], cases[i].request) << cases[i].what;
}

}  // namespace
}  // namespace qln::testing
