// Opening and closing a view: the run-time is loaded and told where its files are and for whom it
// works, a view object is made and opened on the view's name, and the handle is filled.
#include <cstring>
#include <new>

#include "core/registry.h"
#include "diag/ui_hooks.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "views/view_command.h"
#include "views/view_file.h"
#include "views/view_name.h"
#include "views/view_runtime.h"

namespace qln::views {

namespace {

constexpr const char kViewClass[] = "*views/view";
constexpr const char kOpenFailedText[] = "View_Open: OLE View_open ERROR";

// Everything one open owns, allocated and freed as one block; the handle's kindPart points at it.
struct ViewOpenBlock {
  FileHandle handle;
  FileControl file;
  ViewState state;
};

bool Execute(const std::string& text) {
  ViewCommand command(kExecuteText, 0, nullptr);
  command.AddText(text);
  return command.Run().succeeded;
}

// The commands that set the run-time up for this environment and name; their results are ignored.
void SetUpRuntime(const Environment* env, const ViewName& name) {
  Execute(PrefixCommand(ViewDirectories(env->dataPath, env->configText)));
  if (env->cachedStepping == 1) Execute("SET_PARAM 'XI'");
  Execute("SET_PARAM 'IZ'=1");
  Execute("SET_PARAM 'XF'=1");
  if (name.hasCompany) Execute(CompanyCommand(name));
}

void DropObject(uint32_t objectId) { ViewCommand(kDropObject, objectId, nullptr).Run(); }

// Makes the view object and opens the view in it. Returns 0 with the object's id, or the error number
// (the object, when made, is dropped again).
int32_t MakeViewObject(const ViewName& name, uint32_t* objectId) {
  const CommandResult created = ViewCommand(kCreateObject, 0, kViewClass).Run();
  if (!created.succeeded) return RMK_E_CANT_OPEN;
  *objectId = static_cast<uint32_t>(created.integer);
  const CommandResult version = ViewCommand(kReadProperty, *objectId, "Version").Run();
  int32_t error = 0;
  if (!version.succeeded || version.integer < 1) {
    error = RMK_E_VIEWS_VERSION;
  } else {
    ViewCommand open(kCallMethod, *objectId, "Open");
    open.AddText(name.view);
    const CommandResult opened = open.Run();
    if (!opened.succeeded) {
      error = RMK_E_CANT_OPEN;
    } else if (!opened.isText && opened.integer == 0) {
      ShowMessage(kOpenFailedText, kCommandErrorCaption);
      error = RMK_E_CANT_OPEN;
    }
  }
  if (error != 0) DropObject(*objectId);
  return error;
}

void FillHandle(ViewOpenBlock* block, const OpenRequest& request, uint32_t objectId) {
  ViewState& state = block->state;
  state.objectId = objectId;
  state.viewFlag = 1;

  FileControl& file = block->file;
  std::strncpy(file.path, request.name, sizeof file.path - 1);
  file.fd = platform::kNoFile;
  file.osHandle = platform::kNoFile;
  file.recordLength = kViewMaxRecord;
  file.keyLength = 0;
  file.keyCount = 0;
  file.flags = 0;
  file.kindPart = &state;

  FileHandle& h = block->handle;
  h.env = request.env;
  h.file = &file;
  h.driver = &kViewFileDriver;
  h.facts = &kViewFileFacts;
  h.fileKind = RMK_KIND_VIEW;
  h.writable = request.writable;  // so that writes reach their slot, which refuses them
  h.flags = 0;
  h.keyLength = 0;
  h.recordBuffer.assign(kViewRecordBuffer, 0);
  h.kindPart = block;
}

FileHandle* FailOpen(const OpenRequest& request, int32_t error) {
  *request.error = error;
  return BadHandle();
}

}  // namespace

FileHandle* OpenViewFile(const OpenRequest& request) {
  Environment* env = request.env;
  const ViewName name = ParseViewName(request.name, env->companyCode, env->userCode);
  const std::vector<std::string> directories = ViewDirectories(env->dataPath, env->configText);
  const std::vector<std::string> candidates =
      RuntimeCandidates(platform::GetEnvironmentVariable(kRuntimeVariable), env->text8, directories);
  if (!AcquireRuntime(candidates)) return FailOpen(request, RMK_E_CANT_OPEN);

  SetUpRuntime(env, name);
  uint32_t objectId = 0;
  const int32_t error = MakeViewObject(name, &objectId);
  ViewOpenBlock* block = error == 0 ? NewRecordOr<ViewOpenBlock>() : nullptr;
  if (block == nullptr) {
    if (error == 0) DropObject(objectId);
    ReleaseRuntime();
    return FailOpen(request, error != 0 ? error : RMK_E_NO_MEMORY);
  }
  try {
    FillHandle(block, request, objectId);
  } catch (...) {
    delete block;
    DropObject(objectId);
    ReleaseRuntime();
    return FailOpen(request, RMK_E_NO_MEMORY);
  }
  FileHandle* h = &block->handle;
  EnterEnv(env);
  LinkHandle(env, h);
  ++env->viewCount;
  h->errorNumber = 0;
  LeaveEnv(env);
  return h;
}

int32_t ViewClose(FileHandle* h) {
  DropObject(StateOf(h).objectId);
  Environment* env = h->env;
  EnterEnv(env);
  UnlinkHandle(h);
  --env->viewCount;
  LeaveEnv(env);
  delete static_cast<ViewOpenBlock*>(h->kindPart);
  ReleaseRuntime();
  return 0;
}

}  // namespace qln::views
