#include "storage/kv/local_kv.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/write_batch.h>

#include "common/assert.h"
#include "common/backtrace.h"
#include "common/logger.h"

namespace {

constexpr ZarnErr kStatusMap[15] = {
    ZarnErr_OK,  // ok
    ZarnErr_DontExist,  // NotFound
    ZarnErr_Interrupted,  // Corruption
    ZarnErr_NotSupported,  // NotSupported
    ZarnErr_InvalidArgument,  // InvalidArgument
    ZarnErr_IoError,  // IOError
    ZarnErr_InUse,  // MergeInProgress
    ZarnErr_InvalidArgument,  // Incomplete
    ZarnErr_InUse,  // ShutdownInProgress
    ZarnErr_RpcTimedout,  // TimedOut
    ZarnErr_Interrupted,  // Aborted
    ZarnErr_InUse,  // Busy
    ZarnErr_RpcTimedout,  // Expired
    ZarnErr_TryAgain,  // TryAgain
    ZarnErr_ArgumentTooLarge,  // CompactionTooLarge
};

bool IsEio(const rocksdb::Status& s) { return s.IsCorruption() || s.IsIOError(); }

bool StartsWith(const rocksdb::Slice& key, const std::string& prefix) {
  return key.size() >= prefix.size() && key.starts_with(prefix);
}

bool EndsWith(const rocksdb::Slice& key, const std::string& suffix) {
  return key.size() >= suffix.size() && key.ToStringView().substr(key.size() - suffix.size()) == suffix;
}

void LogUnavailable(const char* fn) { ZLOG_FN(LogTopic::Kv, LogWarn, fn, "DB is not available"); }

// RocksDB resumes by itself after a full disk once it sees free space again,
// on a thread of its own that races with our later writes and with the
// close; one such race ended the process in an assertion inside RocksDB. It
// skips that recovery when the file system cannot tell the free space, so
// this one says it cannot. A failed store then stays stopped (every write
// answers the error) until it is opened again; the osd has been marked dirty
// by then.
class NoSpaceRecoveryOffFs : public rocksdb::FileSystemWrapper {
 public:
  explicit NoSpaceRecoveryOffFs(const std::shared_ptr<rocksdb::FileSystem>& base)
      : rocksdb::FileSystemWrapper(base) {}
  static const char* kClassName() { return "ZarnNoSpaceRecoveryOffFs"; }
  const char* Name() const override { return kClassName(); }
  rocksdb::IOStatus GetFreeSpace(const std::string&, const rocksdb::IOOptions&, uint64_t*,
                                 rocksdb::IODebugContext*) override {
    return rocksdb::IOStatus::NotSupported();
  }
};

}  // namespace

ZarnErr StatusCodeToZarnErr(int code) noexcept {
  if (code < 0 || code > 14) return ZarnErr_InternalError;
  return kStatusMap[code];
}

// Remembers the last Corruption/IOError status of one operation and hands it
// to HandleEio when destroyed. Declared before the lock guard, so it runs
// after `lock_` was released: the hook may then take the osd store's lock
// without any lock-order risk against a close that holds that lock and waits
// for `lock_`.
class LocalKV::EioReport {
 public:
  explicit EioReport(LocalKV* kv) : kv_(kv) {}
  ~EioReport() {
    if (set_) kv_->ReportEio(status_);
  }
  void Note(const rocksdb::Status& s) {
    if (IsEio(s)) {
      status_ = s;
      set_ = true;
    }
  }

 private:
  LocalKV* kv_;
  rocksdb::Status status_;
  bool set_ = false;
};

void LocalKV::ReportEio(const rocksdb::Status& status) noexcept {
  // A failing reaction on one osd's error path must never end the daemon.
  try {
    HandleEio(status);
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::Kv, "Failure while handling db error path={} err={}", path_, e.what());
  } catch (...) {
    ZLOG_ERR(LogTopic::Kv, "Failure while handling db error path={}", path_);
  }
}

LocalKV::~LocalKV() { CloseUnlocked(); }

void LocalKV::CloseUnlocked() {
  for (auto* h : cf_handles_) {
    if (h != nullptr && db_) (void)db_->DestroyColumnFamilyHandle(h);  // closing anyway
  }
  cf_handles_.clear();
  db_.reset();
}

