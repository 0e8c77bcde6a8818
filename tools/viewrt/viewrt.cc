// The stand-in run-time library: the three entry points through which the view driver loads, drives
// and releases it. Every command is read from its record (a malformed record is refused), logged when
// asked, and answered; a failure returns 0 with an error text as the result.
#include <atomic>
#include <fstream>
#include <functional>

#include "platform/platform.h"
#include "views/view_command_format.h"
#include "viewrt/command_record.h"
#include "viewrt/runtime_state.h"

#if defined(__GNUC__)
// Entry points get unmangled C names and, under GCC or Clang, default visibility.
#define VIEWRT_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define VIEWRT_EXPORT extern "C"
#endif

namespace qln::viewrt {

namespace {

using namespace qln::views;

// The only class CreateObject accepts.
constexpr const char kViewClass[] = "*views/view";
constexpr int32_t kObjectVersion = 1;

// Made by TwkInitializeViews and freed by TwkUnInitialize; while null, TwkCommand answers 0.
RuntimeState* g_state = nullptr;
// Commands under way: the caller serialises them, so more than one at a time is a fault.
std::atomic<int32_t> g_commandsRunning{0};

// QLN_VIEWRT_FAULT is a comma list and empty items are dropped: "open,,fail:Open" gives "open" and
// "fail:Open".
std::set<std::string> ReadFaults() {
  std::set<std::string> faults;
  const std::string text = platform::GetEnvironmentVariable("QLN_VIEWRT_FAULT");
  size_t start = 0;
  while (start < text.size()) {
    const size_t comma = text.find(',', start);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) faults.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return faults;
}

// Fault names used below: init, create, version, open, badblock, and fail: or integer: followed by
// a method name.
bool HasFault(const std::string& fault) { return g_state->faults.count(fault) != 0; }

void Log(const std::string& line) {
  if (g_state->logPath.empty()) return;
  // The log is opened for append and closed for each line; an unset or empty QLN_VIEWRT_LOG turns
  // logging off.
  std::ofstream log(g_state->logPath, std::ios::app);
  log << line << "\n";
}

// What answering a command gives: success, or a failure with its text.
struct Answer {
  bool succeeded = true;
  std::string error;
};

// The caller sees the text with the "viewrt: " prefix; the log gets it without.
Answer Fail(uint8_t* record, const std::string& text) {
  SetTextResult(record, "viewrt: " + text);
  return {false, text};
}

// One letter per argument, 't' for a text and any other letter for a non-text, so "iit" means two
// integers then a text.
bool ArgumentsAre(const ReceivedCommand& command, const std::string& kinds) {
  if (command.arguments.size() != kinds.size()) return false;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (command.arguments[i].isText != (kinds[i] == 't')) return false;
  }
  return true;
}

Answer ExecuteText(const ReceivedCommand& command, uint8_t* record) {
  if (!ArgumentsAre(command, "t")) return Fail(record, "execute takes one text");
  const std::string& text = command.arguments[0].text;
  if (text.compare(0, 7, "prefix ") == 0) {
    if (!ParsePrefixCommand(text, &g_state->directories)) return Fail(record, "malformed prefix: " + text);
  } else if (text.compare(0, 10, "SET_PARAM ") == 0) {
    // The name runs up to the first '=', so "SET_PARAM A=1=2" sets A to "1=2"; with no '=' the
    // whole rest is the name and the value is empty.
    const size_t equals = text.find('=');
    g_state->params[text.substr(10, equals == std::string::npos ? std::string::npos : equals - 10)] =
        equals == std::string::npos ? "" : text.substr(equals + 1);
  } else if (text.compare(0, 5, "%c$=\"") == 0) {
    // For %c$="X";%u$="Y" the company is X and the user Y; the user's length drops the closing
    // quote, which must be there.
    const size_t end = text.find("\";%u$=\"");
    if (end == std::string::npos || text.back() != '"') return Fail(record, "malformed company text: " + text);
    g_state->company = text.substr(5, end - 5);
    g_state->user = text.substr(end + 7, text.size() - end - 8);
  } else {
    return Fail(record, "unknown command text: " + text);
  }
  return {};
}

Answer CreateObject(const ReceivedCommand& command, uint8_t* record) {
  if (command.name != kViewClass) return Fail(record, "unknown class " + command.name);
  if (HasFault("create")) return Fail(record, "objects cannot be made");
  // Object ids only count up, so a dropped id is not handed out again.
  const uint32_t id = g_state->nextObjectId++;
  g_state->objects[id] = std::make_unique<ViewObject>();
  SetIntegerResult(record, static_cast<int32_t>(id));
  return {};
}

Answer ReadProperty(const ReceivedCommand& command, uint8_t* record) {
  if (command.name != "Version") return Fail(record, "unknown property " + command.name);
  SetIntegerResult(record, HasFault("version") ? 0 : kObjectVersion);
  return {};
}

Answer OpenView(ViewObject& object, const ReceivedCommand& command, uint8_t* record) {
  if (HasFault("open")) {
    // This fault answers the integer 0 as a success, not as a failure.
    SetIntegerResult(record, 0);
    return {};
  }
  ViewDefinitions views;
  // Definitions are read again on every Open, from the directories set by prefix commands.
  const std::string problem = LoadDefinitions(g_state->directories, &views);
  if (!problem.empty()) return Fail(record, problem);
  const auto found = views.find(command.arguments[0].text);
  if (found == views.end()) return Fail(record, "no view " + command.arguments[0].text);
  const std::string failure = object.Open(g_state->env, found->second);
  if (!failure.empty()) return Fail(record, failure);
  SetIntegerResult(record, 1);
  return {};
}

// A text answer, or the integer 0 where there is none.
void TextOrNothing(uint8_t* record, bool found, const std::string& text) {
  if (found) {
    SetTextResult(record, text);
  } else {
    SetIntegerResult(record, 0);
  }
}

Answer CallMethod(ViewObject& object, const ReceivedCommand& command, uint8_t* record) {
  struct Method {
    const char* name;
    const char* arguments;
    bool needsOpenView;
    std::function<Answer(const ReceivedCommand&)> run;
  };
  // The table is built per call and its lambdas hold `object` and `record` by reference, so they
  // live only for this call.
  const std::vector<Method> methods{
      {"Open", "t", false, [&](const ReceivedCommand& c) { return OpenView(object, c, record); }},
      {"ReadFirst$", "t", true,
       [&](const ReceivedCommand& c) {
         std::string found;
         TextOrNothing(record, object.ReadFirst(c.arguments[0].text, &found), found);
         return Answer{};
       }},
      {"ReadBlock$", "i", true,
       [&](const ReceivedCommand& c) {
         std::string block = object.ReadBlock(c.arguments[0].integer);
         // PutBE16 puts the count's low byte at block[1]; raising it makes the count claim one
         // record more or less than the block holds.
         if (HasFault("badblock")) block[1] = static_cast<char>(block[1] + 1);
         SetTextResult(record, block);
         return Answer{};
       }},
      {"GetFakeDictEntry$", "i", true,
       [&](const ReceivedCommand& c) {
         std::string entry;
         TextOrNothing(record, object.DictEntry(c.arguments[0].integer, &entry), entry);
         return Answer{};
       }},
      {"GetKey$", "i", true,
       [&](const ReceivedCommand&) {
         std::string key;
         TextOrNothing(record, object.CurrentKey(&key), key);
         return Answer{};
       }},
      {"Restrict", "iit", true,
       [&](const ReceivedCommand& c) {
         if (!object.Restrict(c.arguments[0].integer, c.arguments[1].integer, c.arguments[2].text)) {
           return Fail(record, "bad restriction");
         }
         return Answer{};
       }},
      {"ClearRestrict", "", true,
       [&](const ReceivedCommand&) {
         object.ClearRestrict();
         return Answer{};
       }},
  };
  // Checks run in order: argument kinds, an open view (Open needs none, so a view may be
  // reopened), the fail: fault, the integer: fault, then the method.
  for (const Method& method : methods) {
    if (command.name != method.name) continue;
    if (!ArgumentsAre(command, method.arguments)) return Fail(record, command.name + ": wrong arguments");
    if (method.needsOpenView && !object.IsOpen()) return Fail(record, command.name + ": no view is open");
    if (HasFault("fail:" + command.name)) return Fail(record, command.name + " failed on purpose");
    if (HasFault("integer:" + command.name)) {
      SetIntegerResult(record, 1);
      return {};
    }
    return method.run(command);
  }
  return Fail(record, "unknown method " + command.name);
}

Answer Respond(const ReceivedCommand& command, uint8_t* record) {
  // Execute and create need no object; every other command needs an existing object id, and
  // dropping one needs no name.
  if (command.code == kExecuteText) return ExecuteText(command, record);
  if (command.code == kCreateObject) return CreateObject(command, record);
  const auto found = g_state->objects.find(command.objectId);
  if (found == g_state->objects.end()) return Fail(record, "no object " + std::to_string(command.objectId));
  if (command.code == kDropObject) {
    g_state->objects.erase(found);
    return {};
  }
  if (!command.hasName) return Fail(record, "no name");
  if (command.code == kReadProperty) return ReadProperty(command, record);
  return CallMethod(*found->second, command, record);
}

}  // namespace

}  // namespace qln::viewrt

