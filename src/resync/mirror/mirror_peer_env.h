// What the handlers of the resync messages on the receiving osd's host
// (chunk data push, listing, start notice, key-value family copy and the
// statistics query) reach beyond the chunk handlers' environment: who may
// send which request, the osd store's epoch and paths, and the mirror
// resync jobs' statistics. The application lends one before its servers
// start and takes it back before it tears the stores down; handler objects
// find it through Current(). Members are read-only once lent; any
// worker thread calls them. A hook left at its default answers "no".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/osd_fd_type.h"
#include "common/process_registry.h"
#include "common/unique_fd.h"
#include "net/message/net_message.h"
#include "net/message/resync_msgs.h"

class NetMessageFactory;

struct MirrorPeerEnv {
  // Whether the request came from the oss node that serves the master osd
  // of `osd`'s group: its mirror group (`ec` false) or its erasure-coded
  // group (`ec` true). A local osd that is itself the master, or in no such
  // group, admits nobody.
  std::function<bool(const NetMessage::RespCtx&, uint16_t osd, bool ec)> from_group_master =
      [](const NetMessage::RespCtx&, uint16_t, bool) { return false; };
  // Whether the request came from an oss node or a mgr.
  std::function<bool(const NetMessage::RespCtx&)> from_oss_or_mgr = [](const NetMessage::RespCtx&) {
    return false;
  };

  // The directory of a local osd; false for any other.
  std::function<bool(uint16_t osd, std::string* path)> osd_path = [](uint16_t, std::string*) { return false; };
  // OsdStore::increaseOsdEpoch (it logs an osd that is not local).
  std::function<bool(uint16_t osd)> increase_epoch = [](uint16_t) { return false; };
  // Closes every client session's open chunk files of that osd and type.
  std::function<void(uint16_t osd, uint32_t session_file_type)> close_session_files = [](uint16_t, uint32_t) {};
  // OsdStore::NewOsdCheckOpen: the osd has not heard yet from its group
  // peer whether it is to be rebuilt in full.
  std::function<bool(uint16_t osd)> new_osd_check_open = [](uint16_t) { return false; };
  // The disk probe of an osd directory (0 or the failing call's errno);
  // tests replace it. Empty: StorageTk::DetectFileSystem.
  std::function<int(const std::string& dir)> detect_fs;

  // The statistics of the osd's mirror resync job; false (record left as
  // it is) when the osd never had one.
  std::function<bool(uint16_t osd, OssResyncJobStats* out)> job_stats = [](uint16_t, OssResyncJobStats*) {
    return false;
  };

  // Per-receive wait of the key-value stream, in milliseconds.
  std::atomic<int> kv_recv_timeout_ms{120000};

  // The one the App lent (ProcessRegistry::mirror_peer); null without one.
  static MirrorPeerEnv* Current() { return ProcessRegistry::Get().mirror_peer.load(std::memory_order_acquire); }
};

namespace resync_path {

// Longest relative chunk path a peer may name: five file-name components
// and their slashes.
inline constexpr size_t kMaxChunkPathLen = 5 * 256;

// A path that names a chunk file of the layout (five levels that re-parse
// and rebuild to the same text, each a valid id).
bool IsChunkFilePath(const std::string& path);
// A directory path of a listing: empty (the tree's root) or at most four
// components, each a valid id.
bool IsListedDirPath(const std::string& path);

// Opens `path` beneath `dir_fd` without following any symbolic link and
// without leaving the tree (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS). With
// O_CREAT and `make_parents`, missing parent directories are made (0755),
// each one beneath the tree too. The descriptor, or -1 with errno set.
int OpenBeneath(int dir_fd, const std::string& path, int flags, mode_t mode, bool make_parents);

}  // namespace resync_path

// Start-up: makes the resync handlers of the receiving osd the classes of
// their opcodes (2083, 2087, 2089, 2093, 2143).
void RegisterMirrorPeerHandlers(NetMessageFactory& factory);
