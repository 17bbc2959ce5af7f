#include "storage/chunk/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "storage/chunk/chunk_log.h"

namespace {

// No request references the session and it holds no file: it carries no
// state, so it may go.
bool Unused(AtomicObjectReferencer<Session*>& h) {
  return h.getRefCount() == 0 && h.object->files.GetSize() == 0;
}

}  // namespace

SessionStore::~SessionStore() {
  for (auto& [id, h] : sessions_) delete h;
  sessions_.clear();
}

Session* SessionStore::RefSession(uint32_t session_id, bool create, bool* created) {
  if (created != nullptr) *created = false;
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) return it->second->reference();
    if (!create) return nullptr;
  }
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = sessions_.find(session_id);
  if (it != sessions_.end()) return it->second->reference();
  if (sessions_.size() >= max_sessions_ && !ReclaimOldestUnlocked(session_id)) {
    uint64_t held_back = 0;
    if (refusal_log_.Allow(&held_back))
      ZLOG_FN(LogTopic::Sessions, LogWarn, "RefSession",
              "Session limit reached; refusing a new session. session_id={} limit={} refused_unlogged={}",
              session_id, max_sessions_, held_back);
    return nullptr;
  }
  ZLOG_FN(LogTopic::Sessions, LogDbg, "RefSession", "Creating a new session. session_id={}", session_id);
  auto* h = new Holder(new Session(env_, session_id), true);
  sessions_.emplace(session_id, h);
  if (created != nullptr) *created = true;
  return h->reference();
}

void SessionStore::UnrefSession(Session* session, bool drop_if_unused) {
  // Once the reference is dropped another request may drop the session:
  // only its id is used after that.
  const uint32_t id = session->session_id;
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    Holder* h = it->second;
    // Under the read lock nobody can drop the session meanwhile; a request
    // that references it again before the list or the drop below is seen
    // there by its count.
    if (h->release() != 0 || h->object->files.GetSize() != 0) return;
    if (!drop_if_unused) {
      ListReclaimable(h->object);
      return;
    }
  }
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Holder* h = it->second;
  if (!Unused(*h)) return;
  UnlistReclaimable(h->object);
  sessions_.erase(it);
  delete h;
}

void SessionStore::ListReclaimable(Session* session) {
  std::lock_guard<std::mutex> g(reclaim_lock_);
  if (session->reclaim_pos)
    reclaimable_.splice(reclaimable_.end(), reclaimable_, *session->reclaim_pos);
  else
    session->reclaim_pos = reclaimable_.insert(reclaimable_.end(), session);
}

void SessionStore::UnlistReclaimable(Session* session) {
  std::lock_guard<std::mutex> g(reclaim_lock_);
  if (!session->reclaim_pos) return;
  reclaimable_.erase(*session->reclaim_pos);
  session->reclaim_pos.reset();
}

bool SessionStore::ReclaimOldestUnlocked(uint32_t for_session_id) {
  Holder* gone = nullptr;
  {
    std::lock_guard<std::mutex> g(reclaim_lock_);
    while (!reclaimable_.empty() && gone == nullptr) {
      Session* s = reclaimable_.front();
      reclaimable_.pop_front();
      s->reclaim_pos.reset();
      // Under the write lock no reference can be taken. A session used
      // again since its listing is skipped; its next release lists it anew.
      auto it = sessions_.find(s->session_id);
      if (it == sessions_.end() || it->second->object != s) continue;
      if (!Unused(*it->second)) continue;
      gone = it->second;
      sessions_.erase(it);
    }
  }
  if (gone == nullptr) return false;
  uint64_t held_back = 0;
  if (reclaim_log_.Allow(&held_back))
    ZLOG_FN(LogTopic::Sessions, LogWarn, "RefSession",
            "Session limit reached; reclaimed the least recently used idle session. session_id={} "
            "reclaimed_session_id={} limit={} reclaimed_unlogged={}",
            for_session_id, gone->object->session_id, max_sessions_, held_back);
  delete gone;
  return true;
}

size_t SessionStore::ReclaimListSize() {
  std::lock_guard<std::mutex> g(reclaim_lock_);
  return reclaimable_.size();
}

Session* SessionStore::RemoveSessionNolock(uint32_t session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return nullptr;
  Holder* h = it->second;
  // A file still held means a request still works in the session.
  if (h->getRefCount() != 0 || h->object->files.AnyReferenced()) return nullptr;
  Session* s = h->object;
  UnlistReclaimable(s);
  h->owns_object = false;
  delete h;
  sessions_.erase(it);
  return s;
}

void SessionStore::SyncSessions(std::vector<uint32_t> client_ids, std::list<Session*>* removed,
                                std::list<uint32_t>* busy_ids) {
  // The merge walk needs ascending ids; sorting here keeps an unsorted list
  // from removing the sessions of clients that are still there.
  std::sort(client_ids.begin(), client_ids.end());
  std::unique_lock<std::shared_mutex> g(lock_);
  auto client = client_ids.begin();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    uint32_t id = it->first;
    if (client != client_ids.end() && *client < id) {
      ++client;
      continue;
    }
    if (client != client_ids.end() && *client == id) {
      ++it;
      ++client;
      continue;
    }
    ++it;  // the client is gone; `it` stays valid across the erase of `id`
    if (Session* s = RemoveSessionNolock(id)) {
      removed->push_back(s);
    } else {
      busy_ids->push_back(id);
    }
  }
}

