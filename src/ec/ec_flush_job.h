// What ECIOHelper::FlushToFile needs of one erasure-coded write to put the
// local osd's share into its chunk file: the write's ranges, the bytes, the
// osd directory the chunk file lives in, and the data-path settings read at
// the start of the request. Filled by the write handler on its worker thread
// and only read by the flush; plain values, the pointed-to data is the
// handler's.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

class ChunkRangeLockStore;

struct ECFlushSettings {
  static constexpr int kEnospcWaitMs = 2000;
  // Start write-back once this many bytes were written in sequence (0: off).
  int64_t file_write_sync_size = 0;
  // fsync the chunk file after each share.
  bool enable_file_write_sync = false;
  // The write carries the sync flag (and the write cache does not drop it):
  // the share is on stable storage before it is reported written, whatever
  // flags the session's descriptor was opened with.
  bool sync_asked = false;
  // Wait between the no-space retries of the share's write.
  int enospc_wait_ms = kEnospcWaitMs;
};

struct ECFlushJob {
  uint16_t osd = 0;  // the local osd
  std::string eid;  // the chunk's entry id
  std::string fh;  // the file handle, for log lines
  int64_t off = 0;  // the write's chunk range
  int64_t cnt = 0;
  int64_t loff = 0;  // this osd's share in its chunk file
  int64_t lcnt = 0;
  // The share's bytes and how many are there; `lcnt` may not exceed it.
  const char* buf = nullptr;
  int64_t buf_len = 0;
  // When set, the regions to write in order instead of `buf`; their lengths
  // must add up to `lcnt`.
  const std::vector<iovec>* zcopy_iovs = nullptr;
  // Feature bit 0x2: the write changes no chunk data, only the end of file.
  bool tier_bypass = false;
  // The share's all-zero 4096-byte runs are left as holes; the file is
  // first sized to the share's end, so trailing runs still count.
  bool sparse = false;
  // The osd's ec directory and the chunk file's path below it.
  int osd_dir_fd = -1;
  std::string chunk_path;
  // The end-of-file raise locks the chunk's end-of-file range here.
  ChunkRangeLockStore* range_locks = nullptr;
  ECFlushSettings settings;
};
