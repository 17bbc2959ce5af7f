#include "ec/ec_prep_status_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <ctime>

#include "common/chunk_path.h"
#include "common/err_text.h"
#include "common/fault_inject.h"
#include "common/local_fs.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "common/string_tk.h"
#include "common/unique_fd.h"
#include "ec/open_beneath.h"
#include "storage/kv/osd_kv.h"

namespace {

constexpr size_t kMaxTaskPartLen = 16;

bool IsHexPart(std::string_view s) {
  if (s.empty() || s.size() > kMaxTaskPartLen) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

// An optional '-' and 1 to 19 digits.
bool IsDecimalPart(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void LogInvalidPair(const std::string& key, const std::string& value) {
  ZLOG_INFO(LogTopic::Ec, "Invalid prepared data key-value({}-{}) in db", key, value);
}

// Chunk directories lie four levels below the ec directory; a redo names
// its directory itself, so a few levels more are walked, never without end.
constexpr int kMaxSweepDepth = 8;

// A temp file's name: "." eid "." redo key, the redo key being the last
// five "."-separated parts.
bool ParseTempFileName(const std::string& name, std::string* eid, std::string* redo_key) {
  if (name.size() < 2 || name.front() != '.') return false;
  size_t at = name.size();
  for (int part = 0; part < 5; ++part) {
    at = name.rfind('.', at - 1);
    if (at == std::string::npos || at == 0) return false;
  }
  *eid = name.substr(1, at - 1);
  *redo_key = name.substr(at + 1);
  return StorageTk::ValidateEntryId(*eid) == ZarnErr_OK && ECPrepStatusStore::ValidRedoKey(*redo_key);
}

// What one sweep of an osd found.
struct SweepCount {
  size_t removed = 0;
  size_t kept = 0;
};

// Removes the temp files in `dir` (and below) that no record of `c` names.
// Takes `dir`; links are never followed.
void SweepDir(uint16_t osd, ECPrepStatusStoreContents& c, int dir, const std::string& rel, int depth,
              SweepCount& count) {
  DIR* d = fdopendir(dir);
  if (d == nullptr) {
    ZLOG_WARN(LogTopic::Ec, "Failed to read ec directory for temp files osd={} dir={} sys_err={}", osd, rel,
              ErrText());
    ::close(dir);
    return;
  }
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (type == DT_DIR) {
      if (depth >= kMaxSweepDepth) continue;
      const int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) SweepDir(osd, c, sub, path, depth + 1, count);
      continue;
    }
    std::string eid, redo_key;
    if (type != DT_REG || !ParseTempFileName(name, &eid, &redo_key)) continue;
    ECPrepStatusRecordContents records;
    if (c.GetRecords(eid, &records) && records.count(redo_key) != 0) {
      ++count.kept;
      continue;
    }
    // A chunk file whose id happens to read as a temp file's name carries
    // the attributes every erasure-coded chunk file gets; a temp file never.
    UniqueFd f(openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    int64_t bs = 0;
    if (!f.valid() || fgetxattr(f.get(), LocalFS::kEcBlockSizeAttr, &bs, sizeof(bs)) >= 0) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
      ZLOG_WARN(LogTopic::Ec, "Failed to remove temp file. file={} osd={} sys_err={}", path, osd, ErrText());
      continue;
    }
    ++count.removed;
    ZLOG_LIMITED(LogTopic::Ec, LogInfo, "Removed temp file no prepared record names osd={} file={}", osd, path);
  }
  closedir(d);
}

}  // namespace

// ---------------------------------------------------------------- contents

bool ECPrepStatusStoreContents::InsertInto(ChunkBucket& bucket, const std::string& eid,
                                           const std::string& redo_key, const ECPrepStatusRecord& record) {
  bucket.empty.store(false);
  return bucket.chunks[eid].emplace(redo_key, record).second;
}

bool ECPrepStatusStoreContents::Insert(const std::string& eid, const std::string& redo_key,
                                       const ECPrepStatusRecord& record) {
  ChunkBucket& b = Bucket(eid);
  std::lock_guard<std::mutex> lk(b.mutex);
  return InsertInto(b, eid, redo_key, record);
}

