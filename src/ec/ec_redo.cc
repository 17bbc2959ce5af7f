// The in-flight set and the local steps of the redo of prepared
// erasure-coded writes on one osd.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "common/chunk_path.h"
#include "common/err_text.h"
#include "common/fault_inject.h"
#include "common/local_fs.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "ec/ec_io_helper.h"
#include "ec/open_beneath.h"
#include "storage/kv/osd_kv.h"

namespace {

std::shared_mutex g_inflight_lock;
std::set<std::string> g_inflight;

std::string InflightKey(uint16_t osd, const std::string& eid) { return fmt::format("{:X}:{}", osd, eid); }

// The osd's records of the chunk (empty when it keeps none).
ECPrepStatusRecordContents CopyRecords(const ECRedoEnv& env, uint16_t osd, const std::string& eid) {
  ECPrepStatusRecordContents out;
  if (env.prep != nullptr) env.prep->GetRecords(osd, eid, &out);
  return out;
}

// Reads exactly `len` bytes from offset 0; the bytes read, or the negated
// errno of a failed read.
int64_t ReadWhole(int fd, char* buf, int64_t len) {
  int64_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, buf + done, static_cast<size_t>(len - done), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Drops one recorded write: the key-value record first, so that a failure
// there leaves the record and its temp file together for a later redo.
ZarnErr DropOne(const ECRedoEnv& env, uint16_t osd, const std::string& eid, const std::string& chunk_dir_path,
                int dir_fd, const std::string& redo_key) {
  if (ZarnErr err = OsdKV::ECDeletePreparedData(osd, eid, redo_key); err != ZarnErr_OK) {
    ZLOG_WARN(LogTopic::Ec, "Failed to delete prepared record osd={} eid={} redo_key={} err={}", osd, eid,
              redo_key, err);
    return err;
  }
  const std::string name = ECPrepStatusStore::TempFileName(eid, redo_key);
  if (dir_fd >= 0 && unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
    ZLOG_WARN(LogTopic::Ec, "Failed to remove temp file osd={} file={}/{} err={}", osd, chunk_dir_path, name,
              ErrText());
  if (env.prep != nullptr)
    if (ECPrepStatusStoreContents* c = env.prep->Find(osd)) c->Remove(eid, redo_key);
  ZLOG_DBG(LogTopic::General, "Clean prepare data osd={} chunk={} redo_key={} eid={}", osd, chunk_dir_path,
           redo_key, eid);
  return ZarnErr_OK;
}

}  // namespace

bool ECIOHelper::ValidRedoNames(const std::string& eid, const std::string& chunk_dir_path) {
  return !eid.empty() && StorageTk::ValidateEntryId(eid) == ZarnErr_OK && IsPlainRelativePath(chunk_dir_path);
}

bool ECIOHelper::InsertInflight(uint16_t osd, const std::string& eid) {
  std::string key = InflightKey(osd, eid);
  std::unique_lock lk(g_inflight_lock);
  return g_inflight.insert(std::move(key)).second;
}

void ECIOHelper::RemoveInflight(uint16_t osd, const std::string& eid) {
  const std::string key = InflightKey(osd, eid);
  std::unique_lock lk(g_inflight_lock);
  const size_t n = g_inflight.erase(key);
  ZLOG(LogTopic::General, n > 0 ? LogDbg : LogWarn, "Erase inflight local_osd_id={} eid={} count={}", osd, key,
       n);
}

bool ECIOHelper::IsInflight(uint16_t osd, const std::string& eid) {
  const std::string key = InflightKey(osd, eid);
  std::shared_lock lk(g_inflight_lock);
  return g_inflight.count(key) > 0;
}

ZarnErr ECIOHelper::GetLocalRedoStatus(const ECRedoEnv& env, uint16_t osd, const std::string& eid,
                                       const std::string& chunk_dir_path, bool& need_redo,
                                       ECPrepStatusRecordContents& records, SettableFileAttribs& attribs) {
  if (!ValidRedoNames(eid, chunk_dir_path)) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refused redo status query osd_id={} eid={} chunk_dir_path={}", osd, eid,
                 chunk_dir_path);
    return ZarnErr_InvalidArgument;
  }
  records = CopyRecords(env, osd, eid);
  need_redo = !records.empty();
  if (!need_redo) {
    ZLOG_INFO(LogTopic::Ec, "No need redo osd_id={} eid={}", osd, eid);
    return ZarnErr_OK;
  }
  UniqueFd dir = env.ec_dir_fd(osd);
  if (!dir.valid()) {
    ZLOG_ERR(LogTopic::Ec, "Failed to get osd path local_osd_id={}", osd);
    return ZarnErr_UknownNode;
  }
  const std::string path = chunk_dir_path + "/" + eid;
  UniqueFd fd(OpenBeneath(dir.get(), path, O_PATH, 0));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    const int e = errno;
    ZLOG_ERR(LogTopic::Ec, "Failed to stat chunk={} err={}", path, e);
    return SysErrToZarnErr(e);
  }
  attribs.FromStat(st);
  return ZarnErr_OK;
}