void LocalKV::CloseDB() {
  std::unique_lock lk(lock_);
  CloseUnlocked();
}

bool LocalKV::IsOpen() {
  std::shared_lock lk(lock_);
  return db_ != nullptr;
}

size_t LocalKV::FamilyCount() {
  std::shared_lock lk(lock_);
  return cf_handles_.size();
}

rocksdb::ColumnFamilyHandle* LocalKV::HandleAt(int cf) const {
  if (cf < 0 || static_cast<size_t>(cf) >= cf_handles_.size()) return nullptr;
  return cf_handles_[cf];
}

ZarnErr LocalKV::OpenDB() {
  Assert(!path_.empty(), "");
  Assert(!cf_descs_.empty(), "");
  if (db_) CloseUnlocked();
  rocksdb::DB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DBOptions db_options(options_);
  rocksdb::Env* base = options_.env != nullptr ? options_.env : rocksdb::Env::Default();
  open_env_ = rocksdb::NewCompositeEnv(std::make_shared<NoSpaceRecoveryOffFs>(base->GetFileSystem()));
  db_options.env = open_env_.get();
  // Nor the resume thread for errors RocksDB takes as passing: the same race.
  db_options.max_bgerror_resume_count = 0;
  rocksdb::Status s = rocksdb::DB::Open(db_options, path_, cf_descs_, &handles, &db);
  if (!s.ok()) {
    ZLOG_ERR(LogTopic::Kv, "Failed to open db={} err={}", path_, s.ToString());
    for (auto* h : handles) delete h;
    delete db;
    return StatusToZarnErr(s);
  }
  db_.reset(db);
  cf_handles_ = std::move(handles);
  if (LogEnabled(LogTopic::Kv, LogInfo)) {
    rocksdb::Options eff = db_->GetOptions(cf_handles_.empty() ? db_->DefaultColumnFamily() : cf_handles_[0]);
    ZLOG_INFO(LogTopic::Kv, "Opened db path={} instance={}", path_, fmt::ptr(this));
    ZLOG_INFO(LogTopic::Kv, "max_open_files={}", eff.max_open_files);
    ZLOG_INFO(LogTopic::Kv, "write_buffer_size={}", eff.write_buffer_size);
    ZLOG_INFO(LogTopic::Kv, "max_write_buffer_number={}", eff.max_write_buffer_number);
    ZLOG_INFO(LogTopic::Kv, "soft_pending_compaction_bytes_limit={}", eff.soft_pending_compaction_bytes_limit);
    ZLOG_INFO(LogTopic::Kv, "hard_pending_compaction_bytes_limit={}", eff.hard_pending_compaction_bytes_limit);
    ZLOG_INFO(LogTopic::Kv, "delayed_write_rate={}", eff.delayed_write_rate);
    ZLOG_INFO(LogTopic::Kv, "max_background_jobs={}", eff.max_background_jobs);
    ZLOG_INFO(LogTopic::Kv, "disable_auto_compactions={}", eff.disable_auto_compactions);
  }
  return ZarnErr_OK;
}

ZarnErr LocalKV::OpenDBLocked() {
  std::unique_lock lk(lock_);
  return OpenDB();
}

ZarnErr LocalKV::Rebuild() {
  std::unique_lock lk(lock_);
  try {
    CloseUnlocked();
  } catch (const std::exception& e) {
    ZLOG_WARN(LogTopic::Kv, "Rebuild db exception={}", e.what());
  }
  // A backup of an earlier rebuild would make the move fail and the reopen
  // would find the old records in place: it goes first.
  const std::string backup = path_ + ".backup";
  std::error_code ec;
  std::filesystem::remove_all(backup, ec);
  if (!ec) std::filesystem::rename(path_, backup, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    ZarnErr err = SysErrToZarnErr(ec.value());
    ZLOG_ERR(LogTopic::Kv, "Failed to move db aside path={} err={}", path_, ec.message());
    ZarnErr reopen = OpenDB();
    ZLOG_INFO(LogTopic::Kv, "Rebuilt db err={} reopen={}", err, reopen);
    return err == ZarnErr_OK ? ZarnErr_IoError : err;
  }
  ZarnErr err = OpenDB();
  ZLOG_INFO(LogTopic::Kv, "Rebuilt db err={}", err);
  return err;
}