void SessionStore::SyncSessions(const std::list<std::shared_ptr<Node>>& clients, std::list<Session*>* removed,
                                std::list<uint32_t>* busy_ids) {
  std::vector<uint32_t> ids;
  if (env_.node_num_id) {
    for (const auto& n : clients)
      if (n) ids.push_back(env_.node_num_id(*n));
  }
  SyncSessions(std::move(ids), removed, busy_ids);
}

size_t SessionStore::DestroyRemovedSession(Session* session) {
  std::list<SessionLocalFile*> files;
  std::list<std::string> busy;
  session->files.RemoveAllFiles(&files, &busy);
  for (SessionLocalFile* f : files) {
    f->CloseDescriptors();
    delete f;
  }
  delete session;
  return files.size();
}

size_t SessionStore::GetAllSessionID(std::vector<uint32_t>* ids) {
  std::shared_lock<std::shared_mutex> g(lock_);
  for (auto& [id, h] : sessions_) ids->push_back(id);
  return sessions_.size();
}

size_t SessionStore::GetSize() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return sessions_.size();
}

int64_t SessionStore::GetRefCount(uint32_t session_id) {
  std::shared_lock<std::shared_mutex> g(lock_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? -1 : it->second->getRefCount();
}

void SessionStore::EncodeForOSD(SessionEncoder& enc, uint16_t osd_id) {
  enc.PutU32(static_cast<uint32_t>(sessions_.size()));
  for (auto& [id, h] : sessions_) {
    enc.PutU32(id);
    h->object->EncodeForOSD(enc, osd_id);
  }
}

void SessionStore::DecodeForOSD(SessionDecoder& dec, uint16_t osd_id) {
  uint32_t count = dec.GetU32();
  if (!dec.ok() || count == 0) return;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t key = dec.GetU32();
    auto* s = new Session(env_, key);
    s->DecodeForOSD(dec, osd_id);
    // A session filed under another key than its own id could never be
    // released (UnrefSession looks it up by its id): damaged.
    if (dec.ok() && s->session_id != key) dec.Fail();
    if (!dec.ok()) {
      s->files.DeleteAllFiles();
      delete s;
      return;
    }
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      it->second->object->MergeSessionLocalFiles(s);
      delete s;
    } else {
      sessions_.emplace(key, new Holder(s, true));
      // A restored session without files on the osds loaded so far is
      // reclaimable like any other; a later merge is seen at the reclaim.
      if (s->files.GetSize() == 0) ListReclaimable(s);
    }
  }
}

