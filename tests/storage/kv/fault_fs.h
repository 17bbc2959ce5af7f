// RocksDB file system for tests that fails reads or writes on demand, so the
// store's error paths run against a real database. Shared by the kv and osd
// tests.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

class FaultFs : public rocksdb::FileSystemWrapper {
 public:
  explicit FaultFs(const std::shared_ptr<rocksdb::FileSystem>& base) : rocksdb::FileSystemWrapper(base) {}
  static const char* kClassName() { return "ZarnTestFaultFs"; }
  const char* Name() const override { return kClassName(); }

  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_reads{false};

  static rocksdb::IOStatus Injected() { return rocksdb::IOStatus::IOError("injected fault"); }

  class Writable : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    Writable(std::unique_ptr<rocksdb::FSWritableFile>&& f, FaultFs* fs)
        : rocksdb::FSWritableFileOwnerWrapper(std::move(f)), fs_(fs) {}
    rocksdb::IOStatus Append(const rocksdb::Slice& d, const rocksdb::IOOptions& o,
                             rocksdb::IODebugContext* g) override {
      if (fs_->fail_writes) return Injected();
      return FSWritableFileOwnerWrapper::Append(d, o, g);
    }
    rocksdb::IOStatus Append(const rocksdb::Slice& d, const rocksdb::IOOptions& o,
                             const rocksdb::DataVerificationInfo& v, rocksdb::IODebugContext* g) override {
      if (fs_->fail_writes) return Injected();
      return FSWritableFileOwnerWrapper::Append(d, o, v, g);
    }
    rocksdb::IOStatus Flush(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
      if (fs_->fail_writes) return Injected();
      return FSWritableFileOwnerWrapper::Flush(o, g);
    }
    rocksdb::IOStatus Sync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
      if (fs_->fail_writes) return Injected();
      return FSWritableFileOwnerWrapper::Sync(o, g);
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
      if (fs_->fail_writes) return Injected();
      return FSWritableFileOwnerWrapper::Fsync(o, g);
    }

   private:
    FaultFs* fs_;
  };

  class RandomAccess : public rocksdb::FSRandomAccessFileOwnerWrapper {
   public:
    RandomAccess(std::unique_ptr<rocksdb::FSRandomAccessFile>&& f, FaultFs* fs)
        : rocksdb::FSRandomAccessFileOwnerWrapper(std::move(f)), fs_(fs) {}
    rocksdb::IOStatus Read(uint64_t off, size_t n, const rocksdb::IOOptions& o, rocksdb::Slice* r, char* scratch,
                           rocksdb::IODebugContext* g) const override {
      if (fs_->fail_reads) return Injected();
      return FSRandomAccessFileOwnerWrapper::Read(off, n, o, r, scratch, g);
    }
    rocksdb::IOStatus MultiRead(rocksdb::FSReadRequest* reqs, size_t num, const rocksdb::IOOptions& o,
                                rocksdb::IODebugContext* g) override {
      if (fs_->fail_reads) return Injected();
      return FSRandomAccessFileOwnerWrapper::MultiRead(reqs, num, o, g);
    }

   private:
    FaultFs* fs_;
  };

  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r,
                                    rocksdb::IODebugContext* g) override {
    if (fail_writes) return Injected();
    auto s = target()->NewWritableFile(f, o, r, g);
    if (s.ok()) *r = std::make_unique<Writable>(std::move(*r), this);
    return s;
  }
  rocksdb::IOStatus NewRandomAccessFile(const std::string& f, const rocksdb::FileOptions& o,
                                        std::unique_ptr<rocksdb::FSRandomAccessFile>* r,
                                        rocksdb::IODebugContext* g) override {
    if (fail_reads) return Injected();
    auto s = target()->NewRandomAccessFile(f, o, r, g);
    if (s.ok()) *r = std::make_unique<RandomAccess>(std::move(*r), this);
    return s;
  }
};

// A FaultFs over the default file system with an Env that uses it.
struct FaultEnv {
  std::shared_ptr<FaultFs> fs = std::make_shared<FaultFs>(rocksdb::FileSystem::Default());
  std::unique_ptr<rocksdb::Env> env = rocksdb::NewCompositeEnv(fs);
};