size_t ECPrepStatusStoreContents::InsertUnlocked(const std::vector<std::pair<std::string, std::string>>& pairs) {
  size_t added = 0;
  for (const auto& [key, value] : pairs) {
    size_t colon = key.find(':');
    if (colon == std::string::npos) {
      LogInvalidPair(key, value);
      continue;
    }
    OsdKV::ECPreparedData v;
    if (!OsdKV::ECParsePreparedDataValue(value, &v)) {
      LogInvalidPair(key, value);
      continue;
    }
    ECPrepStatusRecord r{.status = v.status, .offset = v.offset, .length = v.count};
    const std::string eid = key.substr(0, colon);
    if (InsertInto(Bucket(eid), eid, key.substr(colon + 1), r)) ++added;
  }
  return added;
}

bool ECPrepStatusStoreContents::HasRecords(const std::string& eid) {
  ChunkBucket& b = Bucket(eid);
  if (b.empty.load()) return false;
  std::lock_guard<std::mutex> lk(b.mutex);
  auto it = b.chunks.find(eid);
  return it != b.chunks.end() && !it->second.empty();
}

bool ECPrepStatusStoreContents::GetRecords(const std::string& eid, ECPrepStatusRecordContents* out) {
  out->clear();
  ChunkBucket& b = Bucket(eid);
  if (b.empty.load()) return false;
  std::lock_guard<std::mutex> lk(b.mutex);
  auto it = b.chunks.find(eid);
  if (it == b.chunks.end()) return false;
  *out = it->second;
  return !out->empty();
}

size_t ECPrepStatusStoreContents::Remove(const std::string& eid, const std::string& redo_key) {
  ChunkBucket& b = Bucket(eid);
  if (b.empty.load()) return 0;
  std::lock_guard<std::mutex> lk(b.mutex);
  auto it = b.chunks.find(eid);
  if (it == b.chunks.end()) return 0;
  size_t n = 0;
  if (redo_key.empty()) {
    n = it->second.size();
    it->second.clear();
  } else {
    n = it->second.erase(redo_key);
  }
  if (it->second.empty()) b.chunks.erase(it);
  if (b.chunks.empty()) b.empty.store(true);
  return n;
}

// ---------------------------------------------------------------- store

ECPrepStatusStore::ECPrepStatusStore(ResyncMark mark, Clock clock)
    : mark_(std::move(mark)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return static_cast<int64_t>(time(nullptr)); };
}

ECPrepStatusStoreContents* ECPrepStatusStore::Find(uint16_t osd) {
  std::shared_lock lk(osds_lock_);
  auto it = osds_.find(osd);
  return it == osds_.end() ? nullptr : it->second.get();
}

ECPrepStatusStoreContents& ECPrepStatusStore::FindOrCreate(uint16_t osd) {
  if (ECPrepStatusStoreContents* c = Find(osd)) return *c;
  std::unique_lock lk(osds_lock_);
  auto& slot = osds_[osd];
  if (!slot)
    slot = std::make_unique<ECPrepStatusStoreContents>(StringTk::UInt64ToHexStr(static_cast<uint64_t>(clock_())));
  return *slot;
}

std::string ECPrepStatusStore::GenTaskID(uint16_t osd) {
  ECPrepStatusStoreContents& c = FindOrCreate(osd);
  const uint64_t n = c.NextTaskCounter();
  return StringTk::UInt16ToHexStr(osd) + "." + c.task_prefix() + "." + StringTk::UInt64ToHexStr(n);
}

std::string ECPrepStatusStore::GenRedoKey(int64_t off, int64_t cnt, const std::string& task_id) {
  return StringTk::Int64ToStr(off) + "." + StringTk::Int64ToStr(cnt) + "." + task_id;
}

bool ECPrepStatusStore::ValidTaskID(std::string_view task_id) {
  size_t a = task_id.find('.');
  if (a == std::string_view::npos) return false;
  size_t b = task_id.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return IsHexPart(task_id.substr(0, a)) && IsHexPart(task_id.substr(a + 1, b - a - 1)) &&
         IsHexPart(task_id.substr(b + 1));
}