ZarnErr ECIOHelper::CleanPrepareData(const ECRedoEnv& env, uint16_t osd, const std::string& eid,
                                     const std::string& chunk_dir_path, std::string redo_key) {
  if (!ValidRedoNames(eid, chunk_dir_path) || (!redo_key.empty() && !ECPrepStatusStore::ValidRedoKey(redo_key))) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn,
                 "Refused to clean prepare data osd={} eid={} chunk_dir_path={} redo_key={}", osd, eid,
                 chunk_dir_path, redo_key);
    return ZarnErr_InvalidArgument;
  }
  UniqueFd ec_dir = env.ec_dir_fd(osd);
  if (!ec_dir.valid()) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Unknown osd={} chunk={}", osd, chunk_dir_path);
    return ZarnErr_UnknownOsd;
  }
  // Only writes on record are touched: a name alone never unlinks a file.
  ECPrepStatusRecordContents records = CopyRecords(env, osd, eid);
  std::vector<std::string> keys;
  if (redo_key.empty()) {
    ZLOG_DBG(LogTopic::General, "Load redo map size={} chunk={} eid={}", records.size(), chunk_dir_path, eid);
    for (const auto& [key, rec] : records) keys.push_back(key);
  } else if (records.count(redo_key) != 0) {
    keys.push_back(std::move(redo_key));
  } else {
    ZLOG_DBG(LogTopic::Ec, "No prepared record to clean osd={} eid={} redo_key={}", osd, eid, redo_key);
  }
  if (keys.empty()) return ZarnErr_OK;
  // A chunk directory that is gone took the temp files with it.
  UniqueFd dir(OpenBeneath(ec_dir.get(), chunk_dir_path, O_RDONLY | O_DIRECTORY, 0));
  ZarnErr result = ZarnErr_OK;
  for (const std::string& key : keys) {
    ZarnErr err = DropOne(env, osd, eid, chunk_dir_path, dir.get(), key);
    if (result == ZarnErr_OK) result = err;
  }
  return result;
}

