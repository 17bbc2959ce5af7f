#include "storage/chunk/session_local_file_store.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <limits>
#include <mutex>
#include <queue>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "storage/chunk/chunk_log.h"

namespace {

// Every live store, so that the overall bound can close the oldest idle file
// of whichever session holds it.
struct IdleRegistry {
  std::mutex lock;
  std::unordered_set<SessionLocalFileStore*> stores;
  std::atomic<size_t> idle{0};
  std::atomic<uint64_t> clock{0};
  std::atomic<size_t> per_store{SessionLocalFileStore::kIdlePerSession};
  std::atomic<size_t> overall{0};  // 0: not yet read from RLIMIT_NOFILE
};

IdleRegistry& Registry() {
  static IdleRegistry* r = new IdleRegistry;  // outlives every static store
  return *r;
}

size_t DefaultOverallBound() {
  struct rlimit rl {};
  rlim_t cur = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) cur = rl.rlim_cur;
  // The other half stays for connections, osd directories and logs.
  return std::max<size_t>(16, static_cast<size_t>(std::min<rlim_t>(cur, 1u << 30) / 2));
}

size_t OverallBound() {
  IdleRegistry& r = Registry();
  size_t b = r.overall.load();
  if (b == 0) {
    b = DefaultOverallBound();
    size_t unset = 0;
    if (!r.overall.compare_exchange_strong(unset, b)) b = unset;
  }
  return b;
}

}  // namespace

SessionLocalFileStore::SessionLocalFileStore(const SessionEnv& env) : env_(env) {
  IdleRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.stores.insert(this);
}

SessionLocalFileStore::~SessionLocalFileStore() {
  {
    IdleRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.stores.erase(this);
  }
  DeleteAllFiles();
}

void SessionLocalFileStore::SetIdleBounds(size_t per_store, size_t overall) {
  IdleRegistry& r = Registry();
  r.per_store = per_store != 0 ? per_store : kIdlePerSession;
  r.overall = overall;
}

size_t SessionLocalFileStore::IdleCount() {
  std::lock_guard<std::mutex> g(idle_lock_);
  return idle_.size();
}

size_t SessionLocalFileStore::IdleCountOverall() { return Registry().idle.load(); }

size_t SessionLocalFileStore::MarkIdle(SessionLocalFile* file) {
  IdleRegistry& r = Registry();
  std::lock_guard<std::mutex> g(idle_lock_);
  if (file->idle_listed) {
    idle_.splice(idle_.end(), idle_, file->idle_pos);
  } else {
    file->idle_pos = idle_.insert(idle_.end(), file);
    file->idle_listed = true;
    r.idle.fetch_add(1);
  }
  file->idle_stamp = r.clock.fetch_add(1) + 1;
  return idle_.size();
}

void SessionLocalFileStore::ForgetIdle(SessionLocalFile* file) {
  std::lock_guard<std::mutex> g(idle_lock_);
  if (!file->idle_listed) return;
  idle_.erase(file->idle_pos);
  file->idle_listed = false;
  Registry().idle.fetch_sub(1);
}

void SessionLocalFileStore::CountWriteState(SessionLocalFile* file) {
  if (file->write_state.load() && !file->write_counted.load() && !file->write_counted.exchange(true))
    write_files_.fetch_add(1);
}

void SessionLocalFileStore::Dropped(SessionLocalFile* file) {
  ForgetIdle(file);
  if (file->write_counted.exchange(false)) write_files_.fetch_sub(1);
}

uint64_t SessionLocalFileStore::OldestIdleStamp() {
  std::lock_guard<std::mutex> g(idle_lock_);
  return idle_.empty() ? std::numeric_limits<uint64_t>::max() : idle_.front()->idle_stamp;
}

