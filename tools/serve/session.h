// One client connection's work, apart from how its bytes travel: the environment the connection owns,
// the files it opened (numbered per connection), its transaction, and the traffic compression it
// agreed. A request payload goes in, a reply payload comes out; Run drives that over a transport.
//
// A request the session cannot read (truncated fields, counted lengths that disagree with the lengths
// they repeat, an unknown code) ends the connection: its reply would be a guess, and a client that
// sends such requests is broken or hostile.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qlnio.h"
#include "remote/frame_exchange.h"
#include "remote/message_buffer.h"

namespace qln::serve {

// The largest record buffer a request may ask the server to fill; a larger length is served as this
// one (records are far shorter, and an announced length must not decide an allocation).
constexpr uint32_t kMaxRecordBuffer = 1u << 20;
// The most entries and bytes one read-ahead batch or cached-file load carries.
constexpr uint32_t kMaxBatchRecords = 100000;
constexpr uint32_t kMaxBatchBytes = 10u << 20;

struct ServedFile {
  FileHandle* handle = nullptr;
  std::string path;       // canonical, inside the root
  bool indexed = false;
  int32_t refusal = 0;    // an error the server itself answered with since the last library call
  // Working areas kept between requests, so that reading records allocates only when a request asks
  // for more room than any before it.
  std::vector<uint8_t> record;
  std::vector<uint8_t> entries;  // of a read-ahead batch
};

class Session {
 public:
  // `canonicalRoot`: the served directory, canonical; `channelId`: this connection's number.
  Session(std::string canonicalRoot, uint32_t channelId);
  ~Session();  // Ends (below) when not ended yet
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Started() const { return env_ != nullptr; }

  // Files are opened for this connection only once it has logged on.
  void RequireLogon() { logonRequired_ = true; }
  // True while files, catalogs and directories are refused for want of a logon.
  bool LogonMissing() const { return logonRequired_ && !loggedOn_; }

  // Serves the request in `request` (payload from offset 0) into `reply`. False when the request is
  // unreadable: the connection is to be closed, and *why says so.
  bool Serve(remote::MessageBuffer& request, remote::MessageBuffer& reply, std::string* why);

  // Receives requests and sends replies until the transport fails or closes, or a request is
  // unreadable; returns why the exchange ended. Ends the session before returning.
  std::string Run(remote::Transport& transport);

  // Rolls back an open transaction, closes every file and frees the environment. Idempotent.
  void End();

  // What Run's frames use; Serve changes it when the client's handshake arrives.
  remote::TrafficCompression& compression() { return compression_; }

 private:
  // Requests that name a file.
  bool ServeFileRequest(uint8_t code, remote::MessageBuffer& in, remote::MessageBuffer& out);
  // Connection set-up, settings, transactions, and the requests answered as not supported.
  bool ServeChannelRequest(uint8_t code, remote::MessageBuffer& in, remote::MessageBuffer& out);

  // The catalog handle requests and the directory callback requests, served from the root.
  bool ServeCatalogRequest(uint8_t code, remote::MessageBuffer& in, remote::MessageBuffer& out);
  bool ServeDirectoryRequest(uint8_t code, remote::MessageBuffer& in, remote::MessageBuffer& out);
  // A client's source name as a name under the root ("" for ""): *error is 1 for a name that would lead
  // out; a missing file is joined to the root unchecked (reading it finds nothing).
  std::string ServedName(const std::string& name, int32_t* error) const;
  // A client's catalog path with each source made a served name.
  std::string ServedCatalogPath(const std::string& path, int32_t* error) const;
  CatalogHandle* FindCatalog(uint32_t id) const;
  // The start of GetTables and GetColumns: the catalog path (made a served one) and the selector, read
  // from the request, and the handle `id`; a null handle with the error when either is refused.
  struct CatalogCall {
    CatalogHandle* handle = nullptr;
    std::string served;
    std::string selector;
    int32_t error = 0;
  };
  CatalogCall TakeCatalogCall(uint32_t id, remote::MessageBuffer& in) const;

  bool OpenFile(remote::MessageBuffer& in, remote::MessageBuffer& out);
  bool Handshake(remote::MessageBuffer& in, remote::MessageBuffer& out);
  bool SetEnvMode(remote::MessageBuffer& in, remote::MessageBuffer& out);
  bool GetEnvMode(remote::MessageBuffer& in, remote::MessageBuffer& out);
  bool Identify(remote::MessageBuffer& in, remote::MessageBuffer& out);
  bool Logon(remote::MessageBuffer& in, remote::MessageBuffer& out);
  bool Logoff(remote::MessageBuffer& in, remote::MessageBuffer& out);
  void CloseAllFiles();

  std::string root_;
  uint32_t channelId_;
  Environment* env_ = nullptr;
  std::map<uint32_t, ServedFile> files_;
  uint32_t nextFileNumber_ = 1;
  bool inTransaction_ = false;
  bool logonRequired_ = false;
  bool loggedOn_ = false;
  remote::TrafficCompression compression_;
  // Catalog handles by the numbers this connection gave them (the environment frees them at the end).
  std::map<uint32_t, CatalogHandle*> catalogs_;
  uint32_t nextCatalog_ = 1;
  struct Search {
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::map<uint32_t, Search> searches_;
  uint32_t nextSearch_ = 1;
};

}  // namespace qln::serve