void LocalKV::HandleEio(const rocksdb::Status& status) {
  ZLOG_WARN(LogTopic::Kv, "Handle mds db err={} path={}", status.ToString(), path_);
}

// Frame of every operation: shared lock, database present, family known.
#define KV_FRAME(fn, cf)                                     \
  EioReport eio(this);                                       \
  std::shared_lock lk(lock_);                                \
  if (!db_) {                                                \
    LogUnavailable(fn);                                      \
    return ZarnErr_InternalError;                            \
  }                                                          \
  rocksdb::ColumnFamilyHandle* h = HandleAt(cf);             \
  if (h == nullptr) {                                        \
    ZLOG_FN(LogTopic::Kv, LogWarn, fn, "Unknown cf={}", cf); \
    return ZarnErr_InvalidArgument;                          \
  }

ZarnErr LocalKV::Put(int cf, std::string key, std::string value) {
  KV_FRAME("Put", cf);
  (void)eio;
  rocksdb::Status s = db_->Put(write_options_, h, key, value);
  ZLOG(LogTopic::General, s.ok() ? LogCtx : LogWarn, "Got err={} key={}", s.ToString(), key);
  return StatusToZarnErr(s);
}

ZarnErr LocalKV::Get(int cf, std::string key, std::string* value) {
  KV_FRAME("Get", cf);
  std::string tmp;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), h, key, value ? value : &tmp);
  if (!s.ok() && !s.IsNotFound())
    ZLOG_WARN(LogTopic::Kv, "Failed to get cf={} key={} err={}", cf, key, s.ToString());
  eio.Note(s);
  return StatusToZarnErr(s);
}

ZarnErr LocalKV::Delete(int cf, std::string key, bool single) {
  KV_FRAME("Delete", cf);
  rocksdb::Status s = single ? db_->SingleDelete(write_options_, h, key) : db_->Delete(write_options_, h, key);
  eio.Note(s);
  ZLOG(LogTopic::General, (s.ok() || s.IsNotFound()) ? LogDbg : LogWarn, "Delete err={} cf={} key={}",
       s.ToString(), cf, key);
  return StatusToZarnErr(s);
}

ZarnErr LocalKV::DeleteRange(int cf, std::string start, std::string end) {
  KV_FRAME("DeleteRange", cf);
  rocksdb::Status s = db_->DeleteRange(write_options_, h, start, end);
  ZLOG(LogTopic::General, s.ok() ? LogDbg : LogWarn, "Delete err={} start={} end={}", s.ToString(), start, end);
  eio.Note(s);
  return StatusToZarnErr(s);
}

ZarnErr LocalKV::DeleteByPrefix(int cf, std::string prefix) {
  KV_FRAME("DeleteByPrefix", cf);
  rocksdb::Status last;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read_options_, h));
  for (it->Seek(prefix); it->Valid() && StartsWith(it->key(), prefix); it->Next()) {
    last = db_->Delete(write_options_, h, it->key());
    ZLOG_FN(LogTopic::General, (last.ok() || last.IsNotFound()) ? LogDbg : LogWarn, "DeleteByPrefix",
            "Delete err={} cf={} key={}", last.ToString(), cf, it->key().ToString());
    if (static_cast<int>(last.code()) > 1) break;
  }
  eio.Note(last);
  return StatusToZarnErr(last);
}

ZarnErr LocalKV::DeleteBySuffix(int cf, std::string suffix) {
  KV_FRAME("DeleteBySuffix", cf);
  rocksdb::Status last;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read_options_, h));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (!EndsWith(it->key(), suffix)) continue;
    last = db_->Delete(write_options_, h, it->key());
    ZLOG_FN(LogTopic::General, (last.ok() || last.IsNotFound()) ? LogDbg : LogWarn, "DeleteBySuffix",
            "Delete err={} cf={} key={}", last.ToString(), cf, it->key().ToString());
    if (static_cast<int>(last.code()) > 1) break;
  }
  eio.Note(last);
  return StatusToZarnErr(last);
}

