// Which open routine serves each file kind. Kinds whose drivers are not part of this build yet have
// no routine; opening one fails with error 5. The remote open chooses kind 24 itself, so kind 24 has
// no routine of its own.
#include <array>

#include "api/open_path.h"
#include "indexed/indexed_file.h"
#include "keyed/keyed_file.h"
#include "keyed2/keyed2_file.h"
#include "remote/connection.h"
#include "remote/remote_file.h"
#include "qlnio.h"
#include "views/view_file.h"

namespace qln {

namespace {

struct KindRoute {
  int32_t kind;
  KindOpenRoutine open;
};

std::array<KindRoute, 6>& Routes() {
  static std::array<KindRoute, 6> routes{{
      {RMK_KIND_KEYED, keyed::OpenKeyedFile},
      {RMK_KIND_INDEXED, indexed::OpenIndexedFile},
      {RMK_KIND_KEYED2, keyed2::OpenKeyed2File},
      {RMK_KIND_VIEW, views::OpenViewFile},
      {RMK_KIND_REMOTE, remote::OpenRemoteFile},
      {RMK_KIND_REMOTE_CACHED, nullptr},
  }};
  return routes;
}

}  // namespace

KindOpenRoutine OpenRoutineFor(int32_t kind) {
  for (const KindRoute& route : Routes()) {
    if (route.kind == kind) return route.open;
  }
  return nullptr;
}

KindOpenRoutine SetOpenRoutine(int32_t kind, KindOpenRoutine routine) {
  for (KindRoute& route : Routes()) {
    if (route.kind == kind) {
      const KindOpenRoutine previous = route.open;
      route.open = routine;
      return previous;
    }
  }
  return nullptr;
}

int32_t ConnectForRemoteName(Environment* env, const char* text, char* rest) {
  return remote::ConnectForName(env, text, rest, sizeof ResolvedName::name);
}

}  // namespace qln