bool ECPrepStatusStore::ValidRedoKey(std::string_view redo_key) {
  size_t a = redo_key.find('.');
  if (a == std::string_view::npos) return false;
  size_t b = redo_key.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return IsDecimalPart(redo_key.substr(0, a)) && IsDecimalPart(redo_key.substr(a + 1, b - a - 1)) &&
         ValidTaskID(redo_key.substr(b + 1));
}

std::string ECPrepStatusStore::TempFileName(const std::string& eid, const std::string& redo_key) {
  return "." + eid + "." + redo_key;
}

bool ECPrepStatusStore::Mark(uint16_t osd) {
  if (!mark_) return false;
  try {
    return mark_(osd);
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::Ec, "Failed to mark osd={} for ec resync err={}", osd, e.what());
    return false;
  }
}

ZarnErr ECPrepStatusStore::AddDBRecord(const ECPrepShare& share, ECRedoStatus status) {
  ZarnErr err = OsdKV::ECAddPreparedData(share.osd, share.eid, share.redo_key, status, share.loff, share.lcnt);
  ECPrepStatusRecord r{status, share.loff, share.lcnt};
  FindOrCreate(share.osd).Insert(share.eid, share.redo_key, r);
  if (err != ZarnErr_OK) {
    // The record is all that tells a later redo about this write: without
    // it on disk the stripe would stay inconsistent unnoticed after a
    // restart, so the osd goes to EC resync.
    ZLOG_ERR(LogTopic::Ec,
             "Failed to save ec prepared record osd={} eid={} redo_key={} status={} err={}; marking it for ec "
             "resync",
             share.osd, share.eid, share.redo_key, static_cast<int64_t>(status), err);
    if (!Mark(share.osd))
      ZLOG_ERR(LogTopic::Ec, "Failed to mark osd={} for ec resync after a lost record eid={} redo_key={}",
               share.osd, share.eid, share.redo_key);
  }
  return err;
}

