// The qlnio command-line tool: create, inspect, read, change and check keyed files.
#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/open_file.h"

namespace {

using namespace qln::tools;

// Shown by --help as the tool's description; the exit statuses it lists are the kExitOk,
// kExitFinding and kExitError values that main and the Run functions return, for example RunGet
// returning kExitFinding when no record has the key.
constexpr const char kDescription[] =
    "qlnio: work with keyed data files (first keyed format); create and dump also indexed files.\n"
    "Key numbers count from 1. Records and keys are printed with non-printable bytes as \\xNN and a\n"
    "backslash as \\\\; arguments and load lines may use the same escapes (and \\t \\n \\r \\0).\n"
    "Exit status: 0 success, 1 a finding (check found violations, get/del found no record, load refused\n"
    "some lines, logon refused), 2 an error.";

// Help text for the create command's design argument only; which fields a design may hold is
// decided when RunCreate reads the design, not by this text.
constexpr const char kDesignHelp[] =
    "JSON design of the new file (see docs/design-format.md and scripts/sample-design.json). Fields:\n"
    "block_size_kib 1..31 | block_size_code 0..30, format \"block\"|\"slot\", max_record_length,\n"
    "max_records, external_key_length, separator (character or byte) | length_prefixed_fields,\n"
    "padded_keys, compression \"none\"|\"run-length\"|\"zlib\", long_records, fill_percent,\n"
    "creation_time, keys: [{segments: [{source: field number|\"data\"|\"external\", offset, length,\n"
    "descending, flags: [unique, upper, lower, plain, reversed, duplicates, nullable, nullable-single,\n"
    "binary-serial, zero-terminated, decimal-serial-zero, decimal-serial-blank, signed, numeric],\n"
    "null_character, decimals}]}]. An indexed file: kind \"indexed\", record_length 1..65535, max_records,\n"
    "separator (character or byte) | no_separator.";

// Holds the values of every subcommand: CLI11 writes into these members while parsing, and the
// callbacks capture the struct by reference, so it must live until the chosen command has run, as
// it does on main's stack. Members such as file and second are shared between subcommands, which
// works because exactly one subcommand is parsed.
struct Arguments {
  std::string file;
  std::string second;   // design, key, record or input file
  std::string externalKey;
  DumpOptions dump;
  LoadOptions load;
  RebuildOptions rebuild;
  LogonOptions logon;
  CatalogOptions catalog;
  // Defaults to 1 because get's --key is optional, so a get without it searches the first key.
  int32_t keyNumber = 1;
};

// A file the library opens: a local file that exists, or a file on a server ("[rmt:HOST;PORT]NAME").
const CLI::Validator kOpenableFile(
    [](std::string& name) { return IsRemoteName(name) ? std::string() : CLI::ExistingFile(name); }, "FILE");
// Help for the file argument of get, put, del and load, whose names pass kOpenableFile: a remote
// name returns an empty string (accepted) without any local existence check.
constexpr const char kOpenableHelp[] = "The keyed file, or one on qlnio-serve: '[rmt:HOST;PORT]NAME'";

// Registers each subcommand with its options. A callback runs only when its subcommand was parsed,
// and it does not do the work: it stores a closure in *run, so the command runs in main after
// parsing has finished, outside the try that turns parse errors into exit statuses.
void AddCommands(CLI::App& app, Arguments& a, std::function<int()>* run) {
  CLI::App* create = app.add_subcommand("create", "Create a new, empty keyed or indexed file from a JSON design");
  create->add_option("file", a.file, "The file to create (must not exist)")->required();
  create->add_option("design", a.second, kDesignHelp)->required()->check(CLI::ExistingFile);
  // The stored closure reads a.file and a.second when it is called, not when the callback fires,
  // so it sees the values as parsed.
  create->callback([&a, run] { *run = [&a] { return RunCreate(a.file, a.second); }; });

  CLI::App* catalog = app.add_subcommand("catalog", "List a catalog's tables, or one table's columns");
  catalog->add_option("path", a.catalog.path,
                      "Catalog path: a dictionary directory or file, an .INI file, 'DICT;TABLES.INI', or one on "
                      "qlnio-serve: '[rmt:HOST;PORT]PATH'")
      ->required();
  catalog->add_option("--table", a.catalog.table, "List this table's columns");
  catalog->add_flag("--json", a.catalog.json, "Print JSON instead of a text table");
  catalog->callback([&a, run] { *run = [&a] { return RunCatalog(a.catalog); }; });

  CLI::App* info = app.add_subcommand("info", "Show a file's header facts, keys and segments, and dictionary");
  info->add_option("file", a.file, "The keyed file")->required()->check(CLI::ExistingFile);
  info->callback([&a, run] { *run = [&a] { return RunInfo(a.file); }; });

  CLI::App* dump = app.add_subcommand("dump", "Print the records, one per line, in the order of a key");
  // A name with an at sign is a view of the views run-time, not a file.
  const CLI::Validator fileOrView(
      [](std::string& name) { return IsViewName(name) ? std::string() : kOpenableFile(name); }, "FILE|VIEW");
  dump->add_option("file", a.dump.file,
                   "The keyed file, one on qlnio-serve ('[rmt:HOST;PORT]NAME'), or a view: "
                   "<any>@<view>[@<company>[/<user>]]")
      ->required()
      ->check(fileOrView);
  // Range(1, 255) rejects 0 and larger numbers while parsing, so a key number outside 1..255 never
  // reaches RunDump.
  dump->add_option("--key", a.dump.key, "Key number to follow (from 1; up to 255 in the second keyed format)")
      ->check(CLI::Range(1, 255));
  dump->add_option("--data-path", a.dump.dataPath, "Directory the views run-time looks in (setting 6)");
  dump->add_flag("--raw", a.dump.raw, "Physical order (data blocks in address order) instead of key order");
  dump->add_option("--limit", a.dump.limit, "Print at most this many records")->check(CLI::NonNegativeNumber);
  dump->callback([&a, run] { *run = [&a] { return RunDump(a.dump); }; });

  CLI::App* check = app.add_subcommand("check", "Verify a file's structure; print each violation (exit 1 if any)");
  check->add_option("file", a.file, "The keyed file")->required()->check(CLI::ExistingFile);
  check->callback([&a, run] { *run = [&a] { return RunCheck(a.file); }; });

  CLI::App* get = app.add_subcommand("get", "Print the record whose key equals the given key");
  get->add_option("file", a.file, kOpenableHelp)->required()->check(kOpenableFile);
  // The key is stored as typed; its escapes are undone only inside RunGet, so a malformed escape
  // is reported when the command runs rather than as a parse error.
  get->add_option("key", a.second, "The key value (as the caller gives it; an alternate key without its suffix)")->required();
  get->add_option("--key", a.keyNumber, "Key number to search (from 1; up to 255 in the second keyed format)")
      ->check(CLI::Range(1, 255));
  get->callback([&a, run] { *run = [&a] { return RunGet(a.file, a.second, a.keyNumber); }; });

  CLI::App* put = app.add_subcommand("put", "Write a record: insert it, or replace the record with its primary key");
  put->add_option("file", a.file, kOpenableHelp)->required()->check(kOpenableFile);
  put->add_option("record", a.second, "The record's data; its keys are taken from it")->required();
  // Left empty when not given, which unescapes to zero bytes, so RunPut then writes no external
  // key bytes.
  put->add_option("--external-key", a.externalKey, "The record's external key, for files that keep one");
  put->callback([&a, run] { *run = [&a] { return RunPut(a.file, a.second, a.externalKey); }; });

  CLI::App* del = app.add_subcommand("del", "Remove the record with the given primary key");
  del->add_option("file", a.file, kOpenableHelp)->required()->check(kOpenableFile);
  del->add_option("key", a.second, "The primary key value")->required();
  del->callback([&a, run] { *run = [&a] { return RunDel(a.file, a.second); }; });

  CLI::App* load = app.add_subcommand("load", "Insert the lines of a text file as records, in transactions");
  load->add_option("file", a.load.file, kOpenableHelp)->required()->check(kOpenableFile);
  load->add_option("input", a.load.input, "Text file, one record per line")->required()->check(CLI::ExistingFile);
  load->add_option("--batch", a.load.batch, "Records per transaction (default 1000)")->check(CLI::PositiveNumber);
  // In CLI11 a flag name that starts with '!' sets the variable to false when given, so progress
  // keeps its default unless --no-progress appears.
  load->add_flag("!--no-progress", a.load.progress, "No progress bar (it shows only when stderr is a terminal)");
  load->callback([&a, run] { *run = [&a] { return RunLoad(a.load); }; });

  CLI::App* rebuild = app.add_subcommand("rebuild", "Rebuild every index and the space maps from the records in the data blocks or slots");
  rebuild->add_option("file", a.rebuild.file, "The keyed file")->required()->check(CLI::ExistingFile);
  rebuild->add_option("--output", a.rebuild.output, "Write the rebuilt file here (default: replace the file, keeping <file>.bak)");
  rebuild->add_option("--password", a.rebuild.password, "The file's password, when it has one");
  rebuild->callback([&a, run] { *run = [&a] { return RunRebuild(a.rebuild); }; });

  CLI::App* logon = app.add_subcommand(
      "logon", "Log a user on as a database driver does; the password is read from the variable QLN_LOGON_PASSWORD");
  // Required and positional; it is passed to RMLogon unchanged as the data path.
  logon->add_option("data-path", a.logon.dataPath,
                    "The data directory: its RMODBSEC64.INI names the security library; without one, its\n"
                    "qcx/sy0ctl.qcx and qcx/sy0sec.qcx hold the companies and users (no file: no security)")
      ->required();
  logon->add_option("--user", a.logon.user, "The user code")->required();
  logon->add_option("--company", a.logon.company, "The company code");
  logon->add_option("--fourth", a.logon.fourth, "The fourth logon string");
  logon->add_option("--server", a.logon.server, "Log on at this qlnio-serve ('HOST;PORT') instead");
  // Only adds RM_LOGON_NO_DIALOG to the flags that RunLogon passes to RMLogon.
  logon->add_flag("--no-dialog", a.logon.noDialog, "Forbid the signon dialog (this tool has none to show: codes\n"
                                                   "that do not validate are refused with status 2 either way)");
  logon->callback([&a, run] { *run = [&a] { return RunLogon(a.logon); }; });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(kDescription, "qlnio");
  // With a positive count, CLI11 requires exactly that many subcommands, so exactly one callback
  // fires and sets run.
  app.require_subcommand(1);
  Arguments arguments;
  std::function<int()> run;
  AddCommands(app, arguments, &run);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error message and returns its code; a help request returns 0
    // and maps to kExitOk, while every other parse error maps to kExitError.
    const int status = app.exit(e);
    return status == 0 ? kExitOk : kExitError;
  }
  // run stays empty only when no subcommand callback fired; that case is treated as an error.
  return run ? run() : kExitError;
}