namespace {

// What the replay of one prepared write did: its data is in the chunk file,
// it was skipped with an error to report, or the redo stops here.
struct Replay {
  enum Kind { kSettled, kSkipped, kEnded } kind = kSettled;
  ZarnErr err = ZarnErr_OK;
};

// Copies one prepared write's temp file into the chunk file `fd`.
Replay ReplayOne(int ec_dir, int fd, uint16_t osd, const std::string& eid, const std::string& chunk_dir_path,
                 const std::string& key, const ECPrepStatusRecord& rec) {
  const std::string chunk_path = chunk_dir_path + "/" + eid;
  const std::string temp_path = chunk_dir_path + "/" + ECPrepStatusStore::TempFileName(eid, key);
  UniqueFd temp(OpenBeneath(ec_dir, temp_path, O_RDONLY, 0));
  if (!temp.valid()) {
    const int e = errno;
    ZLOG_WARN(LogTopic::General, "Failed to open file. osd={} file={} err={}", osd, temp_path, ErrText(e));
    return {Replay::kEnded, SysErrToZarnErr(e)};
  }
  // The length is checked against the file before a buffer of it is
  // taken: a damaged record must not size an allocation.
  struct stat st {};
  if (fstat(temp.get(), &st) != 0) {
    const int e = errno;
    ZLOG_WARN(LogTopic::General, "Failed to read file. osd={} temp_file={} err={}", osd, temp_path, ErrText(e));
    return {Replay::kEnded, SysErrToZarnErr(e)};
  }
  if (rec.length < 0 || rec.offset < 0 || st.st_size < rec.length) {
    ZLOG_WARN(LogTopic::General,
              "The temporary file may be corrupted, skip. osd={} temp_file={}expected_read_bytes={} "
              "actual_read_bytes={}",
              osd, temp_path, rec.length, static_cast<int64_t>(st.st_size));
    return {Replay::kSkipped, ZarnErr_IoError};
  }
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(rec.length)]);
  const int64_t got = ReadWhole(temp.get(), buf.get(), rec.length);
  if (got < 0) {
    ZLOG_WARN(LogTopic::General, "Failed to read file. osd={} temp_file={} err={}", osd, temp_path,
              ErrText(static_cast<int>(-got)));
    return {Replay::kEnded, SysErrToZarnErr(static_cast<int>(-got))};
  }
  if (got != rec.length) {
    ZLOG_WARN(LogTopic::General,
              "The temporary file may be corrupted, skip. osd={} temp_file={}expected_read_bytes={} "
              "actual_read_bytes={}",
              osd, temp_path, rec.length, got);
    return {Replay::kSkipped, ZarnErr_IoError};
  }
  ZLOG_CTX(LogTopic::Ec, "DoWrite {} #{}# offset={} length={} {}", osd, eid, rec.offset, rec.length,
           StringTk::HexDumpBuffer(buf.get(), rec.length));
  if (const LocalFS::Result w = LocalFS::Write(fd, buf.get(), static_cast<uint64_t>(rec.length), rec.offset);
      !w.ok()) {
    ZLOG_WARN(LogTopic::General, "Failed to write file. osd={} chunk_path={} eid={} err={}", osd, chunk_path, eid,
              ErrText(w.sys_err));
    return {Replay::kEnded, w.err};
  }
  if (::close(temp.release()) != 0)
    ZLOG_WARN(LogTopic::General, "Failed to close osd={} temp_file={} err={}", osd, temp_path, ErrText());
  return {};
}

}  // namespace