bool SessionLocalFileStore::CloseOldestIdle() {
  while (true) {
    SessionLocalFile* f;
    {
      std::lock_guard<std::mutex> g(idle_lock_);
      if (idle_.empty()) return false;
      f = idle_.front();
      idle_.pop_front();
      f->idle_listed = false;
      Registry().idle.fetch_sub(1);
    }
    // Under the write lock no reference can be taken; a file referenced
    // again since it went idle is skipped and listed anew at its release.
    auto it = files_.find(GenMapKey(f->fh, f->osd_id, f->session_type));
    if (it == files_.end() || it->second->getRefCount() != 0) continue;
    if (f->read_fd.load() == -1 && f->write_fd.load() == -1) continue;
    f->CloseDescriptors();
    return true;
  }
}

void SessionLocalFileStore::EnforceOverallBound() {
  IdleRegistry& r = Registry();
  const size_t bound = OverallBound();
  if (r.idle.load() <= bound) return;
  std::lock_guard<std::mutex> g(r.lock);
  if (r.idle.load() <= bound) return;  // another release closed them meanwhile
  // Down to a low mark below the bound, so that the walk over all stores,
  // one per session, is paid once for many closes and not at every release
  // of a daemon kept at its bound (a client with a session per request).
  const size_t low = bound - bound / 16;
  // The stores by their oldest idle file, oldest on top. A store's entry is
  // looked at again after each close; stores cannot go while r.lock is held.
  using Entry = std::pair<uint64_t, SessionLocalFileStore*>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> oldest;
  for (SessionLocalFileStore* s : r.stores) {
    const uint64_t t = s->OldestIdleStamp();
    if (t != std::numeric_limits<uint64_t>::max()) oldest.emplace(t, s);
  }
  while (r.idle.load() > low && !oldest.empty()) {
    SessionLocalFileStore* s = oldest.top().second;
    oldest.pop();
    {
      std::unique_lock<std::shared_mutex> sg(s->lock_);
      s->CloseOldestIdle();
    }
    const uint64_t t = s->OldestIdleStamp();
    if (t != std::numeric_limits<uint64_t>::max()) oldest.emplace(t, s);
  }
}

std::string_view SessionLocalFileStore::FormatMapKey(KeyBuf& buf, const std::string& fh, uint16_t osd_id,
                                                     uint32_t type) {
  const char* marker = type == 1 ? ".m@" : type == 2 ? ".s@" : type == 3 ? ".e@" : "@";
  buf.clear();
  fmt::format_to(std::back_inserter(buf), "{}{}{:X}", fh, marker, osd_id);
  return std::string_view(buf.data(), buf.size());
}

std::string SessionLocalFileStore::GenMapKey(const std::string& fh, uint16_t osd_id, uint32_t type) {
  KeyBuf buf;
  return std::string(FormatMapKey(buf, fh, osd_id, type));
}

uint16_t SessionLocalFileStore::ParseOsdIDFromKey(const std::string& key) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  while (begin <= key.size()) {
    size_t end = key.find('@', begin);
    if (end == std::string::npos) end = key.size();
    if (end > begin) pieces.push_back(key.substr(begin, end - begin));
    begin = end + 1;
  }
  if (pieces.size() != 2) return 0;
  unsigned v = 0;
  if (sscanf(pieces[1].c_str(), "%X", &v) != 1) return 0;
  return static_cast<uint16_t>(v);
}

SessionLocalFile* SessionLocalFileStore::RefFile(const std::string& fh, uint16_t osd_id, uint32_t type) {
  KeyBuf buf;
  std::string_view key = FormatMapKey(buf, fh, osd_id, type);
  std::shared_lock<std::shared_mutex> g(lock_);
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : it->second->reference();
}

SessionLocalFile* SessionLocalFileStore::AddAndRefFile(SessionLocalFile* file) {
  std::string key = GenMapKey(file->fh, file->osd_id, file->session_type);
  std::unique_lock<std::shared_mutex> g(lock_);
  auto [it, inserted] = files_.emplace(key, nullptr);
  if (inserted) {
    it->second = new Holder(file, true);
  } else {
    delete file;  // another request of the session stored the key first
  }
  return it->second->reference();
}

