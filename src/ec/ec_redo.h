// What the redo of interrupted erasure-coded writes carries and needs: the
// chunk file attributes the master hands to its members, the per-write
// decision, and the parts of the daemon the local redo steps reach. Plain
// values; the env is filled once by its owner (the App, a handler, a test)
// and only read afterwards, from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/unique_fd.h"

class ChunkRangeLockStore;
class ECPrepStatusStore;

// A chunk file's mode, owner and times; on the wire 44 bytes in this order
// with no padding.
struct SettableFileAttribs {
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t atime_sec = 0;
  int64_t atime_nsec = 0;

  static constexpr uint32_t kWireBytes = 44;

  void FromStat(const struct stat& st) {
    mode = st.st_mode;
    uid = st.st_uid;
    gid = st.st_gid;
    mtime_sec = st.st_mtim.tv_sec;
    mtime_nsec = st.st_mtim.tv_nsec;
    atime_sec = st.st_atim.tv_sec;
    atime_nsec = st.st_atim.tv_nsec;
  }
  bool operator==(const SettableFileAttribs&) const = default;

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->mode % obj->uid % obj->gid % obj->mtime_sec % obj->mtime_nsec % obj->atime_sec % obj->atime_nsec;
  }
};

// The master's decision for one prepared write; any other byte is ignored.
enum ECRedoOp : uint8_t {
  ECRedoOp_Drop = 0,
  ECRedoOp_Replay = 1,
};

// Redo key -> decision byte, in key order.
using ECRedoOpMap = std::map<std::string, uint8_t>;

struct ECRedoEnv {
  // The prepared writes; null: none are kept (nothing to redo or clean).
  ECPrepStatusStore* prep = nullptr;
  // The end-of-file raise locks the chunk's end-of-file range here.
  ChunkRangeLockStore* range_locks = nullptr;
  // A descriptor of the local osd's ec directory that the caller owns;
  // invalid for an osd that is not local or has no such directory.
  std::function<UniqueFd(uint16_t osd)> ec_dir_fd = [](uint16_t) { return UniqueFd(); };
};