ZarnErr ECIOHelper::RedoLocalPrepareData(const ECRedoEnv& env, uint16_t osd, const std::string& eid,
                                         const std::string& chunk_dir_path, const ECRedoOpMap& ops,
                                         const SettableFileAttribs& attribs) {
  bool names_ok = ValidRedoNames(eid, chunk_dir_path);
  for (const auto& [key, op] : ops) names_ok = names_ok && ECPrepStatusStore::ValidRedoKey(key);
  if (!names_ok) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refused redo of prepare data osd_id={} eid={} chunk_dir_path={} keys={}",
                 osd, eid, chunk_dir_path, ops.size());
    return ZarnErr_InvalidArgument;
  }
  UniqueFd ec_dir = env.ec_dir_fd(osd);
  if (!ec_dir.valid()) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Unknown osd_id={} eid={}", osd, eid);
    return ZarnErr_UnknownOsd;
  }
  const std::string chunk_path = chunk_dir_path + "/" + eid;
  UniqueFd fd(OpenBeneath(ec_dir.get(), chunk_path, O_WRONLY, 0));
  if (!fd.valid()) {
    const int e = errno;
    ZLOG_WARN(LogTopic::Ec, "Failed to open chunk. osd_id={} chunk_path={} eid={}, err={}", osd, chunk_path, eid,
              ErrText(e));
    return SysErrToZarnErr(e);
  }
  ZLOG_DBG(LogTopic::Ec, "Redo map size={} chunk={}", ops.size(), chunk_path);

  const ECPrepStatusRecordContents records = CopyRecords(env, osd, eid);
  int64_t highest = 0;
  // Writes whose data is in the chunk file: their records go only once the
  // file, with its raised end, is on the disk.
  std::vector<std::string> settled;
  ZarnErr result = ZarnErr_OK;
  auto note = [&result](ZarnErr err) {
    if (result == ZarnErr_OK) result = err;
  };
  ZarnErr ended = ZarnErr_OK;
  for (const auto& [key, op] : ops) {
    ZLOG_DBG(LogTopic::Ec, "osd_id={} eid={} redo_key={} op={}", osd, eid, key, static_cast<int>(op));
    if (op == ECRedoOp_Drop) {
      note(CleanPrepareData(env, osd, eid, chunk_dir_path, key));
      continue;
    }
    if (op != ECRedoOp_Replay) continue;
    highest = std::max(highest, GetEOFPos(key));
    auto it = records.find(key);
    if (it == records.end()) {
      ZLOG_WARN(LogTopic::Ec, "Failed to query osd_id={} redo_key={} eid={}", osd, key, eid);
      continue;
    }
    const ECPrepStatusRecord& rec = it->second;
    if (rec.length == 0 || rec.status != ECRedoStatus_Prepared) {
      settled.push_back(key);
      continue;
    }
    const Replay r = ReplayOne(ec_dir.get(), fd.get(), osd, eid, chunk_dir_path, key, rec);
    if (r.kind == Replay::kEnded) {
      ended = r.err;
      break;
    }
    if (r.kind == Replay::kSkipped) {
      note(r.err);
      continue;
    }
    settled.push_back(key);
  }

  if (ended == ZarnErr_OK) {
    bool durable = false;
    ZarnErr eof = env.range_locks != nullptr ? UpdateEOFPos(*env.range_locks, fd.get(), osd, eid, highest)
                                             : ZarnErr_InternalError;
    if (eof != ZarnErr_OK) {
      ZLOG_WARN(LogTopic::Ec, "Failed to raise eof osd_id={} chunk_path={} eof={} err={}", osd, chunk_path,
                highest, eof);
      note(eof);
    } else if (FaultInject::Fsync(fd.get()) != 0) {
      const int e = errno;
      ZLOG_WARN(LogTopic::Ec, "Failed to sync chunk osd_id={} chunk_path={} err={}", osd, chunk_path, ErrText(e));
      note(SysErrToZarnErr(e));
    } else {
      durable = true;
    }
    // Without the raised end on the disk the records are the only trace of
    // these writes: they stay for the next redo, which replays them again.
    if (durable)
      for (const std::string& key : settled) note(CleanPrepareData(env, osd, eid, chunk_dir_path, key));
    const timespec times[2] = {{static_cast<time_t>(attribs.atime_sec), static_cast<long>(attribs.atime_nsec)},
                               {static_cast<time_t>(attribs.mtime_sec), static_cast<long>(attribs.mtime_nsec)}};
    if (futimens(fd.get(), times) != 0)
      ZLOG_WARN(LogTopic::Ec, "Failed to utimensat chunk={} osd_id={} err={}", chunk_path, osd, ErrText());
  }
  if (::close(fd.release()) != 0)
    ZLOG_WARN(LogTopic::Ec, "Failed to close osd_id={} chunk_path={} eid={} err={}", osd, chunk_path, eid,
              ErrText());
  return ended != ZarnErr_OK ? ended : result;
}