void SessionLocalFileStore::UnrefFile(SessionLocalFile* file, bool close) {
  KeyBuf buf;
  std::string_view key = FormatMapKey(buf, file->fh, file->osd_id, file->session_type);
  size_t idle = 0;
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    auto it = files_.find(key);
    if (it != files_.end()) {
      // Still under the read lock: nobody can destroy the file meanwhile.
      CountWriteState(it->second->object);
      int64_t left = it->second->release();
      if (left > 0) return;
      if (!close && !it->second->object->close_pending.load()) idle = MarkIdle(it->second->object);
    }
  }
  if (idle > 0) {
    if (idle > Registry().per_store.load()) {
      std::unique_lock<std::shared_mutex> g(lock_);
      while (IdleCount() > Registry().per_store.load() && CloseOldestIdle()) {
      }
    }
    EnforceOverallBound();
    return;
  }
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = files_.find(key);
  // A request that took a new reference in between keeps the file open.
  if (it == files_.end() || it->second->getRefCount() != 0) return;
  Dropped(it->second->object);
  it->second->object->CloseDescriptors();
  delete it->second;
  files_.erase(it);
}

bool SessionLocalFileStore::RemoveFile(const std::string& fh, uint16_t osd_id, uint32_t type,
                                       SessionLocalFile** out) {
  std::string key = GenMapKey(fh, osd_id, type);
  std::unique_lock<std::shared_mutex> g(lock_);
  *out = nullptr;
  auto it = files_.find(key);
  if (it == files_.end()) return true;
  Holder* h = it->second;
  if (h->getRefCount() > 0) {
    h->object->close_pending = true;
    return false;
  }
  files_.erase(it);
  Dropped(h->object);
  h->owns_object = false;
  *out = h->object;
  delete h;
  return true;
}

void SessionLocalFileStore::RemoveMatchedFiles(uint16_t osd_id, uint32_t type) {
  std::unique_lock<std::shared_mutex> g(lock_);
  for (auto it = files_.begin(); it != files_.end();) {
    SessionLocalFile* f = it->second->object;
    if (f->osd_id != osd_id || f->session_type != type) {
      ++it;
      continue;
    }
    if (it->second->getRefCount() > 0) {
      f->close_pending = true;
      ++it;
      continue;
    }
    Dropped(f);
    f->CloseDescriptors();
    delete it->second;
    it = files_.erase(it);
  }
}

void SessionLocalFileStore::RemoveAllFiles(std::list<SessionLocalFile*>* files,
                                           std::list<std::string>* busy_keys) {
  std::unique_lock<std::shared_mutex> g(lock_);
  for (auto it = files_.begin(); it != files_.end();) {
    Holder* h = it->second;
    if (h->getRefCount() > 0) {
      // Its descriptors stay open for the request that holds it.
      h->object->close_pending = true;
      busy_keys->push_back(it->first);
      ++it;
      continue;
    }
    Dropped(h->object);
    h->owns_object = false;
    files->push_back(h->object);
    delete h;
    it = files_.erase(it);
  }
}

void SessionLocalFileStore::DeleteAllFiles() {
  for (auto& [key, h] : files_) {
    Dropped(h->object);
    delete h;
  }
  files_.clear();
}

size_t SessionLocalFileStore::GetSize() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return files_.size();
}

bool SessionLocalFileStore::OnlyIdleReaders() {
  std::shared_lock<std::shared_mutex> g(lock_);
  for (auto& [key, h] : files_) {
    const SessionLocalFile* f = h->object;
    if (h->getRefCount() > 0 || f->write_state.load() || f->close_pending.load() || f->crash_suspected)
      return false;
  }
  return true;
}

bool SessionLocalFileStore::AnyReferenced() {
  std::shared_lock<std::shared_mutex> g(lock_);
  for (auto& [key, h] : files_)
    if (h->getRefCount() > 0) return true;
  return false;
}

int64_t SessionLocalFileStore::GetRefCount(const std::string& key) {
  std::shared_lock<std::shared_mutex> g(lock_);
  auto it = files_.find(key);
  return it == files_.end() ? -1 : it->second->getRefCount();
}

