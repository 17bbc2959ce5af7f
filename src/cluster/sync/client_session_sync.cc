#include "cluster/sync/client_session_sync.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/logger.h"
#include "storage/osd/osd_store.h"

size_t ClientSessionSync::syncClientSessions(SessionStore& store, const std::vector<uint32_t>& client_ids) {
  ZLOG_DBG(LogTopic::States, "Client session sync started");
  std::list<Session*> removed;
  std::list<uint32_t> busy;
  // The store sorts the ids before its merge walk: the mgr's order is not
  // ascending, and an unsorted walk would drop listed clients.
  store.SyncSessions(client_ids, &removed, &busy);
  if (removed.empty() && busy.empty()) return 0;
  if (busy.empty())
    ZLOG_DBG(LogTopic::States, "Removing {} client sessions", removed.size());
  else
    ZLOG_WARN(LogTopic::States, "Removing {} client sessions. {} client sessions can't be removed",
              removed.size(), busy.size());
  for (Session* session : removed) {
    std::list<SessionLocalFile*> files;
    std::list<std::string> referenced;
    session->files.RemoveAllFiles(&files, &referenced);
    if (!files.empty())
      ZLOG_INFO(LogTopic::States, "{} is removing {} file sessions. {} session file are referenced",
                session->session_id, files.size(), referenced.size());
    for (SessionLocalFile* f : files) {
      int fds[2] = {-1, -1};
      {
        std::shared_lock g(f->lock);
        fds[0] = f->write_fd.exchange(-1);
        int r = f->read_fd.exchange(-1);
        if (r != fds[0]) fds[1] = r;
      }
      for (int fd : fds) {
        if (fd == -1) continue;
        int err = close(fd) == 0 ? 0 : errno;
        if (err == 0)
          ZLOG_DBG(LogTopic::General, "Closed fd={} err={} fh={}", fd, err, f->fh);
        else
          ZLOG_WARN(LogTopic::General, "Closed fd={} err={} fh={}", fd, err, f->fh);
      }
      delete f;
    }
    delete session;
  }
  return removed.size();
}

void ClientSessionSync::DownloadAndSyncClients(SessionStore& store,
                                               const std::function<std::vector<uint32_t>()>& fetch) {
  std::vector<uint32_t> ids = fetch ? fetch() : std::vector<uint32_t>{};
  if (!ids.empty()) syncClientSessions(store, ids);
}

std::vector<OsdSessionDir> LocalSessionDirs(OsdStore* store) {
  std::vector<OsdSessionDir> out;
  if (store == nullptr) return out;
  for (const auto& [id, path] : store->LocalOsdDirs()) out.push_back(OsdSessionDir{id, path});
  return out;
}