ZarnErr ECPrepStatusStore::WriteTempFile(int ec_dir_fd, const std::string& chunk_dir_path,
                                         const ECPrepShare& share, const char* data, const std::string& fh) {
  if (StorageTk::ValidateEntryId(share.eid) != ZarnErr_OK || !ValidRedoKey(share.redo_key) ||
      !IsPlainRelativePath(chunk_dir_path) || share.lcnt < 0 || (share.lcnt > 0 && data == nullptr)) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refused temp file osd={} fhid={} dir={} eid={} redo_key={} count={}",
                 share.osd, fh, chunk_dir_path, share.eid, share.redo_key, share.lcnt);
    return ZarnErr_InvalidArgument;
  }
  const std::string name = TempFileName(share.eid, share.redo_key);
  const std::string path = chunk_dir_path + "/" + name;
  ZLOG_INFO(LogTopic::Ec, "Save data to temp file. osd={} fhid={} temp_file={} redo_key={} offset={} count={}",
            share.osd, fh, path, share.redo_key, share.loff, share.lcnt);
  // The directory once, beneath the ec directory; the file then by its one
  // name in it. A file of that name is replaced, never reused: it could be
  // another file's link or keep wider permissions.
  UniqueFd dir(OpenBeneath(ec_dir_fd, chunk_dir_path, O_RDONLY | O_DIRECTORY, 0));
  const char* step = "open dir";
  bool created = false;
  int64_t written = 0;
  auto save = [&]() -> int {
    if (!dir.valid()) return errno;
    step = "replace";
    if (unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    step = "open";
    UniqueFd fd(OpenBeneath(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (!fd.valid()) return errno;
    created = true;
    step = "write";
    // Like every step here, its error number: the code is made once below.
    const LocalFS::Result w = LocalFS::Write(fd.get(), data, static_cast<uint64_t>(share.lcnt), 0);
    written = w.ok() ? share.lcnt : -w.sys_err;
    if (!w.ok()) return w.sys_err;
    step = "fsync";
    if (FaultInject::Fsync(fd.get()) != 0) return errno;
    step = "close";
    if (::close(fd.release()) != 0) return errno;
    // The name must survive a crash as well as the bytes.
    step = "fsync dir";
    if (FaultInject::Fsync(dir.get()) != 0) return errno;
    return 0;
  };
  const int e = save();
  if (e == 0) return ZarnErr_OK;
  ZLOG_ERR(LogTopic::Ec, "Failed to {} temp file. file={} osd={} written={} count={} sys_err={}", step, path,
           share.osd, written, share.lcnt, ErrText(e));
  // A partial file would pass for the share; none is better.
  if (created && unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    ZLOG_WARN(LogTopic::Ec, "Failed to remove temp file. file={} osd={} sys_err={}", path, share.osd, ErrText());
  return SysErrToZarnErr(e);
}

ZarnErr ECPrepStatusStore::KeepReceivedShare(int ec_dir_fd, const std::string& chunk_dir_path,
                                             const ECPrepShare& share, const char* data, const std::string& fh,
                                             bool tier_bypass) {
  if (!tier_bypass && share.lcnt != 0) {
    ZarnErr err = WriteTempFile(ec_dir_fd, chunk_dir_path, share, data, fh);
    if (err != ZarnErr_OK) {
      ZLOG_ERR(LogTopic::Ec,
               "Lost the received share osd={} fhid={} eid={} redo_key={} err={}; marking it for ec "
               "resync",
               share.osd, fh, share.eid, share.redo_key, err);
      if (!Mark(share.osd))
        ZLOG_ERR(LogTopic::Ec, "Failed to mark osd={} for ec resync after a lost share eid={} redo_key={}",
                 share.osd, share.eid, share.redo_key);
      return err;
    }
  }
  return AddDBRecord(share, ECRedoStatus_Prepared);
}

bool ECPrepStatusStore::HasRecords(uint16_t osd, const std::string& eid) {
  ECPrepStatusStoreContents* c = Find(osd);
  return c != nullptr && c->HasRecords(eid);
}

bool ECPrepStatusStore::GetRecords(uint16_t osd, const std::string& eid, ECPrepStatusRecordContents* out) {
  ECPrepStatusStoreContents* c = Find(osd);
  if (c == nullptr) {
    out->clear();
    return false;
  }
  return c->GetRecords(eid, out);
}

ZarnErr ECPrepStatusStore::LoadOsd(uint16_t osd) {
  std::vector<std::pair<std::string, std::string>> pairs;
  ZarnErr err = OsdKV::ECQueryPreparedDataAll(osd, pairs);
  ECPrepStatusStoreContents& c = FindOrCreate(osd);
  if (err != ZarnErr_OK) {
    ZLOG_ERR(LogTopic::Ec, "Failed to load ec prepared records osd={} err={}; marking it for ec resync", osd,
             err);
    if (!Mark(osd)) ZLOG_ERR(LogTopic::Ec, "Failed to mark osd={} for ec resync", osd);
    return err;
  }
  const size_t added = c.InsertUnlocked(pairs);
  if (added > 0) ZLOG_INFO(LogTopic::Ec, "Loaded ec prepared records osd={} count={}", osd, added);
  return ZarnErr_OK;
}

size_t ECPrepStatusStore::SweepTempFiles(uint16_t osd, int ec_dir_fd) {
  ECPrepStatusStoreContents* c = Find(osd);
  if (c == nullptr || ec_dir_fd < 0) return 0;
  const int dir = fcntl(ec_dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) {
    ZLOG_WARN(LogTopic::Ec, "Failed to read ec directory for temp files osd={} sys_err={}", osd, ErrText());
    return 0;
  }
  SweepCount count;
  SweepDir(osd, *c, dir, "", 0, count);
  if (count.removed > 0)
    ZLOG_INFO(LogTopic::Ec, "Swept ec temp files osd={} removed={} kept={}", osd, count.removed, count.kept);
  return count.removed;
}

void ECPrepStatusStore::LoadAll(const std::list<uint16_t>& osds,
                                const std::function<UniqueFd(uint16_t)>& ec_dir) {
  for (uint16_t osd : osds) {
    // Without its records an osd's temp files cannot be told apart: they
    // stay for a later start. An osd without a key-value store loads as
    // having none, which says nothing of its files either.
    OsdKVRegistry* kvs = ProcessRegistry::Get().osd_kv.load();
    if (LoadOsd(osd) != ZarnErr_OK || !ec_dir || kvs == nullptr || !kvs->FindOsdKV(osd)) continue;
    UniqueFd dir = ec_dir(osd);
    if (dir.valid()) (void)SweepTempFiles(osd, dir.get());  // logged
  }
}