ZarnErr LocalKV::DeleteAll(int cf) {
  KV_FRAME("DeleteAll", cf);
  // A fixed end key such as 0xFF would leave every key that begins with that
  // byte: the end is the last key itself with a NUL appended, the smallest
  // key after it.
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read_options_, h));
  it->SeekToLast();
  rocksdb::Status s = it->status();
  if (s.ok() && it->Valid()) {
    std::string end = it->key().ToString();
    end.push_back('\0');
    it.reset();
    s = db_->DeleteRange(write_options_, h, std::string(), end);
  }
  ZLOG(LogTopic::General, s.ok() ? LogDbg : LogWarn, "Delete all err={} cf={}", s.ToString(), cf);
  eio.Note(s);
  return StatusToZarnErr(s);
}

ZarnErr LocalKV::Flush(int cf) {
  KV_FRAME("Flush", cf);
  rocksdb::FlushOptions fo;
  fo.wait = true;
  fo.allow_write_stall = false;
  rocksdb::Status s = db_->Flush(fo, h);
  ZLOG(LogTopic::General, s.ok() ? LogDbg : LogWarn, "Flush err={} cf={}", s.ToString(), cf);
  eio.Note(s);
  return StatusToZarnErr(s);
}

ZarnErr LocalKV::FlushAll() {
  EioReport eio(this);
  std::shared_lock lk(lock_);
  if (!db_) {
    LogUnavailable("FlushAll");
    return ZarnErr_InternalError;
  }
  rocksdb::FlushOptions fo;
  fo.wait = true;
  fo.allow_write_stall = false;
  rocksdb::Status s = db_->Flush(fo, cf_handles_);
  ZLOG(LogTopic::General, s.ok() ? LogDbg : LogWarn, "Got err={} cf=AllCf", s.ToString());
  eio.Note(s);
  return StatusToZarnErr(s);
}

ZarnErr LocalKV::CompactAll() {
  ZLOG_INFO(LogTopic::Kv, "Compacting all cf");
  ZarnErr first = ZarnErr_OK;
  size_t n = 0;
  {
    // A closed store has no families to walk: that is a failure, not a
    // compaction of nothing.
    std::shared_lock lk(lock_);
    if (!db_) {
      LogUnavailable("CompactAll");
      return ZarnErr_InternalError;
    }
    n = cf_handles_.size();
  }
  for (size_t i = 0; i < n; ++i) {
    EioReport eio(this);
    std::shared_lock lk(lock_);
    const std::string begin;
    const std::string end("\xff", 1);
    ZarnErr err = ZarnErr_OK;
    rocksdb::ColumnFamilyHandle* h = db_ ? HandleAt(static_cast<int>(i)) : nullptr;
    if (!db_) {
      LogUnavailable("CompactRange");
      err = ZarnErr_InternalError;
    } else if (h == nullptr) {
      err = ZarnErr_InvalidArgument;  // fewer families after a failed reopen
    } else {
      rocksdb::CompactRangeOptions co;
      co.exclusive_manual_compaction = false;
      rocksdb::Slice b(begin);
      // A key of 0xFF and longer would sort after the one-byte end key: the
      // upper bound is left open so that every key of the family is covered.
      rocksdb::Status s = db_->CompactRange(co, h, &b, nullptr);
      if (!s.ok()) {
        ZLOG_FN(LogTopic::Kv, LogWarn, "CompactRange", "Failed to compact err={} cf={} begin={} end={}",
                s.ToString(), i, begin, end);
        eio.Note(s);
      }
      err = StatusToZarnErr(s);
    }
    if (first == ZarnErr_OK) first = err;
  }
  ZLOG_INFO(LogTopic::Kv, "Compacted all cf");
  return first;
}

std::vector<ZarnErr> LocalKV::MultiGet(const std::vector<int>& cfs, const std::vector<std::string>& keys,
                                       std::vector<std::string>& values) {
  EioReport eio(this);
  std::shared_lock lk(lock_);
  if (!db_) {
    LogUnavailable("MultiGet");
    return {ZarnErr_InternalError};
  }
  if (cfs.size() != keys.size()) return {ZarnErr_InvalidArgument};
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  std::vector<rocksdb::Slice> slices;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto* h = HandleAt(cfs[i]);
    if (h == nullptr) return {ZarnErr_InvalidArgument};
    handles.push_back(h);
    slices.emplace_back(keys[i]);
  }
  std::vector<rocksdb::Status> st = db_->MultiGet(rocksdb::ReadOptions(), handles, slices, &values);
  std::vector<ZarnErr> out;
  out.reserve(st.size());
  for (auto& s : st) {
    out.push_back(StatusToZarnErr(s));
    eio.Note(s);
  }
  return out;
}