using namespace qln::viewrt;

VIEWRT_EXPORT int32_t TwkInitializeViews() {
  // A second initialisation succeeds and leaves the current state as it is.
  if (g_state != nullptr) return 1;
  auto state = std::make_unique<RuntimeState>();
  state->faults = ReadFaults();
  state->logPath = qln::platform::GetEnvironmentVariable("QLN_VIEWRT_LOG");
  // Returning here or below frees the new state through the unique_ptr; g_state is set only once
  // everything succeeded.
  if (state->faults.count("init") != 0) return 0;
  state->env = RMK_AllocEnv();
  if (state->env == nullptr) return 0;
  g_state = state.release();
  return 1;
}

VIEWRT_EXPORT int32_t TwkCommand(uint8_t* record) {
  // A null record or no initialisation gives 0 without logging or touching the record.
  if (g_state == nullptr || record == nullptr) return 0;
  // fetch_add returns the earlier count, so anything but 0 means another command is under way; the
  // counter is lowered again on every path.
  const bool alone = g_commandsRunning.fetch_add(1) == 0;
  ReceivedCommand command;
  const std::string malformed = ReadCommand(record, &command);
  Answer answer;
  if (!malformed.empty()) {
    answer = Fail(record, "malformed command record: " + malformed);
  } else if (!alone) {
    answer = Fail(record, "commands overlap");
  } else {
    // No exception leaves through the C entry point; its text becomes the failure.
    try {
      answer = Respond(command, record);
    } catch (const std::exception& failure) {
      answer = Fail(record, failure.what());
    }
  }
  // Malformed and overlapping commands are logged too.
  Log(DescribeCommand(command) + " -> " + (answer.succeeded ? "1" : "0 " + answer.error));
  g_commandsRunning.fetch_sub(1);
  // Success returns kCommandSucceeded, though the log writes 1.
  return answer.succeeded ? qln::views::kCommandSucceeded : 0;
}

#ifndef VIEWRT_WITHOUT_UNINITIALIZE
VIEWRT_EXPORT void TwkUnInitialize() {
  if (g_state == nullptr) return;
  // Objects go with the state; a later TwkInitializeViews starts again from nothing.
  RMK_DeAllocEnv(g_state->env);
  delete g_state;
  g_state = nullptr;
}
#endif
