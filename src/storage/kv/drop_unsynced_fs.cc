#include "storage/kv/drop_unsynced_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

rocksdb::IOStatus Gone() { return rocksdb::IOStatus::IOError("simulated crash: the disk is gone"); }

// Counts what reaches the file and what is synced; after the crash it takes
// everything and keeps nothing.
class TrackedFile : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  TrackedFile(std::unique_ptr<rocksdb::FSWritableFile>&& f, DropUnsyncedFs* fs, std::string name, uint64_t pos)
      : rocksdb::FSWritableFileOwnerWrapper(std::move(f)), fs_(fs), name_(std::move(name)), pos_(pos) {}

  rocksdb::IOStatus Append(const rocksdb::Slice& d, const rocksdb::IOOptions& o,
                           rocksdb::IODebugContext* g) override {
    if (fs_->crashed()) return rocksdb::IOStatus::OK();
    auto s = FSWritableFileOwnerWrapper::Append(d, o, g);
    if (s.ok()) Advance(pos_ + d.size(), false);
    return s;
  }
  rocksdb::IOStatus Append(const rocksdb::Slice& d, const rocksdb::IOOptions& o,
                           const rocksdb::DataVerificationInfo& v, rocksdb::IODebugContext* g) override {
    if (fs_->crashed()) return rocksdb::IOStatus::OK();
    auto s = FSWritableFileOwnerWrapper::Append(d, o, v, g);
    if (s.ok()) Advance(pos_ + d.size(), false);
    return s;
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& d, uint64_t off, const rocksdb::IOOptions& o,
                                     rocksdb::IODebugContext* g) override {
    if (fs_->crashed()) return rocksdb::IOStatus::OK();
    auto s = FSWritableFileOwnerWrapper::PositionedAppend(d, off, o, g);
    if (s.ok()) Advance(std::max(pos_, off + d.size()), false);
    return s;
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& d, uint64_t off, const rocksdb::IOOptions& o,
                                     const rocksdb::DataVerificationInfo& v,
                                     rocksdb::IODebugContext* g) override {
    if (fs_->crashed()) return rocksdb::IOStatus::OK();
    auto s = FSWritableFileOwnerWrapper::PositionedAppend(d, off, o, v, g);
    if (s.ok()) Advance(std::max(pos_, off + d.size()), false);
    return s;
  }
  rocksdb::IOStatus Truncate(uint64_t size, const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
    if (fs_->crashed()) return rocksdb::IOStatus::OK();
    auto s = FSWritableFileOwnerWrapper::Truncate(size, o, g);
    if (s.ok()) Advance(size, true);
    return s;
  }
  rocksdb::IOStatus Flush(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
    if (fs_->crashed()) return rocksdb::IOStatus::OK();
    return FSWritableFileOwnerWrapper::Flush(o, g);
  }
  rocksdb::IOStatus Sync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
    if (fs_->crashed()) return rocksdb::IOStatus::OK();
    auto s = FSWritableFileOwnerWrapper::Sync(o, g);
    if (s.ok()) fs_->Synced(name_);
    return s;
  }
  rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
    if (fs_->crashed()) return rocksdb::IOStatus::OK();
    auto s = FSWritableFileOwnerWrapper::Fsync(o, g);
    if (s.ok()) fs_->Synced(name_);
    return s;
  }
  // A range written back is not durable: its metadata may still be lost.
  rocksdb::IOStatus RangeSync(uint64_t off, uint64_t n, const rocksdb::IOOptions& o,
                              rocksdb::IODebugContext* g) override {
    if (fs_->crashed()) return rocksdb::IOStatus::OK();
    return FSWritableFileOwnerWrapper::RangeSync(off, n, o, g);
  }
  rocksdb::IOStatus Close(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
    if (fs_->crashed()) return rocksdb::IOStatus::OK();
    return FSWritableFileOwnerWrapper::Close(o, g);
  }
  // Direct writes would bypass the page cache the crash is modelled on.
  bool use_direct_io() const override { return false; }

 private:
  void Advance(uint64_t end, bool truncate) {
    pos_ = end;
    fs_->Wrote(name_, end, truncate);
  }

  DropUnsyncedFs* fs_;
  std::string name_;
  uint64_t pos_;
};