void SessionLocalFileStore::PrintFileMap(int& budget) {
  if (budget == 0) return;
  std::shared_lock<std::shared_mutex> g(lock_);
  for (auto& [key, h] : files_) {
    if (budget == 0) break;
    budget--;
    ZLOG_FN(LogTopic::General, LogDbg, "PrintFileMap", "Open key = {}, ref_count = {}", key, h->getRefCount());
  }
}

// File record: key, close_pending u8, fh, osd_id u16, chunk_id, open_flags
// u32, next_offset i64, session_type u32, crash_suspected u8, mirror node id
// u16 (low 16 bits, 0 none), seq_write_bytes i64, seq_read_bytes i64,
// readahead_mark i64: 61 bytes plus the three strings.
void SessionLocalFileStore::EncodeForOSD(SessionEncoder& enc, uint16_t osd_id) {
  uint32_t count_pos = enc.length();
  enc.PutU32(0);
  uint32_t count = 0;
  for (auto& [key, h] : files_) {
    if (ParseOsdIDFromKey(key) != osd_id) continue;
    SessionLocalFile* f = h->object;
    enc.PutString(key);
    enc.PutU8(f->close_pending.load() ? 1 : 0);
    enc.PutString(f->fh);
    enc.PutU16(f->osd_id);
    enc.PutString(f->chunk_id);
    enc.PutU32(f->open_flags);
    enc.PutI64(f->next_offset.load());
    enc.PutU32(f->session_type);
    enc.PutU8(f->crash_suspected ? 1 : 0);
    uint16_t node_id = 0;
    if (f->mirror_node && env_.node_num_id)
      node_id = static_cast<uint16_t>(env_.node_num_id(*f->mirror_node) & 0xffff);
    enc.PutU16(node_id);
    enc.PutI64(f->seq_write_bytes.load());
    enc.PutI64(f->seq_read_bytes.load());
    enc.PutI64(f->readahead_mark);
    count++;
  }
  enc.PatchU32(count_pos, count);
}

void SessionLocalFileStore::DecodeForOSD(SessionDecoder& dec, uint16_t osd_id) {
  uint32_t count = dec.GetU32();
  for (uint32_t i = 0; i < count && dec.ok(); i++) {
    std::string key = dec.GetString();
    bool close_pending = dec.GetU8() != 0;
    std::string fh = dec.GetString();
    uint16_t file_osd = dec.GetU16();
    std::string chunk_id = dec.GetString();
    uint32_t open_flags = dec.GetU32();
    auto* f = new SessionLocalFile(env_, std::move(fh), file_osd, std::move(chunk_id), open_flags, 0);
    f->close_pending = close_pending;
    f->next_offset = dec.GetI64();
    f->session_type = dec.GetU32();
    f->crash_suspected = dec.GetU8() != 0;
    SessionLocalFile::EncodeNodeID(f, dec);
    f->seq_write_bytes = dec.GetI64();
    f->seq_read_bytes = dec.GetI64();
    f->readahead_mark = dec.GetI64();
    if (!dec.ok()) {
      delete f;
      return;
    }
    // A record of another osd, or one filed under a key other than its own
    // (its releases would never find it), ends the load here.
    if (ParseOsdIDFromKey(key) != osd_id || key != GenMapKey(f->fh, f->osd_id, f->session_type)) {
      delete f;
      dec.Fail();
      return;
    }
    f->InitLocalChunk();
    f->dio_read = env_.settings != nullptr && env_.settings->enable_dio_read.load();
    f->write_state = true;
    auto [it, inserted] = files_.emplace(key, nullptr);
    if (inserted) {
      it->second = new Holder(f, true);
      CountWriteState(f);
    } else {
      delete f;
    }
  }
}

void SessionLocalFileStore::MergeFiles(SessionLocalFileStore* other) {
  for (auto& [key, h] : other->files_) {
    other->Dropped(h->object);  // listed here again at its next release
    auto [it, inserted] = files_.emplace(key, h);
    if (inserted) CountWriteState(h->object);
    if (!inserted) {
      ZLOG_FN(LogTopic::General, LogWarn, "MergeFiles", "Found the same id. file_id={}", key);
      delete h;
    }
  }
  other->files_.clear();
}
