// The audit log: one line per file-system event, to its own file, filtered
// by a list of event names. It serves the metadata-server role (its lines
// name the node "mds_id"); the storage daemon carries it and never writes
// to it. The Logger holds the state under its own reader/writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/ioctl_tk.h"

enum FileEventType : uint16_t {
  FileEvent_Flush = 0,
  FileEvent_Truncate = 1,
  FileEvent_Setattr = 2,
  FileEvent_CloseWrite = 3,
  FileEvent_Create = 4,
  FileEvent_Mkdir = 5,
  FileEvent_Mknod = 6,
  FileEvent_Symlink = 7,
  FileEvent_Rmdir = 8,
  FileEvent_Unlink = 9,
  FileEvent_Hardlink = 10,
  FileEvent_Rename = 11,
};

// "FLUSH" ... "RENAME"; any other value "Unknown type".
const char* FileEventTypeToStr(FileEventType type);

struct FileEvent {
  uint32_t type : 16;
  uint32_t has_process : 1;  // the process fields below are filled
  uint32_t reserved : 15;
  std::string uid;
  std::string gid;
  std::string comm;
  int32_t pid = 0;
};

struct LogAuditInfo {
  LogAuditInfo() = default;
  ~LogAuditInfo();
  LogAuditInfo(const LogAuditInfo&) = delete;
  LogAuditInfo& operator=(const LogAuditInfo&) = delete;

  // Flushes and closes an open file; back to standard output, no filter.
  void Uninit();
  // Whether an audit file may be made at `path`: its directory must exist
  // and must not lie inside the distributed file system itself (the audit
  // log would then write through the cluster it audits).
  bool CheckLogPath(const std::string& path) const;
  // Opens `path` (standard output when empty) and stores it and `events`
  // under `lock` (exclusive, taken here). A refused path changes nothing and
  // leaves the lock untaken; a path that cannot be opened throws
  // InvalidConfigException.
  void Init(const std::string& new_events, const std::string& new_path,
            std::unique_lock<std::shared_mutex>& lock);

  std::string events;  // names of the events to write; empty: audit off
  std::string path;
  FILE* file = stdout;
  // Printed in every line; stored without the lock.
  std::atomic<uint16_t> node_id{0};
  // How CheckLogPath asks the client module; tests answer in its place.
  IoctlTk::IoctlFn ioctl_fn;
};