ZarnErr LocalKV::WriteBatch(const std::vector<BatchItem>& items, bool sync) {
  if (items.empty()) return ZarnErr_OK;
  EioReport eio(this);
  std::shared_lock lk(lock_);
  if (!db_) {
    LogUnavailable("WriteBatch");
    return ZarnErr_InternalError;
  }
  rocksdb::WriteBatch batch;
  for (const auto& item : items) {
    auto* h = HandleAt(item.cf);
    if (h == nullptr) {
      // A batch is all or nothing: one bad family refuses the whole batch.
      ZLOG_ERR(LogTopic::Kv, "Unknown cf={} in batch key = {}", item.cf, item.key);
      return ZarnErr_InvalidArgument;
    }
    // In memory, without a size cap: these fail only for a key or value
    // past 4 GiB, which no packet or record carries.
    switch (item.type) {
      case kDelete: (void)batch.Delete(h, item.key); break;
      case kPut: (void)batch.Put(h, item.key, item.value); break;
      case kDeleteRange: (void)batch.DeleteRange(h, item.key, item.value); break;
      case kMerge: (void)batch.Merge(h, item.key, item.value); break;
      case kInvalid: ZLOG_ERR(LogTopic::Kv, "Not support op type key = {}", item.key); break;
      default: break;
    }
  }
  rocksdb::WriteOptions wo;
  if (sync) {
    wo.sync = true;
  } else {
    wo = write_options_;
  }
  rocksdb::Status s = db_->Write(wo, &batch);
  if (!s.ok()) {
    DumpStack();
    ZLOG_ERR(LogTopic::Kv, "Failed to writebatch err={}", s.ToString());
    eio.Note(s);
  }
  return StatusToZarnErr(s);
}

ZarnErr LocalKV::WriteBatch(const std::vector<Triple>& items) {
  std::vector<BatchItem> batch;
  batch.reserve(items.size());
  for (const auto& [cf, key, value] : items) batch.push_back(BatchItem{cf, key, value, kPut});
  return WriteBatch(batch, false);
}

ZarnErr LocalKV::GetBatch(int cf, uint64_t limit, std::string& start, bool& more, std::vector<KVPair>& out,
                          const std::string& seek_end) {
  KV_FRAME("GetBatch", cf);
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), h));
  uint64_t count = 0;
  auto beyond = [&](const rocksdb::Slice& k) {
    return !seek_end.empty() && k.compare(rocksdb::Slice(seek_end)) > 0;
  };
  for (it->Seek(start); it->Valid() && count != limit; it->Next()) {
    if (beyond(it->key())) break;
    out.emplace_back(it->key().ToString(), it->value().ToString());
    ++count;
  }
  rocksdb::Status s = it->status();
  if (it->Valid()) {
    if (!beyond(it->key())) {
      start = it->key().ToString();
      more = true;
    } else {
      ZLOG_DBG(LogTopic::Kv, "Accessed out of seek_end={} key={}", seek_end, it->key().ToString());
      more = false;
    }
  } else if (s.ok()) {
    more = false;
  } else {
    ZLOG_WARN(LogTopic::Kv, "Failed to iterate err={}", s.ToString());
  }
  eio.Note(s);
  return StatusToZarnErr(s);
}

ZarnErr LocalKV::GetBatchByPrefix(int cf, uint64_t limit, const std::string& prefix, std::string& start,
                                  bool& more, std::vector<KVPair>& out) {
  KV_FRAME("GetBatchByPrefix", cf);
  if (start.empty()) start = prefix;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), h));
  uint64_t count = 0;
  for (it->Seek(start); it->Valid() && StartsWith(it->key(), prefix) && count < limit; it->Next()) {
    out.emplace_back(it->key().ToString(), it->value().ToString());
    ++count;
  }
  rocksdb::Status s = it->status();
  if (it->Valid() && StartsWith(it->key(), prefix)) {
    more = true;
    start = it->key().ToString();
  } else if (s.ok()) {
    more = false;
  } else {
    ZLOG_WARN(LogTopic::Kv, "Failed to iterate err={}", s.ToString());
    more = true;
  }
  eio.Note(s);
  return StatusToZarnErr(s);
}