namespace {

// Closes a descriptor on every way out.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // Closes now and gives close's result; the destructor then does nothing.
  int Close() {
    int rc = close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes the half-written file of a failed save, so it neither uses the
// space of a full disk nor waits for the next save.
class TempFileRemover {
 public:
  explicit TempFileRemover(std::string path) : path_(std::move(path)) {}
  ~TempFileRemover() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFileRemover(const TempFileRemover&) = delete;
  TempFileRemover& operator=(const TempFileRemover&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The new file is written beside the old one and renamed over it only once
// its bytes are on disk: a save that fails anywhere (a full disk, an I/O
// error at sync) leaves the file of the previous stop as it was.
bool SessionStore::SaveToFile(const std::string& path, uint16_t osd_id) {
  ZLOG_DBG(LogTopic::Sessions, "Save session map. osd_id={}, file_path={}", osd_id, path);
  if (path.empty()) return false;
  std::unique_lock<std::shared_mutex> g(lock_);
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    ZLOG_WARN(LogTopic::Sessions, "Failed to open file. file_path={}, sys_err={}", tmp, strerror(errno));
    return false;
  }
  TempFileRemover remover(tmp);
  FdCloser closer(fd);

  SessionEncoder measure;
  EncodeForOSD(measure, osd_id);
  uint32_t size = measure.length();
  std::unique_ptr<char[]> buf(size ? new (std::nothrow) char[size] : nullptr);
  if (!buf) {
    ZLOG_WARN(LogTopic::Sessions, "Failed to allocate memory. file_path={} buf_len={}", path, size);
    return false;
  }
  SessionEncoder enc(buf.get(), size);
  EncodeForOSD(enc, osd_id);
  if (!enc.ok() || enc.length() > size) {
    ZLOG_WARN(LogTopic::Sessions, "Failed to encode file. file_path={}", path);
    return false;
  }
  size_t done = 0;
  int err = 0;
  while (done < size) {
    ssize_t n = write(fd, buf.get() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done != size) {
    ZLOG_ERR(LogTopic::Sessions, "Failed to write file. file_path={}, sys_err={}", tmp, strerror(err));
    return false;
  }
  if (fsync(fd) != 0) {
    ZLOG_ERR(LogTopic::Sessions, "Failed to sync file. file_path={}, sys_err={}", tmp, strerror(errno));
    return false;
  }
  if (closer.Close() != 0) {
    ZLOG_ERR(LogTopic::Sessions, "Failed to close file. file_path={}, sys_err={}", tmp, strerror(errno));
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    ZLOG_ERR(LogTopic::Sessions, "Failed to rename file. file_path={}, sys_err={}", path, strerror(errno));
    return false;
  }
  remover.Keep();
  // The rename itself is durable only once the directory is synced.
  const std::string dir = DirOf(path);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) {
    ZLOG_ERR(LogTopic::Sessions, "Failed to sync directory. dir_path={}, sys_err={}", dir, strerror(errno));
    if (dfd >= 0) close(dfd);
    return false;
  }
  close(dfd);
  ZLOG_CTX(LogTopic::Sessions, "Saved session file. file_path={}", path);
  return true;
}

bool SessionStore::LoadFromFile(const std::string& path, uint16_t osd_id) {
  ZLOG_DBG(LogTopic::Sessions, "Load session map. osd_id={}, file_path={}", osd_id, path);
  if (path.empty()) return false;
  std::unique_lock<std::shared_mutex> g(lock_);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    ZLOG_WARN(LogTopic::Sessions, "Failed to open. file_path={}, sys_err={}", path, strerror(errno));
    return false;
  }
  FdCloser closer(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ZLOG_WARN(LogTopic::Sessions, "Failed to stat. file_path={}, sys_err={}", path, strerror(errno));
    return false;
  }
  if (st.st_size == 0) {
    ZLOG_INFO(LogTopic::Sessions, "File size is zero file_path={}", path);
    return false;
  }
  // The decoder's positions are 32-bit; a larger file is not one of ours.
  if (st.st_size < 0 || st.st_size > INT32_MAX) {
    ZLOG_WARN(LogTopic::Sessions, "Failed to decode data. file_path={}", path);
    return false;
  }
  size_t size = static_cast<size_t>(st.st_size);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) {
    ZLOG_WARN(LogTopic::Sessions, "Failed to allocate memory. file_path={} buf_len={}", path, size);
    return false;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) {
    ZLOG_WARN(LogTopic::Sessions, "Failed to read. file_path={}, sys_err={}", path, strerror(errno));
    return false;
  }
  SessionDecoder dec(buf.get(), static_cast<uint32_t>(got));
  DecodeForOSD(dec, osd_id);
  if (dec.ok()) return true;
  ZLOG_WARN(LogTopic::Sessions, "Failed to decode data. file_path={}", path);
  return false;
}

namespace {

std::string SessionFilePath(const std::string& osd_dir) { return osd_dir + "/sessions"; }

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool SaveSessions(SessionStore& store, const std::vector<OsdSessionDir>& osds) {
  bool all = true;
  for (const auto& osd : osds) {
    if (osd.path.empty()) {
      ZLOG_WARN(LogTopic::Sessions, "No path available for this osd. osd_id={}", osd.osd_id);
      all = false;
      continue;
    }
    std::string file = SessionFilePath(osd.path);
    if (FileExists(file)) ZLOG_WARN(LogTopic::Sessions, "Overwriting existing session file. path={}", file);
    if (!store.SaveToFile(file, osd.osd_id)) {
      ZLOG_WARN(LogTopic::Sessions, "Failed to store all sessions to file. path={}, osd_id={}", file, osd.osd_id);
      all = false;
    }
  }
  if (all) ZLOG_INFO(LogTopic::Sessions, "{} sessions stored", store.GetSize());
  return all;
}

bool LoadSessions(SessionStore& store, const std::vector<OsdSessionDir>& osds) {
  bool all = true;
  for (const auto& osd : osds) {
    if (osd.path.empty()) {
      ZLOG_WARN(LogTopic::Sessions, "No path available for osd. osd_id={}", osd.osd_id);
      all = false;
      continue;
    }
    std::string file = SessionFilePath(osd.path);
    if (!FileExists(file)) continue;
    if (!store.LoadFromFile(file, osd.osd_id)) {
      ZLOG_WARN(LogTopic::Sessions, "Failed to restore all sessions from file. file_path={}, osd_id={}", file,
                osd.osd_id);
      all = false;
    }
  }
  ZLOG_INFO(LogTopic::Sessions, "{} sessions restored", store.GetSize());
  return all;
}

bool DeleteSessionFiles(const std::vector<OsdSessionDir>& osds) {
  bool all = true;
  for (const auto& osd : osds) {
    if (osd.path.empty()) {
      ZLOG_WARN(LogTopic::Sessions, "No path available for osd id. osd_id={}", osd.osd_id);
      all = false;
      continue;
    }
    std::string file = SessionFilePath(osd.path);
    if (!FileExists(file)) continue;
    if (unlink(file.c_str()) != 0) {
      ZLOG_WARN(LogTopic::Sessions, "Failed to remove session file. path={}, osd_id={}, sys_err={}", file,
                osd.osd_id, strerror(errno));
      all = false;
    }
  }
  return all;
}
