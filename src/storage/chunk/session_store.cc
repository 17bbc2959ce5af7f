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
#include "common/socket_tk.h"
#include "storage/chunk/chunk_log.h"

namespace {

// No request references the session and it holds no file: it carries no
// state, so it may go.
bool Unused(AtomicObjectReferencer<Session*>& h) {
  return h.getRefCount() == 0 && h.object->files.GetSize() == 0;
}

}  // namespace

size_t SessionStore::AddrHash::operator()(const IpAddr& a) const {
  uint64_t lo = 0, hi = 0;
  memcpy(&lo, a.addr, 8);
  memcpy(&hi, a.addr + 8, 8);
  return std::hash<uint64_t>{}(lo ^ (hi * 0x9e3779b97f4a7c15ull) ^ (static_cast<uint64_t>(a.type) << 56));
}

SessionStore::~SessionStore() {
  for (auto& [id, h] : sessions_) delete h;
  sessions_.clear();
}

Session* SessionStore::RefSession(uint32_t session_id, bool create, bool* created, const IpAddr& sender) {
  if (created != nullptr) *created = false;
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) return it->second->reference();
    if (!create) return nullptr;
  }
  const IpAddr from = sender.Plain();
  Session* gone = nullptr;  // a reclaimed session, destroyed once the lock is dropped
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = sessions_.find(session_id);
  if (it != sessions_.end()) return it->second->reference();
  if (from.IsValid()) {
    auto slot = senders_.find(from);
    if (slot != senders_.end() && slot->second.sessions >= max_per_sender_) {
      gone = ReclaimOldestUnlocked(&slot->second);
      uint64_t held_back = 0;
      if (gone == nullptr) {
        g.unlock();
        if (share_refusal_log_.Allow(&held_back))
          ZLOG_FN(LogTopic::Sessions, LogWarn, "RefSession",
                  "Session share of a sender reached; refusing a new session. session_id={} from={} share={} "
                  "refused_unlogged={}",
                  session_id, SocketTk::IpAddrToStr(from), max_per_sender_, held_back);
        return nullptr;
      }
      if (share_reclaim_log_.Allow(&held_back))
        ZLOG_FN(
            LogTopic::Sessions, LogWarn, "RefSession",
            "Session share of a sender reached; reclaimed its least recently used idle session. session_id={} "
            "reclaimed_session_id={} from={} share={} reclaimed_unlogged={}",
            session_id, gone->session_id, SocketTk::IpAddrToStr(from), max_per_sender_, held_back);
    }
  }
  if (gone == nullptr && sessions_.size() >= max_sessions_) {
    gone = ReclaimOldestUnlocked(nullptr);
    uint64_t held_back = 0;
    if (gone == nullptr) {
      g.unlock();
      if (refusal_log_.Allow(&held_back))
        ZLOG_FN(LogTopic::Sessions, LogWarn, "RefSession",
                "Session limit reached; refusing a new session. session_id={} limit={} refused_unlogged={}",
                session_id, max_sessions_, held_back);
      return nullptr;
    }
    if (reclaim_log_.Allow(&held_back))
      ZLOG_FN(LogTopic::Sessions, LogWarn, "RefSession",
              "Session limit reached; reclaimed the least recently used idle session. session_id={} "
              "reclaimed_session_id={} limit={} reclaimed_unlogged={}",
              session_id, gone->session_id, max_sessions_, held_back);
  }
  ZLOG_FN(LogTopic::Sessions, LogDbg, "RefSession", "Creating a new session. session_id={}", session_id);
  auto* session = new Session(env_, session_id);
  if (from.IsValid()) {
    // Looked up again: the reclaim may have dropped the sender's slot.
    SessionSenderSlot& slot = senders_.try_emplace(from).first->second;
    slot.addr = from;
    slot.sessions++;
    session->sender = &slot;
  }
  auto* h = new Holder(session, true);
  sessions_.emplace(session_id, h);
  if (created != nullptr) *created = true;
  Session* ref = h->reference();
  g.unlock();
  // Its files are closed outside the lock: nobody can reach it any more.
  if (gone != nullptr) DestroyRemovedSession(gone);
  return ref;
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
    // there by its count. A file written through keeps the session (the
    // count is exact here: the request released its files first).
    Session* s = h->object;
    if (h->release() != 0 || s->files.WriteStateCount() != 0) return;
    if (!drop_if_unused || s->files.GetSize() != 0) {
      // Listed once; later releases only mark it used, which costs no lock.
      if (s->listed.load())
        s->used_again.store(true);
      else
        ListReclaimable(s);
      return;
    }
  }
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Holder* h = it->second;
  if (!Unused(*h)) return;
  ForgetUnlocked(h->object);
  sessions_.erase(it);
  delete h;
}

