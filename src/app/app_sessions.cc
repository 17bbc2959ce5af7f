// Sessions kept across restarts: the "sessions" file of every local osd is
// loaded before the modules start, deleted once the daemon serves and
// written again at an orderly stop. Main thread only; the osd store's lock
// is held only while the osd list is copied (App::LocalOsdDirs).
#include "app/app.h"
#include "cluster/sync/client_session_sync.h"
#include "storage/chunk/session_store.h"

namespace {

std::vector<OsdSessionDir> SessionDirs(const std::vector<std::pair<uint16_t, std::string>>& dirs) {
  std::vector<OsdSessionDir> out;
  for (const auto& [id, path] : dirs) out.push_back(OsdSessionDir{id, path});
  return out;
}

}  // namespace

bool App::restoreSessions() { return LoadSessions(*session_store(), SessionDirs(LocalOsdDirs())); }

bool App::deleteSessionFiles() { return DeleteSessionFiles(SessionDirs(LocalOsdDirs())); }

bool App::storeSessions() { return SaveSessions(*session_store(), SessionDirs(LocalOsdDirs())); }

void App::dropAllSessions() { ClientSessionSync::syncClientSessions(*session_store(), {}); }
