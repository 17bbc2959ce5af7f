#include "resync/ec/ec_resyncer_file_sync_slave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/err_text.h"
#include "common/local_fs.h"
#include "common/logger.h"
#include "common/unique_fd.h"
#include "ec/ec_io_helper.h"
#include "ec/reed_solomon.h"
#include "net/message/catalogue/ec_resync_msgs.h"
#include "net/message/resync_msgs.h"
#include "nodes/node.h"
#include "resync/mirror/mirror_resync_limiters.h"
#include "tiering/local_chunk.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;
constexpr int64_t kZeroPage = 4096;

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

template <class T>
bool ParseDecimal(const std::map<std::string, std::string>& m, const char* key, T* out) {
  auto it = m.find(key);
  if (it == m.end()) return false;
  T v{};
  const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  if (ec != std::errc() || end != it->second.data() + it->second.size()) return false;
  *out = v;
  return true;
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

ECResyncerFileSyncSlave::ECResyncerFileSyncSlave(uint16_t local_osd, uint16_t peer_osd,
                                                 ManyWriteManyReadQueue<ForSyncFile>* file_queue, uint8_t index,
                                                 const ECResyncEnv* env, MirrorResyncLimiters* limiters,
                                                 std::function<void()> abort_job)
    : MirrorResyncSlave("filesync" + std::to_string(local_osd) + "-" + std::to_string(peer_osd) + "-" +
                        std::to_string(index)),
      local_osd_(local_osd),
      peer_osd_(peer_osd),
      file_queue_(file_queue),
      env_(env),
      limiters_(limiters),
      abort_job_(std::move(abort_job)) {}

ECResyncerFileSyncSlave::ZeroScan ECResyncerFileSyncSlave::ScanZeros(const char* data, int64_t len,
                                                                     int64_t offset) {
  if (len <= 0) return ZeroScan::kDense;
  static const char kZeros[kZeroPage] = {};
  bool seen_data = false;
  for (int64_t at = 0; at < len; at += kZeroPage) {
    const int64_t n = std::min(kZeroPage, len - at);
    const bool zero = std::memcmp(data + at, kZeros, static_cast<size_t>(n)) == 0;
    if (zero && seen_data) return ZeroScan::kSparse;
    if (!zero) seen_data = true;
  }
  if (seen_data) return ZeroScan::kDense;
  return len == kPieceSize && offset > 0 ? ZeroScan::kSkip : ZeroScan::kSparse;
}

bool ECResyncerFileSyncSlave::Pause(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (getSelfTerminateNotIdle()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
  }
  return !getSelfTerminateNotIdle();
}

void ECResyncerFileSyncSlave::Work() {
  files_synced = 0;
  files_failed = 0;
  while (true) {
    if (getSelfTerminateNotIdle()) return;
    if (IsTerminating() && file_queue_->Size() == 0) return;
    std::optional<ForSyncFile> item = file_queue_->Take(this);
    if (!item || item->local_osd == 0) continue;
    HandleOne(*item);
  }
}

void ECResyncerFileSyncSlave::Fail(const std::string& rel_path) {
  files_failed++;
  ZLOG_WARN(kTopic, "Abort at sync chunk={} local_osd={} peer_osd={}", rel_path, local_osd_, peer_osd_);
  if (abort_job_) abort_job_();
}

void ECResyncerFileSyncSlave::HandleOne(const ForSyncFile& item) {
  local_osd_ = item.local_osd;
  peer_osd_ = item.peer_osd;
  const std::string chunk = Basename(item.rel_path);
  for (int call = 1;; ++call) {
    const ZarnErr r = DoResync(item.rel_path);
    if (r == ZarnErr_OK) {
      files_synced++;
      return;
    }
    if (r == ZarnErr_Interrupted) return;
    if (r != ZarnErr_TryAgain) return Fail(item.rel_path);
    const int queued = env_->redo_async ? env_->redo_async(local_osd_, chunk, Dirname(item.rel_path)) : 1;
    if (queued == 1) return Fail(item.rel_path);
    if (call >= kMaxRedoCalls) return;  // left for the next run
    if (!Pause(env_->redo_retry_ms)) return;
    ZLOG_DBG(kTopic, "Chunk need redo retry later local_osd={} chunk={}", local_osd_, chunk);
  }
}

bool ECResyncerFileSyncSlave::PeerUp() {
  OsdPeerState st;
  return env_->cluster_state && env_->cluster_state(peer_osd_, &st) && st.reach != OsdReachState_Down;
}

ZarnErr ECResyncerFileSyncSlave::DoResync(const std::string& rel_path) {
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(peer_osd_, &node_id) : nullptr;
  if (!node) {
    ZLOG_WARN(kTopic, "Cant find peer={} chunk={}", node_id, rel_path);
    return ZarnErr_UknownNode;
  }
  const auto started = std::chrono::steady_clock::now();
  auto finish = [&](ZarnErr r) {
    ZLOG_DBG(kTopic, "Synced chunk={} err={}", rel_path, r);
    const int64_t used = ElapsedMs(started);
    if (used > 60000) ZLOG_INFO(kTopic, "Synced chunk={} err={} used={}ms", rel_path, r, used);
    return r;
  };
  const std::string chunk = Basename(rel_path);
  if (env_->redo_pending && env_->redo_pending(local_osd_, chunk)) {
    ZLOG_INFO(kTopic, "Chunk={} need redo local_osd={}", chunk, local_osd_);
    return finish(ZarnErr_TryAgain);
  }
  std::shared_ptr<tiering::LocalChunk> cached =
      env_->local_chunk ? env_->local_chunk(local_osd_, chunk) : nullptr;
  const bool tiered = cached && cached->InitMeta(nullptr, 0, 0, -1) == 0;
  ZLOG_DBG(kTopic, "Start to sync chunk={} local={} peer={} s3={}", rel_path, local_osd_, peer_osd_, tiered);
  std::string osd_path;
  if (!env_->osd_path || !env_->osd_path(local_osd_, &osd_path)) {
    ZLOG_WARN(LogTopic::Ec, "Failed to get osd path chunk={} local_osd={}", rel_path, local_osd_);
    return finish(ZarnErr_UknownNode);
  }
  bool done = false;
  if (env_->lock_chunk) env_->lock_chunk(local_osd_, chunk);
  ZarnErr r = CheckAndGetOsdsChunkInfo(rel_path, done, tiered);
  if (env_->unlock_chunk) env_->unlock_chunk(local_osd_, chunk);
  if (r == ZarnErr_DontExist) {
    if (RemoveECChunkUnlocked(node, rel_path)) return finish(ZarnErr_OK);
    ZLOG_WARN(kTopic, "Stop resync chunk={} local={} peer={}", rel_path, local_osd_, peer_osd_);
    return finish(ZarnErr_InternalError);
  }
  if (r != ZarnErr_OK) return finish(r);
  if (done) return finish(ZarnErr_OK);
  return finish(PieceLoop(node, rel_path, chunk, tiered ? cached : nullptr));
}

ZarnErr ECResyncerFileSyncSlave::CheckAndGetOsdsChunkInfo(const std::string& rel_path, bool& done, bool tiered) {
  done = false;
  // Nothing of the previous chunk may survive into this one.
  layout_ = Layout{};
  std::string osd_path;
  if (!env_->osd_path || !env_->osd_path(local_osd_, &osd_path)) {
    ZLOG_ERR(LogTopic::Ec, "Failed to get path local_osd={}", local_osd_);
    return ZarnErr_UknownNode;
  }
  const std::string full = osd_path + "/ec/" + rel_path;
  int64_t eof = -1;
  int64_t block_size = 0;
  uint32_t start_index = 0xFFFFFFFFu;
  const LocalFS::EcInfoResult loaded = LocalFS::LoadChunkEcInfo(full, eof, block_size, start_index);
  if (loaded.err == ZarnErr_DontExist) return ZarnErr_DontExist;
  if (loaded.err == ZarnErr_NoDataAvailable) {
    const ZarnErr r = ResyncXAttrWithOtherOsd(rel_path, eof, block_size, start_index);
    if (r == ZarnErr_NoDataAvailable && tiered) {
      // The chunk's data is in S3 and its record on this osd: the peer's
      // copy is not cut to nothing.
      done = true;
      return ZarnErr_OK;
    }
    if (r == ZarnErr_NoDataAvailable) {
      if (!SetPeerOsdEofByZero(rel_path)) {
        ZLOG_WARN(kTopic, "Failed to set peer osd eof by zero local_osd={} peer_osd={} path={}", local_osd_,
                  peer_osd_, rel_path);
        return ZarnErr_InternalError;
      }
      const int64_t zero = 0;
      if (::setxattr(full.c_str(), ec_xattr::kEof, &zero, sizeof(zero), 0) != 0) {
        ZLOG_WARN(kTopic, "Failed to set zero eof for master osd local_osd={} chunk={}", local_osd_, rel_path);
        return ZarnErr_InternalError;
      }
      ZLOG_WARN(kTopic, "Marking it as recovery success skip the reamining processing local_osd={} path={}",
                local_osd_, rel_path);
      done = true;
      return ZarnErr_OK;
    }
    if (r != ZarnErr_OK) {
      ZLOG_WARN(kTopic, "Failed to get ec xattr  chunk={}  xattr_name={} err={}", full, ec_xattr::kEof, r);
      return r;
    }
  } else if (!loaded.ok()) {
    // The layout is unknown: rebuilding with guessed values would push
    // wrong data. Only EIO keeps its own code (ENODEV, which SysErrToZarnErr
    // also calls an I/O error, does not).
    ZLOG_WARN(kTopic, "Failed to get ec xattr  chunk={}  xattr_name={} err={}", full, loaded.attr,
              ErrText(loaded.sys_err));
    return loaded.sys_err == EIO ? ZarnErr_IoError : ZarnErr_InternalError;
  }
  if (block_size <= 0) {
    ZLOG_WARN(LogTopic::Ec, "Invalid ec block size chunk={} ec_block_size={}", full, block_size);
    return ZarnErr_InternalError;
  }
  ECGroup group;
  if (!env_->group_of || !env_->group_of(local_osd_, &group) || group.osds.empty()) {
    ZLOG_WARN(LogTopic::Ec, "Failed to get ec group chunk={} local_osd={}", full, local_osd_);
    return ZarnErr_UknownNode;
  }
  const uint32_t n = group.k + group.m;
  if (group.k == 0 || group.osds.size() != n) {
    ZLOG_WARN(LogTopic::Ec, "Failed to get ec group chunk={} local_osd={}", full, local_osd_);
    return ZarnErr_UknownNode;
  }
  if (start_index >= n) ZLOG_INFO(LogTopic::General, "Unexpected condition {}", full);
  const uint32_t r = start_index % n;
  layout_.k = group.k;
  layout_.m = group.m;
  layout_.start_index = start_index;
  layout_.block_size = block_size;
  layout_.eof = eof;
  layout_.ec_osds.resize(n);
  for (uint32_t i = 0; i < n; ++i) layout_.ec_osds[i] = group.osds[(i + r) % n];
  for (uint32_t i = 0; i < n; ++i) {
    if (layout_.ec_osds[i] == peer_osd_) layout_.peer_index = static_cast<int32_t>(i);
    if (layout_.ec_osds[i] == local_osd_) layout_.local_index = static_cast<int32_t>(i);
  }
  std::string list;
  for (uint16_t o : layout_.ec_osds) list += (list.empty() ? "" : ",") + std::to_string(o);
  ZLOG_DBG(LogTopic::Ec, "Chunk={} start_index={} ec_osds=[{}] ec_peer_osd_index={}", rel_path, start_index, list,
           layout_.peer_index);
  // Both ends of the rebuild must be in the stripe: the peer's column is
  // decoded, the local one read.
  if (layout_.peer_index < 0 || layout_.local_index < 0) {
    ZLOG_WARN(LogTopic::Ec, "Osd outside the stripe chunk={} local_osd={} peer_osd={} ec_osds=[{}]", rel_path,
              local_osd_, peer_osd_, list);
    return ZarnErr_InternalError;
  }
  return ZarnErr_OK;
}

ZarnErr ECResyncerFileSyncSlave::ResyncXAttrWithOtherOsd(const std::string& rel_path, int64_t& eof,
                                                         int64_t& block_size, uint32_t& start_index) {
  ECGroup group;
  if (!env_->group_of || !env_->group_of(local_osd_, &group) || group.osds.empty()) {
    ZLOG_WARN(kTopic, "No other osd in the group local_osd_id={}", local_osd_);
    return ZarnErr_InternalError;
  }
  int64_t e = -1;
  int64_t b = -1;
  uint32_t s = 0xFFFFFFFFu;
  bool skipped = false;
  for (uint16_t o : group.osds) {
    if (o == local_osd_ || o == peer_osd_) continue;
    OsdPeerState st;
    if (!env_->cluster_state || !env_->cluster_state(o, &st) || st.reach != 0 || st.consistency != 0) {
      ZLOG_WARN(kTopic, "Osd status isnot normal osd={} status={}/{}", o, st.reach, st.consistency);
      skipped = true;
      continue;
    }
    uint32_t node_id = 0;
    std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(o, &node_id) : nullptr;
    if (!node) {
      ZLOG_WARN(kTopic, "Cannot find peer node osd={}", o);
      skipped = true;
      continue;
    }
    std::map<std::string, std::string> attrs;
    const PeerCall c = env_->get_xattrs ? env_->get_xattrs(node, o, rel_path, &attrs) : PeerCall{};
    if (c.err != ZarnErr_OK) {
      ZLOG_WARN(kTopic, "Failed to get xattr local_osd_id={} peer_osd={} rpath={} err={}", local_osd_, o,
                rel_path, c.err);
      skipped = true;
      continue;
    }
    if (c.result != 0) {
      ZLOG_WARN(kTopic, "Get a error for get xattr peer_osd={} rpath={} err={}", o, rel_path,
                static_cast<ZarnErr>(c.result));
      skipped = true;
      continue;
    }
    int64_t v = 0;
    if (ParseDecimal(attrs, ec_xattr::kEof, &v)) e = std::max(e, v);
    if (ParseDecimal(attrs, ec_xattr::kBlockSize, &v)) b = v;
    uint32_t si = 0;
    if (ParseDecimal(attrs, ec_xattr::kStartIndex, &si)) s = si;
  }
  if (e == -1 || b == -1 || s == 0xFFFFFFFFu) {
    // A member that could not be asked may hold the layout: only when every
    // one answered without it is the layout known to be nowhere, and the
    // chunk's end of file may be cut to 0. A layout that did come is used
    // whoever else was away.
    if (skipped) {
      ZLOG_WARN(kTopic, "Not every member answered for the layout local_osd_id={} chunk_rpath={}", local_osd_,
                rel_path);
      return ZarnErr_RpcSendFailed;
    }
    ZLOG_ERR(kTopic,
             "No get xattr from other osd local_osd_id={} chunk_rpath={} ec_eof={} ec_block_size={}  "
             "ec_start_index={}",
             local_osd_, rel_path, e, b, s);
    return ZarnErr_NoDataAvailable;
  }
  std::string osd_path;
  if (!env_->osd_path || !env_->osd_path(local_osd_, &osd_path)) {
    ZLOG_ERR(kTopic, "Failed to get osd path local_osd={}", local_osd_);
    return ZarnErr_UnknownOsd;
  }
  if (const LocalFS::Result r = LocalFS::SaveChunkEcInfo(osd_path + "/ec/" + rel_path, e, b, s); !r.ok()) {
    ZLOG_WARN(kTopic, "Failed to save ec xattr local_osd={} chunk={} err={}", local_osd_, rel_path,
              ErrText(r.sys_err));
    return r.sys_err == EIO ? ZarnErr_IoError : ZarnErr_InternalError;
  }
  eof = e;
  block_size = b;
  start_index = s;
  return ZarnErr_OK;
}

bool ECResyncerFileSyncSlave::SetPeerOsdEofByZero(const std::string& rel_path) {
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(peer_osd_, &node_id) : nullptr;
  if (!node) {
    ZLOG_WARN(kTopic, "Cannot find peer node osd={}", peer_osd_);
    return false;
  }
  const PeerCall c =
      env_->set_xattrs ? env_->set_xattrs(node, peer_osd_, rel_path, 0, 0, 0xFFFFFFFFu) : PeerCall{};
  if (c.err != ZarnErr_OK) return false;
  if (c.result != 0) {
    ZLOG_WARN(kTopic, "Get a error for set xattr peer_osd_id={} rpath={} err={}", peer_osd_, rel_path,
              static_cast<ZarnErr>(c.result));
    return false;
  }
  return true;
}

bool ECResyncerFileSyncSlave::RemoveECChunkUnlocked(const std::shared_ptr<Node>& peer_node,
                                                    const std::string& rel_path) {
  while (PeerUp()) {
    std::vector<std::string> not_removed;
    const PeerCall c =
        env_->remove_on_peer ? env_->remove_on_peer(peer_node, peer_osd_, rel_path, &not_removed) : PeerCall{};
    if (c.err == ZarnErr_OK) {
      for (const std::string& p : not_removed)
        ZLOG_WARN(kTopic, "Failed to del chunk. path={}, peer_osd_id={}, node={}", p, peer_osd_,
                  peer_node->ToStr());
      return not_removed.empty();
    }
    if (!Pause(env_->push_retry_ms)) break;
  }
  ZLOG_WARN(kTopic, "Failed to comm with oss node. node={}", peer_node->ToStr());
  return false;
}

ZarnErr ECResyncerFileSyncSlave::ReadDisk(const std::string& rel_path, int64_t offset, char* buf, int64_t* len) {
  UniqueFd dir(env_->ec_fd ? env_->ec_fd(local_osd_) : -1);
  UniqueFd fd(dir.valid() ? ::openat(dir.get(), rel_path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW) : -1);
  if (!fd.valid() && errno == EPERM && dir.valid())
    fd.reset(::openat(dir.get(), rel_path.c_str(), O_RDONLY | O_NOFOLLOW));  // O_NOATIME needs the owner
  if (!fd.valid()) {
    const int e = dir.valid() ? errno : ENOENT;
    if (e != ENOENT)
      ZLOG_ERR(kTopic, "Failed to open chunk={} local={} err={}", rel_path, local_osd_, ErrText(e));
    return SysErrToZarnErr(e);
  }
  int64_t got = 0;
  ZarnErr result = ZarnErr_OK;
  while (got < kPieceSize) {
    const ssize_t r = ::pread(fd.get(), buf + got, static_cast<size_t>(kPieceSize - got), offset + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ZLOG_ERR(kTopic, "Failed to read chunk={} offset={} local={} peer={} err={}", rel_path, offset, local_osd_,
               peer_osd_, ErrText(e));
      result = SysErrToZarnErr(e);
      break;
    }
    if (r == 0) break;
    got += r;
  }
  // A failing close loses nothing of a read that already came back.
  const int raw = fd.release();
  if (::close(raw) != 0)
    ZLOG_WARN(kTopic, "Failed to close fd={} chunk={} local={} peer={} err={}", raw, rel_path, local_osd_,
              peer_osd_, ErrText(errno));
  if (result != ZarnErr_OK) return result;
  *len = got;
  return ZarnErr_OK;
}

ZarnErr ECResyncerFileSyncSlave::GatherPiece(const std::string& rel_path, int64_t offset,
                                             const PeerReadTier* tier, std::vector<char>& buffer, int64_t* len,
                                             bool* prepared) {
  const Layout& l = layout_;
  *prepared = true;
  const uint32_t n = l.k + l.m;
  buffer.assign(static_cast<size_t>(n) * kPieceSize, 0);
  std::vector<bool> excluded(n, false);
  while (true) {
    // The local osd and the first k − 1 healthy remote osds in stripe order
    // that can be reached; the reader passes over those it cannot reach.
    std::map<uint32_t, uint16_t> remote;
    std::map<uint32_t, char*> bufs;
    for (uint32_t i = 0; i < n; ++i) {
      if (static_cast<int32_t>(i) == l.peer_index || static_cast<int32_t>(i) == l.local_index) continue;
      const uint16_t o = l.ec_osds[i];
      if (excluded[i] || !env_->osd_usable || !env_->osd_usable(o)) continue;
      remote[i] = o;
      bufs[i] = buffer.data() + static_cast<size_t>(i) * kPieceSize;
    }
    const uint32_t healthy = 1 + static_cast<uint32_t>(remote.size());
    if (healthy < l.k) {
      ZLOG_WARN(LogTopic::Ec, "Insufficient available osds wants={} real={}", l.k, healthy);
      *prepared = false;
      return ZarnErr_RpcSendFailed;
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    char* local_block = buffer.data() + static_cast<size_t>(l.local_index) * kPieceSize;
    int64_t local_len = 0;
    ZarnErr local_err = ZarnErr_OK;
    auto read_local = [&] { local_err = ReadDisk(rel_path, offset, local_block, &local_len); };
    std::map<uint32_t, int64_t> got;
    const size_t want = l.k - 1;
    ECResyncEnv::PeerRead r = ECResyncEnv::PeerRead::kRead;
    if (want == 0) {
      ZLOG_DBG(kTopic, "EC prepare slave ok chunk={}", rel_path);
      read_local();
    } else if (!env_->read_peer_blocks) {
      r = ECResyncEnv::PeerRead::kNotSent;
    } else {
      r = env_->read_peer_blocks(
          rel_path, offset, kPieceSize, static_cast<int32_t>(l.block_size), tier, remote, want, bufs,
          [&] {
            ZLOG_DBG(kTopic, "EC prepare slave ok chunk={}", rel_path);
            ZLOG_DBG(LogTopic::General, "EC send msg head to slave ok chunk={}", rel_path);
            read_local();
          },
          &got);
    }
    // Every position not read is missing to the decode: the peer's, those
    // of members not usable, not reached or not needed.
    std::vector<uint8_t> erasures;
    for (uint32_t i = 0; i < n; ++i)
      if (static_cast<int32_t>(i) != l.local_index && got.count(i) == 0)
        erasures.push_back(static_cast<uint8_t>(i));
    if (r == ECResyncEnv::PeerRead::kTooFew) {
      ZLOG_WARN(LogTopic::Ec, "Failed to connect enough osds err_count={} max_err_count={}", erasures.size(),
                l.m);
      *prepared = false;
      return ZarnErr_RpcSendFailed;
    }
    if (r == ECResyncEnv::PeerRead::kNotSent) {
      // The members were connected; a request did not go out.
      ZLOG_DBG(kTopic, "EC prepare slave ok chunk={}", rel_path);
      ZLOG_WARN(kTopic, "Failed to send reads chunk={} local_osd={} peer_osd={}", rel_path, local_osd_,
                peer_osd_);
      return ZarnErr_RpcSendFailed;
    }
    if (local_err != ZarnErr_OK) {
      if (local_err == ZarnErr_DontExist)
        ZLOG_DBG(kTopic, "Failed to read local chunk={} local_osd={} err={}", rel_path, local_osd_, local_err);
      else
        ZLOG_WARN(kTopic, "Failed to read local chunk={} local_osd={} err={}", rel_path, local_osd_, local_err);
      return local_err;
    }
    int64_t piece = local_len;
    bool retry = false;
    for (const auto& [pos, v] : got) {
      const uint16_t osd = l.ec_osds[pos];
      if (v >= 0) {
        piece = std::max(piece, v);
        continue;
      }
      const ZarnErr e = v == -1 ? ZarnErr_InternalError : static_cast<ZarnErr>(-v);
      ZLOG_WARN(kTopic, "Failed to recv chunk={} peer={} err={}", rel_path, osd, e);
      // A member without its block file does not make the chunk gone: only
      // the local file says that. Its column is read from the next one.
      if (e == ZarnErr_DontExist) {
        excluded[pos] = true;
        retry = true;
        continue;
      }
      ZLOG_WARN(kTopic, "Failed to read range chunk={} local_osd={} peer_osd={} err={}", rel_path, local_osd_,
                peer_osd_, e);
      return e;
    }
    if (retry) continue;
    ReedSolomon rs(l.k, l.m);
    std::vector<uint8_t*> blocks(n);
    for (uint32_t i = 0; i < n; ++i)
      blocks[i] = reinterpret_cast<uint8_t*>(buffer.data()) + static_cast<size_t>(i) * kPieceSize;
    std::vector<uint8_t> wanted{static_cast<uint8_t>(l.peer_index)};
    if (!rs.DecodePartial(blocks.data(), erasures, wanted, static_cast<int>(kPieceSize))) {
      ZLOG_ERR(LogTopic::Ec, "Failed to decode");
      ZLOG_WARN(kTopic, "Failed to read range chunk={} local_osd={} peer_osd={} err={}", rel_path, local_osd_,
                peer_osd_, ZarnErr_InternalError);
      return ZarnErr_InternalError;
    }
    *len = piece;
    return ZarnErr_OK;
  }
}

ZarnErr ECResyncerFileSyncSlave::PushPiece(const std::shared_ptr<Node>& peer_node, const ResyncPiece& piece) {
  const ECResyncSettings s = env_->settings ? env_->settings() : ECResyncSettings{};
  const int timeout_ms = static_cast<int>(std::clamp<int64_t>(s.resync_timeout_sec, 0, 86400) * 1000);
  for (int attempt = 1; PeerUp(); ++attempt) {
    const PeerCall c = env_->send_piece ? env_->send_piece(peer_node, piece, timeout_ms) : PeerCall{};
    if (c.err == ZarnErr_OK) return static_cast<ZarnErr>(c.result);
    ZLOG_INFO(kTopic, "Failed to rpc chunk={} local={} peer={}", piece.path, local_osd_, peer_osd_);
    if (attempt >= 2 || !Pause(env_->push_retry_ms)) break;
  }
  ZLOG_WARN(kTopic, "Failed to rpc with peer_node={} peer_osd={} chunk={}", peer_node->ToStr(), peer_osd_,
            piece.path);
  return ZarnErr_RpcSendFailed;
}

// A tiered chunk's piece carries its block's status and the S3 record; the
// first piece sent starts the peer's file and record over.
void ECResyncerFileSyncSlave::AddTieredMeta(tiering::LocalChunk& tiered, uint8_t status, bool first,
                                            int64_t cache_block, ResyncPiece& p) {
  const bool dirty = (status & tiering::LocalChunk::BlockStatus::kDirtyBit) != 0;
  p.features |=
      ResyncLocalFileMsg::kHasS3Meta | (dirty ? ResyncLocalFileMsg::kSeekDirty : ResyncLocalFileMsg::kSeekClean);
  {
    std::shared_lock<std::shared_mutex> g(tiered.chunk_lock());
    p.trunc = tiered.s3valid();
    p.s3chunk_size = tiered.s3chunk_size();
  }
  p.recreate = first ? 1 : 0;
  p.block_status = status;
  p.cache_block_size = static_cast<uint32_t>(cache_block);
  p.need_upload = static_cast<uint8_t>(tiered.flags() & 1u);
}

// The last piece carries the file's mode, owner, times and erasure-coded
// layout; 0 or the error that stops the chunk's resync (logged).
ZarnErr ECResyncerFileSyncSlave::AddLastPieceAttrs(const std::string& rel_path, ResyncPiece& p) {
  std::string osd_path;
  struct stat st;
  int64_t eof = -1;
  int e = 0;
  if (!env_->osd_path || !env_->osd_path(local_osd_, &osd_path)) {
    ZLOG_WARN(LogTopic::Ec, "Failed to get osd path chunk={} local_osd={}", rel_path, local_osd_);
    e = -1;
  } else {
    const std::string full = osd_path + "/ec/" + rel_path;
    if (::stat(full.c_str(), &st) != 0) {
      e = errno != 0 ? errno : EINVAL;
      ZLOG_WARN(LogTopic::Ec, "Failed to stat chunk={} err={}", rel_path, ErrText(e));
    } else if (::getxattr(full.c_str(), ec_xattr::kEof, &eof, sizeof(eof)) != static_cast<ssize_t>(sizeof(eof))) {
      e = errno != 0 ? errno : EINVAL;
      ZLOG_WARN(LogTopic::Ec, "Failed to get eof chunk={} err={}", rel_path, ErrText(e));
    }
  }
  if (e != 0) {
    const ZarnErr ae = e < 0 ? ZarnErr_UknownNode : SysErrToZarnErr(e);
    ZLOG_ERR(kTopic, "Stop resync chunk={} local={} peer={} err={}", rel_path, local_osd_, peer_osd_, ae);
    return ae;
  }
  p.features |= ResyncLocalFileMsg::kHasAttrs | ResyncLocalFileMsg::kHasEcInfo;
  p.mode = st.st_mode;
  p.uid = st.st_uid;
  p.gid = st.st_gid;
  p.mtime_sec = st.st_mtim.tv_sec;
  p.mtime_nsec = st.st_mtim.tv_nsec;
  p.atime_sec = st.st_atim.tv_sec;
  p.atime_nsec = st.st_atim.tv_nsec;
  p.pos = eof;
  p.osd_size = ECIOHelper::GetECOsdSizeByEOF(eof, layout_.block_size, layout_.k,
                                             static_cast<uint32_t>(layout_.peer_index));
  p.block_size = layout_.block_size;
  p.start_index = layout_.start_index;
  ZLOG_DBG(kTopic, "Last ec resync set chunk={} eof={} block={} osd_size={} start_index={}", rel_path, eof,
           layout_.block_size, p.osd_size, layout_.start_index);
  return ZarnErr_OK;
}

// The project id of the chunk's directory, which the peer's file takes.
ZarnErr ECResyncerFileSyncSlave::AddProjectId(const std::string& rel_path, ResyncPiece& p) {
  UniqueFd dir(env_->ec_fd ? env_->ec_fd(local_osd_) : -1);
  uint64_t project_id = 0;
  if (!dir.valid() || !env_->project_id || !env_->project_id(dir.get(), Dirname(rel_path), &project_id)) {
    ZLOG_WARN(kTopic, "Failed to getxattr dir={} chunk={}", Dirname(rel_path), rel_path);
    return ZarnErr_InternalError;
  }
  if (project_id != 0) {
    p.features |= ResyncLocalFileMsg::kHasProjectId;
    p.project_id = project_id;
  }
  return ZarnErr_OK;
}

ZarnErr ECResyncerFileSyncSlave::PieceLoop(const std::shared_ptr<Node>& peer_node, const std::string& rel_path,
                                           const std::string& chunk,
                                           const std::shared_ptr<tiering::LocalChunk>& tiered) {
  int64_t offset = 0;
  int retries = 0;
  bool first_sent = false;
  std::vector<char> buffer;
  const int64_t charge = static_cast<int64_t>(layout_.k) + 1;
  // A tiered chunk's cache block of the chunk's space covers block / k
  // bytes of each osd's file (block space is k times the file offset).
  const int64_t k = layout_.k;
  const int64_t cache_block = tiered ? tiered->block_size() : 0;
  if (tiered && (cache_block <= 0 || cache_block > INT32_MAX)) {
    ZLOG_ERR(LogTopic::S3, "Failed to resync tiered chunk={} local={} peer={} cache_block_size={} k={}", rel_path,
             local_osd_, peer_osd_, cache_block, layout_.k);
    return ZarnErr_NotSupported;
  }
  // Blocks that are whole pieces per osd are skipped whole where nothing of
  // them is to be had. Other blocks start and end inside pieces, where a
  // skip of block / k bytes would drop the head of the next block: every
  // piece of such a chunk is read and pushed, and a piece that runs into
  // the next block is followed by one at that block's first byte, so each
  // block's bytes on the peer come from pieces read under its own status.
  // A skip also needs blocks of whole stripe rows: a row two blocks share
  // would lose the side of the block that is not skipped.
  const int64_t row = k * static_cast<int64_t>(layout_.block_size);
  const bool whole_blocks = tiered && cache_block % k == 0 && (cache_block / k) % kPieceSize == 0 &&
                            (row <= 0 || cache_block % row == 0);
  const int64_t osd_block = whole_blocks ? cache_block / k : 0;
  auto next_block_start = [&](int64_t off) {
    const int64_t next = (k * off) / cache_block + 1;
    return (next * cache_block + k - 1) / k;
  };
  static const char kNoData[1] = {};
  while (true) {
    if (getSelfTerminateNotIdle()) return ZarnErr_Interrupted;
    if (env_->lock_chunk) env_->lock_chunk(local_osd_, chunk);
    bool locked = true;
    auto unlock = [&] {
      if (locked && env_->unlock_chunk) env_->unlock_chunk(local_osd_, chunk);
      locked = false;
    };
    uint8_t status = 0;
    bool skip = false;
    if (tiered) {
      const uint16_t where = tiered->MetaPrepareRecoveryResync(offset, layout_.k);
      status = static_cast<uint8_t>(where & 0xff);
      skip = whole_blocks && (where >> 8) != 0;
    }
    int64_t len = 0;
    ZarnErr err = ZarnErr_OK;
    if (!skip) {
      PeerReadTier tier;
      const PeerReadTier* tier_at = nullptr;
      // The members are asked to vouch for their cache exactly where the
      // status pushed with the piece names a filled block.
      if (tiered && !tiered->CheckBlockEmpty(static_cast<int64_t>(layout_.k) * offset)) {
        std::shared_lock<std::shared_mutex> g(tiered->chunk_lock());
        tier.strip = static_cast<uint32_t>(cache_block);
        tier.s3size = tiered->s3chunk_size();
        tier_at = &tier;
      }
      bool prepared = true;
      err = GatherPiece(rel_path, offset, tier_at, buffer, &len, &prepared);
      // A member whose cache does not hold the block has no bytes of it to
      // give: the block is left to S3 on the peer too, skipped whole, or
      // read as the files hold it and pushed without its filled mark.
      if (prepared && tiered && err == ZarnErr_RedirtyData) {
        if (whole_blocks) {
          skip = true;
        } else {
          status = 0;
          err = GatherPiece(rel_path, offset, nullptr, buffer, &len, &prepared);
        }
      }
      // Too few members to read from is no passing fault of a read: waiting
      // on it would only hold the chunk's lock. The chunk ends, and the job
      // with it, so the peer stays due for a resync.
      if (!prepared) {
        ZLOG_ERR(kTopic, "Failed to prepare slaves chunk={} local_osd={} peer_osd={}", rel_path, local_osd_,
                 peer_osd_);
        unlock();
        return ZarnErr_RpcSendFailed;
      }
    }
    bool last_after_skip = false;
    if (skip) {
      ZLOG_DBG(LogTopic::S3, "Skip empty or erased block off={} chunk={} local={}", offset, rel_path, local_osd_);
      offset += osd_block;
      retries = 0;
      std::string osd_path;
      struct stat st;
      if (!env_->osd_path || !env_->osd_path(local_osd_, &osd_path) ||
          ::stat((osd_path + "/ec/" + rel_path).c_str(), &st) != 0) {
        ZLOG_ERR(kTopic, "Failed to stat chunk={} local={} peer={}_{} err={}", rel_path, local_osd_,
                 peer_node->ToStr(), peer_osd_, ErrText(errno));
        unlock();
        return ZarnErr_InternalError;
      }
      if (st.st_size > offset) {
        unlock();
        continue;
      }
      offset = st.st_size;
      ZLOG_DBG(LogTopic::S3, "Skip file block off={} size={} local={}", offset, st.st_size, local_osd_);
      ZLOG_DBG(kTopic, "EC get resync data ok chunk={} max_read_size={}", rel_path, 0);
      // The end of the file lies in the skipped block: the peer got none
      // of its bytes, so it is not marked there.
      status = 0;
      len = 0;
      last_after_skip = true;
    } else {
      if (err == ZarnErr_DontExist) {
        const bool removed = RemoveECChunkUnlocked(peer_node, rel_path);
        unlock();
        return removed ? ZarnErr_OK : ZarnErr_InternalError;
      }
      if (err == ZarnErr_RpcSendFailed && ++retries < kMaxReadFailures) {
        const bool go_on = Pause(env_->read_retry_ms);
        unlock();
        if (!go_on) return ZarnErr_Interrupted;
        continue;
      }
      if (err != ZarnErr_OK) {
        ZLOG_WARN(kTopic, "Stop resync chunk={} local={} peer={} err={}", rel_path, local_osd_, peer_osd_, err);
        unlock();
        return err;
      }
      ZLOG_DBG(kTopic, "EC get resync data ok chunk={} max_read_size={}", rel_path, len);
    }
    const char* data =
        last_after_skip ? kNoData : buffer.data() + static_cast<size_t>(layout_.peer_index) * kPieceSize;
    ZeroScan scan = last_after_skip ? ZeroScan::kDense : ScanZeros(data, len, offset);
    // A tiered block's zeros are its data: a piece left out would be read
    // from S3 on the peer, so it is sent, thin.
    if (tiered && scan == ZeroScan::kSkip) scan = ZeroScan::kSparse;
    const ECResyncSettings s = env_->settings ? env_->settings() : ECResyncSettings{};
    if (scan == ZeroScan::kSkip) {
      unlock();
      offset += kPieceSize;
      retries = 0;
      if (limiters_ != nullptr) limiters_->Pass(s, charge * kPieceSize);
      continue;
    }
    int64_t advance = len;
    if (tiered && !whole_blocks && !last_after_skip) advance = std::min(len, next_block_start(offset) - offset);
    const bool last = len < kPieceSize && advance == len;
    ResyncPiece p;
    p.features = ResyncLocalFileMsg::kEcTree | ResyncLocalFileMsg::kHasCacheBlockSize;
    if (scan == ZeroScan::kSparse) p.features |= ResyncLocalFileMsg::kSparse;
    p.osd = peer_osd_;
    p.path = rel_path;
    p.offset = offset;
    p.data = data;
    p.len = static_cast<uint32_t>(len);
    if (tiered) AddTieredMeta(*tiered, status, !first_sent, cache_block, p);
    ZLOG_DBG(kTopic, "To sync f={} off={} len={} chunk={}", p.features, offset, len, rel_path);
    if (last) {
      if (ZarnErr e = AddLastPieceAttrs(rel_path, p); e != ZarnErr_OK) {
        unlock();
        return e;
      }
    }
    if (ZarnErr e = AddProjectId(rel_path, p); e != ZarnErr_OK) {
      unlock();
      return e;
    }
    const ZarnErr pushed = PushPiece(peer_node, p);
    if (pushed != ZarnErr_OK) {
      if (pushed != ZarnErr_RpcSendFailed)
        ZLOG_WARN(kTopic, "Failed to sync chunk={} local={} peer={}_{} err={}", rel_path, local_osd_,
                  peer_node->ToStr(), peer_osd_, pushed);
      unlock();
      return pushed;
    }
    unlock();
    first_sent = true;
    offset += advance;
    retries = 0;
    if (limiters_ != nullptr) limiters_->Pass(s, charge * len);
    if (last) return ZarnErr_OK;
  }
}
