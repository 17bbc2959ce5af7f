// A RocksDB file system that can act out a crash: it remembers how far each
// file it writes was last synced, and at Crash() stops doing any further
// write, create, rename or delete (each still answers OK or a clear error, so
// the store can be closed), then DropUnsynced() cuts every such file back to
// its synced length, as a power loss would leave it. Reopening over the same
// directory then shows what the store keeps across a crash. Used by tests,
// and by the daemon's osd stores only while the fault layer asks for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

class DropUnsyncedFs : public rocksdb::FileSystemWrapper {
 public:
  explicit DropUnsyncedFs(const std::shared_ptr<rocksdb::FileSystem>& base = rocksdb::FileSystem::Default())
      : rocksdb::FileSystemWrapper(base) {}
  static const char* kClassName() { return "ZarnDropUnsyncedFs"; }
  const char* Name() const override { return kClassName(); }

  // From here on nothing reaches the disk.
  void Crash();
  // Cuts every file written since the fs was made (or last reset) to its
  // synced length; the number of bytes dropped. Call after Crash().
  uint64_t DropUnsynced();
  // Forgets what it tracked and lets writes through again.
  void Reset();
  bool crashed() const;
  // The daemon's one instance, made at the first call.
  static struct DropUnsyncedEnv& Process();

  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r,
                                    rocksdb::IODebugContext* g) override;
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r,
                                       rocksdb::IODebugContext* g) override;
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* g) override;
  rocksdb::IOStatus RenameFile(const std::string& s, const std::string& t, const rocksdb::IOOptions& o,
                               rocksdb::IODebugContext* g) override;
  rocksdb::IOStatus DeleteFile(const std::string& f, const rocksdb::IOOptions& o,
                               rocksdb::IODebugContext* g) override;

  // What a tracked file holds: bytes written and bytes known to be durable.
  struct Track {
    uint64_t written = 0;
    uint64_t synced = 0;
  };
  void Wrote(const std::string& f, uint64_t end, bool truncate);
  void Synced(const std::string& f);

 private:
  rocksdb::IOStatus Wrap(const std::string& f, rocksdb::IOStatus s, std::unique_ptr<rocksdb::FSWritableFile>* r,
                         uint64_t start);

  mutable std::mutex mu_;
  bool crashed_ = false;
  std::map<std::string, Track> files_;
};

// A DropUnsyncedFs over the default file system with an Env that uses it.
struct DropUnsyncedEnv {
  std::shared_ptr<DropUnsyncedFs> fs = std::make_shared<DropUnsyncedFs>();
  std::unique_ptr<rocksdb::Env> env = rocksdb::NewCompositeEnv(fs);
};