void SessionStore::ListReclaimable(Session* session) {
  std::lock_guard<std::mutex> g(reclaim_lock_);
  session->used_again.store(false);
  if (session->reclaim_pos) return;  // listed by a release racing this one
  session->reclaim_pos = reclaimable_.insert(reclaimable_.end(), session);
  if (session->sender != nullptr)
    session->sender_pos = session->sender->reclaimable.insert(session->sender->reclaimable.end(), session);
  session->listed.store(true);
}

void SessionStore::UnlistReclaimable(Session* session) {
  std::lock_guard<std::mutex> g(reclaim_lock_);
  UnlistReclaimableUnlocked(session);
}

void SessionStore::UnlistReclaimableUnlocked(Session* session) {
  if (!session->reclaim_pos) return;
  reclaimable_.erase(*session->reclaim_pos);
  session->reclaim_pos.reset();
  if (session->sender != nullptr) session->sender->reclaimable.erase(session->sender_pos);
  session->listed.store(false);
}

void SessionStore::ForgetUnlocked(Session* session) {
  UnlistReclaimable(session);
  UnchargeUnlocked(session);
}

void SessionStore::UnchargeUnlocked(Session* session) {
  SessionSenderSlot* slot = session->sender;
  session->sender = nullptr;
  if (slot != nullptr && --slot->sessions == 0) senders_.erase(slot->addr);
}

Session* SessionStore::ReclaimOldestUnlocked(SessionSenderSlot* slot) {
  std::lock_guard<std::mutex> g(reclaim_lock_);
  std::list<Session*>& list = slot != nullptr ? slot->reclaimable : reclaimable_;
  // Every turn takes a session off the list or clears its used mark, and
  // nobody marks one while the write lock is held: the walk ends.
  while (!list.empty()) {
    Session* s = list.front();
    auto it = sessions_.find(s->session_id);
    // Under the write lock no reference can be taken. A session in use, or
    // that has written since its listing, leaves the list; its next release
    // lists it anew if it may go then.
    if (it == sessions_.end() || it->second->object != s || it->second->getRefCount() != 0 ||
        !s->files.OnlyIdleReaders()) {
      UnlistReclaimableUnlocked(s);
      continue;
    }
    // Used again since its listing: a second chance at the lists' ends.
    if (s->used_again.exchange(false)) {
      reclaimable_.splice(reclaimable_.end(), reclaimable_, *s->reclaim_pos);
      if (s->sender != nullptr) {
        std::list<Session*>& own = s->sender->reclaimable;
        own.splice(own.end(), own, s->sender_pos);
      }
      continue;
    }
    UnlistReclaimableUnlocked(s);
    UnchargeUnlocked(s);
    it->second->owns_object = false;
    delete it->second;
    sessions_.erase(it);
    return s;
  }
  return nullptr;
}

size_t SessionStore::ReclaimListSize() {
  std::lock_guard<std::mutex> g(reclaim_lock_);
  return reclaimable_.size();
}

size_t SessionStore::SenderSessions(const IpAddr& sender) {
  std::shared_lock<std::shared_mutex> g(lock_);
  auto it = senders_.find(sender.Plain());
  return it == senders_.end() ? 0 : it->second.sessions;
}

Session* SessionStore::RemoveSessionNolock(uint32_t session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return nullptr;
  Holder* h = it->second;
  // A file still held means a request still works in the session.
  if (h->getRefCount() != 0 || h->object->files.AnyReferenced()) return nullptr;
  Session* s = h->object;
  ForgetUnlocked(s);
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