uint64_t FileSize(const std::string& f) {
  struct stat st {};
  return ::stat(f.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

DropUnsyncedEnv& DropUnsyncedFs::Process() {
  // Never destroyed: RocksDB's background threads may still hold the Env
  // while static objects go away at exit.
  static DropUnsyncedEnv* env = new DropUnsyncedEnv();
  return *env;
}

void DropUnsyncedFs::Crash() {
  std::lock_guard lk(mu_);
  crashed_ = true;
}

bool DropUnsyncedFs::crashed() const {
  std::lock_guard lk(mu_);
  return crashed_;
}

void DropUnsyncedFs::Reset() {
  std::lock_guard lk(mu_);
  crashed_ = false;
  files_.clear();
}

uint64_t DropUnsyncedFs::DropUnsynced() {
  std::lock_guard lk(mu_);
  uint64_t dropped = 0;
  for (const auto& [name, t] : files_) {
    uint64_t size = FileSize(name);
    if (size <= t.synced) continue;
    if (::truncate(name.c_str(), static_cast<off_t>(t.synced)) == 0) dropped += size - t.synced;
  }
  files_.clear();
  return dropped;
}

void DropUnsyncedFs::Wrote(const std::string& f, uint64_t end, bool truncate) {
  std::lock_guard lk(mu_);
  Track& t = files_[f];
  t.written = end;
  if (truncate) t.synced = std::min(t.synced, end);
}

void DropUnsyncedFs::Synced(const std::string& f) {
  std::lock_guard lk(mu_);
  Track& t = files_[f];
  t.synced = t.written;
}

rocksdb::IOStatus DropUnsyncedFs::Wrap(const std::string& f, rocksdb::IOStatus s,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r, uint64_t start) {
  if (!s.ok()) return s;
  {
    std::lock_guard lk(mu_);
    Track& t = files_[f];
    t.written = start;
    t.synced = start;
  }
  *r = std::make_unique<TrackedFile>(std::move(*r), this, f, start);
  return s;
}

rocksdb::IOStatus DropUnsyncedFs::NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                                  std::unique_ptr<rocksdb::FSWritableFile>* r,
                                                  rocksdb::IODebugContext* g) {
  if (crashed()) return Gone();
  rocksdb::FileOptions buffered = o;
  buffered.use_direct_writes = false;
  return Wrap(f, target()->NewWritableFile(f, buffered, r, g), r, 0);
}

rocksdb::IOStatus DropUnsyncedFs::ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                                     std::unique_ptr<rocksdb::FSWritableFile>* r,
                                                     rocksdb::IODebugContext* g) {
  if (crashed()) return Gone();
  // What the file held before it was reopened is taken as durable.
  uint64_t start = FileSize(f);
  rocksdb::FileOptions buffered = o;
  buffered.use_direct_writes = false;
  return Wrap(f, target()->ReopenWritableFile(f, buffered, r, g), r, start);
}

rocksdb::IOStatus DropUnsyncedFs::ReuseWritableFile(const std::string& f, const std::string& old,
                                                    const rocksdb::FileOptions& o,
                                                    std::unique_ptr<rocksdb::FSWritableFile>* r,
                                                    rocksdb::IODebugContext* g) {
  if (crashed()) return Gone();
  rocksdb::FileOptions buffered = o;
  buffered.use_direct_writes = false;
  return Wrap(f, target()->ReuseWritableFile(f, old, buffered, r, g), r, 0);
}

rocksdb::IOStatus DropUnsyncedFs::RenameFile(const std::string& s, const std::string& t,
                                             const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) {
  if (crashed()) return Gone();
  auto st = target()->RenameFile(s, t, o, g);
  if (st.ok()) {
    std::lock_guard lk(mu_);
    auto it = files_.find(s);
    if (it != files_.end()) {
      files_[t] = it->second;
      files_.erase(s);
    } else {
      files_.erase(t);
    }
  }
  return st;
}

rocksdb::IOStatus DropUnsyncedFs::DeleteFile(const std::string& f, const rocksdb::IOOptions& o,
                                             rocksdb::IODebugContext* g) {
  if (crashed()) return Gone();
  auto st = target()->DeleteFile(f, o, g);
  if (st.ok()) {
    std::lock_guard lk(mu_);
    files_.erase(f);
  }
  return st;
}
