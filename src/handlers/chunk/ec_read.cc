// A client's erasure-coded stripe read on the group's master: the master's
// own block file and the same rows of k − 1 peers' block files (each a peer
// read, 3019 with 0x8, over the peer's sync pool), the missing data blocks
// rebuilt, the logical bytes streamed as the plain loop streams a file.
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <new>
#include <shared_mutex>
#include <vector>

#include "cluster/maps/osd_state_store.h"
#include "common/high_resolution_stats.h"
#include "common/local_fs.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "ec/ec_io_helper.h"
#include "ec/reed_solomon.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/ec_read_plan.h"
#include "handlers/chunk/gds_list.h"
#include "handlers/chunk/read_chunk_msg_ex.h"
#include "net/server/msg_buf.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "storage/chunk/session_local_file.h"

namespace {

constexpr int64_t kWord = sizeof(int64_t);
constexpr size_t kPageAlign = 4096;

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuf = std::unique_ptr<uint8_t, FreeDeleter>;

AlignedBuf AllocZeroed(size_t bytes) {
  size_t rounded = (bytes + kPageAlign - 1) / kPageAlign * kPageAlign;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(kPageAlign, rounded == 0 ? kPageAlign : rounded));
  if (p != nullptr) std::memset(p, 0, rounded == 0 ? kPageAlign : rounded);
  return AlignedBuf(p);
}

}  // namespace

// One osd whose block the read takes, the master's own included. A peer's
// connection belongs to the entry from its acquisition until it is given
// back, and is given back only where its stream position is known.
class ReadChunkMsgEx::ECOsdInfo {
 public:
  ECOsdInfo(uint16_t osd_id, uint8_t idx, bool is_local) : osd(osd_id), index(idx), local(is_local) {}
  ~ECOsdInfo() { Drain(); }
  ECOsdInfo(const ECOsdInfo&) = delete;
  ECOsdInfo& operator=(const ECOsdInfo&) = delete;

  // The bytes due in the current piece, reading the next length word when
  // it is done: > 0 bytes due, 0 at the end of the stream (the connection
  // went back), or the peer's negative word.
  int64_t ReadRemoteLen();
  // `want` bytes of the stream into buffer: the bytes received (fewer when
  // the stream ended), the peer's negative word, or -3 after a socket
  // failure or a stream longer than asked (the connection dropped).
  CountOrErr RemoteRead(int64_t want, const std::string& fh);
  void Invalidate();
  void Release();

  uint16_t osd;
  uint8_t index;
  bool local;
  std::shared_ptr<Node> node;
  Socket* socket = nullptr;
  uint8_t* buffer = nullptr;
  int64_t size = 0;
  int64_t to_rx = 0;  // -1 once the request went out, until its first word
  bool sent = false;
  int64_t due = 0;  // bytes the peer was asked for and has not sent yet

 private:
  void Drain();
};

void ReadChunkMsgEx::ECOsdInfo::Invalidate() {
  if (socket != nullptr && node)
    if (NodeConnPool* pool = node->PeerPool()) pool->InvalidateSock(socket);
  socket = nullptr;
  node.reset();
}

void ReadChunkMsgEx::ECOsdInfo::Release() {
  if (socket != nullptr && node)
    if (NodeConnPool* pool = node->PeerPool()) pool->ReleaseSocket(socket);
  socket = nullptr;
}

int64_t ReadChunkMsgEx::ECOsdInfo::ReadRemoteLen() {
  if (to_rx > 0) return to_rx;
  if (socket == nullptr) return 0;
  int64_t v = 0;
  socket->RecvExactT(&v, sizeof(v), 0, ECIOHelper::kPeerRecvTimeoutMs);
  to_rx = v;
  ZLOG_DBG(LogTopic::Ec, "Read len err={} osd={} index={} peer={}.{} to_rx={} line={}", v < 0 ? v : 0, osd, index,
           node ? node->ToStr() : std::string("null"), socket->ToStr(), to_rx, __LINE__);
  if (v < 0) return v;
  if (v == 0) {
    Release();
    return 0;
  }
  // A peer never sends more than it was asked for; a longer stream is not
  // one to trust with the buffers.
  if (v > due) throw SocketException("peer stream longer than asked");
  return v;
}

CountOrErr ReadChunkMsgEx::ECOsdInfo::RemoteRead(int64_t want, const std::string& fh) {
  int64_t got = 0;
  try {
    while (got != want) {
      int64_t n = ReadRemoteLen();
      if (n <= 0) return n < 0 ? CountOrErr::FromWire(n) : CountOrErr::Count(got);
      int64_t c = std::min(to_rx, want - got);
      socket->RecvExactT(buffer + got, static_cast<uint64_t>(c), 0, ECIOHelper::kPeerRecvTimeoutMs);
      to_rx -= c;
      due -= c;
      got += c;
    }
    // A finished piece takes in the next word, so a stream that has ended
    // gives its connection back now.
    if (to_rx == 0) (void)ReadRemoteLen();  // only the connection's return
    return CountOrErr::Count(want);
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::Ec, "Failed to read fh={} osd={} count={} err='{}'", fh, osd, want, e.what());
    Invalidate();
    return CountOrErr::Err(ZarnErr_RpcSendFailed);
  }
}

void ReadChunkMsgEx::ECOsdInfo::Drain() {
  const std::string peer = node ? node->ToStr() : std::string("null");
  ZLOG_DBG(LogTopic::Ec, "osd={} index={} peer={}.{} to_rx={}", osd, index, peer,
           socket ? socket->ToStr() : std::string("null"), to_rx);
  if (socket == nullptr || !node) {
    node.reset();
    return;
  }
  // A connection that never carried the request is as clean as it came.
  if (!sent) {
    Release();
    node.reset();
    return;
  }
  if (to_rx < 0) {
    Invalidate();
    return;
  }
  try {
    // The rest of the current piece, then the word behind it.
    int64_t left = to_rx;
    while (left > 0) {
      int64_t c = std::min(left, std::max<int64_t>(size, 1));
      int64_t rx = socket->RecvT(buffer, static_cast<uint64_t>(c), 0, ECIOHelper::kPeerRecvTimeoutMs);
      if (rx <= 0) {
        ZLOG_WARN(LogTopic::Ec, "Failed to recv eof osd={} index={} peer={}.{} to_rx={} rx={}", osd, index, peer,
                  socket->ToStr(), to_rx, rx);
        Invalidate();
        return;
      }
      left -= rx;
    }
    int64_t word = 0;
    socket->RecvExactT(&word, sizeof(word), 0, ECIOHelper::kPeerRecvTimeoutMs);
    if (word <= 0)
      Release();
    else
      Invalidate();  // more pieces follow: the stream position would be lost
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::Ec, "Failed to recv osd={} index={} peer={}.{} to_rx={} err='{}'", osd, index, peer,
              socket->ToStr(), to_rx, e.what());
    Invalidate();
  }
  node.reset();
}

struct ReadChunkMsgEx::ECReadRun {
  ECPeerChoice choice;
  // Destroyed before the buffers they point into.
  AlignedBuf area;
  AlignedBuf local_aligned;
  std::vector<uint8_t*> table;  // block buffer of every block index
  std::vector<std::unique_ptr<ECOsdInfo>> entries;  // master first
  ECOsdInfo* local = nullptr;
  uint8_t* local_slot = nullptr;  // the master's buffer before any shift

  ~ECReadRun() { entries.clear(); }
};

bool ReadChunkMsgEx::CheckEOF() {
  int fd = file_->read_fd.load();
  if (fd == -1) {
    std::shared_lock lk(file_->lock);
    fd = file_->read_fd.load();
  }
  int64_t eof = 0;
  if (fd == -1 || fgetxattr(fd, LocalFS::kEcEofAttr, &eof, sizeof(eof)) != static_cast<ssize_t>(sizeof(eof)))
    return true;
  if (eof >= off + len) return true;
  int64_t clipped = std::max<int64_t>(0, eof - off);
  ZLOG_CTX(LogTopic::General, "Notice change m_count from {} to {}", len, clipped);
  len = clipped;
  return len > 0;
}

bool ReadChunkMsgEx::ECPrepareSlave(ECReadRun& run, int64_t size) {
  const ECGroup& g = ec_group_;
  const std::string fh(Fh());
  OsdStateStore* states = env_->osd_states;
  auto usable = [&](uint16_t o) {
    return states != nullptr && ECIOHelper::CheckOsdStatus(*states, o) == ZarnErr_OK;
  };
  if (!usable(g.master)) {
    ZLOG_INFO(LogTopic::Ec, "Wrong state for master={} fh={}", g.master, fh);
    return false;
  }
  run.choice = ChooseECReadPeers(g, ec_start_index, usable);
  if (!run.choice.ok) {
    ZLOG_INFO(LogTopic::Ec, "No engough osds have={} needs={} fh={}", run.choice.read.size(), g.k, fh);
    return false;
  }
  const size_t n = g.osds.size();
  const uint8_t master_index = run.choice.read.front();
  run.area = AllocZeroed(n * static_cast<size_t>(size));
  if (!run.area) {
    ZLOG_WARN(LogTopic::Ec, "Failed to allocate ec read buffers len={} fh={}", n * size, fh);
    return false;
  }
  run.table.resize(n);
  for (size_t i = 0; i < n; ++i) run.table[i] = run.area.get() + i * static_cast<size_t>(size);
  run.local_slot = run.table[master_index];
  if (file_->dio_read && aligned_read_ && !network_only_) {
    run.local_aligned = AllocZeroed(2 * static_cast<size_t>(sector_) + static_cast<size_t>(size));
    if (run.local_aligned) {
      run.local_slot = run.local_aligned.get();
    } else {
      ZLOG_WARN(LogTopic::WorkQueues, "Failed to posix_memalign len={}", 2 * sector_ + size);
      aligned_read_ = false;
    }
  }
  auto master = std::make_unique<ECOsdInfo>(g.master, master_index, true);
  master->buffer = run.local_slot;
  master->size = size;
  run.local = master.get();
  run.entries.push_back(std::move(master));

  NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
  const std::list<NicAddress> nics = pools.sync_nics ? *pools.sync_nics : *pools.local_nics;
  // No RDMA network in this build: one connection pass over TCP, in block
  // order, until k − 1 peers are connected.
  SettleECReadPeers(g, run.choice, [&](uint8_t j) {
    const uint16_t o = run.choice.rotated[j];
    auto e = std::make_unique<ECOsdInfo>(o, j, false);
    e->buffer = run.table[j];
    e->size = size;
    ZarnErr err = ZarnErr_UknownNode;
    e->node = env_->node_of_osd(o, &err);
    if (!e->node) {
      ZLOG_WARN(LogTopic::Ec, "Failed to ref peer={} err={} fh={}", o, err, fh);
      return false;
    }
    NodeConnPool* pool = e->node->PeerPool();
    try {
      if (pool != nullptr) e->socket = pool->AcquireSocket(nullptr, nics, false);
    } catch (const SocketConnectException& ex) {
      ZLOG_WARN(LogTopic::Ec, "Failed to connect peer={} err={} fh={}", e->node->ToStr(), ex.what(), fh);
      return false;
    }
    if (e->socket == nullptr) {
      ZLOG_WARN(LogTopic::Ec, "Failed to acquire sock peer={} fh={}", e->node->ToStr(), fh);
      return false;
    }
    run.entries.push_back(std::move(e));
    return true;
  });
  if (!run.choice.ok) {
    ZLOG_WARN(LogTopic::Ec, "Failed to connect enough osds errs={} fh={}", run.choice.erasures.size(), fh);
    return false;
  }
  return true;
}

bool ReadChunkMsgEx::SendECMsgHead(ECReadRun& run, int64_t offset, int64_t length) {
  // The peers never wait for a request to send.
  rts = 0;
  const int64_t was_off = off, was_len = len;
  const uint16_t was_osd = osd, was_features = header.featureFlags, was_aux = header.aux16;
  off = offset;
  len = length;
  uint16_t peer_features = static_cast<uint16_t>((header.featureFlags & ~kGds) | kSecondCopy);
  // A peer never takes the gather bit from a connection: the in-process
  // read's peers read their blocks without a client session instead.
  if (peer_features & kGather) peer_features = static_cast<uint16_t>((peer_features & ~kGather) | kSessionless);
  header.featureFlags = peer_features;
  bool ok = true;
  for (auto& e : run.entries) {
    if (e->local || e->socket == nullptr) continue;
    osd = e->osd;
    header.aux16 = e->osd;
    e->to_rx = -1;
    e->due = length;
    try {
      std::vector<char> buf = MsgBuf::CreateMsgBuf(*this);
      e->sent = true;
      e->socket->Send(buf.data(), buf.size(), 0);
      ZLOG_DBG(LogTopic::Ec, "Sent ReadChunkMsg fh={} offset={} size={} peer={} osd={}", Fh(), offset, length,
               e->socket->ToStr(), e->osd);
    } catch (const SocketException& ex) {
      ZLOG_WARN(LogTopic::Ec, "Failed to send peer={} err={} fh={}", e->node->ToStr(), ex.what(), Fh());
      e->Invalidate();
      ok = false;
      break;
    }
  }
  off = was_off;
  len = was_len;
  osd = was_osd;
  header.featureFlags = was_features;
  header.aux16 = was_aux;
  return ok;
}

int64_t ReadChunkMsgEx::ECReadRangeData(RespCtx& ctx, ECReadRun& run, ReedSolomon& rs, int64_t a, int64_t b,
                                        int64_t hint) {
  ECOsdInfo& local = *run.local;
  if (network_only_) {
    std::memset(run.local_slot, 0, static_cast<size_t>(a));
    run.table[local.index] = run.local_slot;
  } else {
    int64_t got = Read(file_, reinterpret_cast<char*>(run.local_slot), static_cast<uint64_t>(a), b);
    if (got < 0) {
      ZLOG_WARN(LogTopic::Ec, "Failed to read fh={} off={} expect={} got={}", Fh(), b, a, got);
      file_->next_offset.store(-1);
      if (got == -EIO) {
        SendError(CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__);
        return kReadDiskError;
      }
      SendError(CountOrErr::Err(ZarnErr_InternalError), __LINE__);
      return kReadFailed;
    }
    const bool shifted = file_->dio_read && aligned_read_ && run.local_aligned;
    uint8_t* start = run.local_slot + (shifted ? b % sector_ : 0);
    if (got < a) std::memset(start + got, 0, static_cast<size_t>(a - got));
    run.table[local.index] = start;
    if (ctx.traffic != nullptr) static_cast<HighResolutionStats*>(ctx.traffic)->bytes_read += got;
  }
  for (auto& e : run.entries) {
    if (e->local) continue;
    const CountOrErr r = e->RemoteRead(a, std::string(Fh()));
    if (!r.ok()) {
      ZLOG_WARN(LogTopic::Ec, "Failed to recv peer={} fh={} err={} hint={}", e->osd, Fh(), r.ToWire(), a);
      if (r.Is(ZarnErr_TryAgain)) {
        SendError(CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__);
        return kReadNeedsRedo;
      }
      SendError(r, __LINE__);
      return kReadFailed;
    }
    const int64_t p = r.count();
    ZLOG_DBG(LogTopic::Ec, "Read bytes={} to_rx={} hint={} peer={} osd={} fh={}", p, e->to_rx, hint,
             e->socket ? e->socket->ToStr() : std::string("null"), e->osd, Fh());
    if (p < a) std::memset(e->buffer + p, 0, static_cast<size_t>(a - p));
  }
  if (run.choice.decode() &&
      !rs.DecodePartial(run.table.data(), run.choice.erasures, run.choice.wanted, static_cast<int>(a))) {
    ZLOG_ERR(LogTopic::Ec, "Failed to decode fh={}", Fh());
    SendError(CountOrErr::Err(ZarnErr_InternalError), __LINE__);
    return kReadFailed;
  }
  return a;
}

int64_t ReadChunkMsgEx::ECFailoverRead(RespCtx& ctx, int64_t hint) { return ECStripeRead(ctx, hint, false); }

// The client's buffers take each batch as one RDMA write, the batch's bytes
// filling the list in order from where the previous batch ended, so no batch
// ever needs more than the worker's buffer whatever `len` is.
int64_t ReadChunkMsgEx::ECFailoverReadRdma(RespCtx& ctx, int64_t hint) { return ECStripeRead(ctx, hint, true); }

int64_t ReadChunkMsgEx::ECStripeRead(RespCtx& ctx, int64_t hint, bool rdma) {
  if (rdma && (sock_ == nullptr || dest_buf_ != nullptr)) {
    SendError(CountOrErr::Err(ZarnErr_InternalError), __LINE__);
    return kReadFailed;
  }
  // Entries are split between batches here: any size is taken.
  if (rdma && !TakeOverGdsList(std::numeric_limits<int64_t>::max())) return kReadGdsRefused;
  gds::Cursor cursor;
  if (!CheckEOF() || len == 0) {
    ReleaseFile(false);
    if (rdma)
      SendDone(sock_, 0, __LINE__);
    else
      SendEofCode(sock_, __LINE__);
    return 0;
  }
  const uint32_t k = ec_group_.k;
  const int64_t bs = ec_block_size;
  const int64_t h = HeadRoom();
  // In process the caller's buffer is the data area; it must hold the range.
  const bool in_process = dest_buf_ != nullptr;
  const int64_t d = in_process
                        ? static_cast<int64_t>(std::min<uint64_t>(dest_cap_, std::numeric_limits<int64_t>::max()))
                        : static_cast<int64_t>(ctx.send_buf_size) - 2 * h;
  if (in_process && len > d) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refuse in-process read len={} capacity={} fh={}", len, dest_cap_, Fh());
    return kReadFailed;
  }
  ECReadGeometry geo;
  if (!PlanECReadGeometry(k, bs, off, len, d, &geo)) {
    // Without room for one stripe the batches could never advance.
    ZLOG_INFO(LogTopic::General, "Unexpected condition {}",
              fmt::format("buf_len={} send_buf_size={} strip_size={})", d, geo.area, bs * k));
    SendError(CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__);
    // The sent word is also the loop's result: the handled line logs it.
    return CountOrErr::Err(ZarnErr_RpcSendFailed).ToWire();
  }
  // The block buffers hold one batch, but never more rows than the read
  // spans: a worker's send buffer can be many times a small read, and every
  // read would zero (n times) that much fresh memory.
  const int64_t rows = std::min(geo.batch, geo.per_osd);
  ECReadRun run;
  if (!ECPrepareSlave(run, rows) || !SendECMsgHead(run, geo.ec_offset, geo.per_osd)) {
    SendError(CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__);
    // The sent word is also the loop's result: the handled line logs it.
    return CountOrErr::Err(ZarnErr_RpcSendFailed).ToWire();
  }
  std::unique_ptr<ReedSolomon> rs;
  try {
    rs = std::make_unique<ReedSolomon>(k, ec_group_.m);
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::Ec, "Failed to build codec k={} m={} err={}", k, ec_group_.m, e.what());
    SendError(CountOrErr::Err(ZarnErr_InternalError), __LINE__);
    return kReadFailed;
  }
  int64_t pos = off, remaining = len, at = geo.ec_offset;
  while (remaining > 0) {
    char* data = in_process ? dest_buf_ + (pos - off) : ctx.send_buf + h;
    ECReadBatch batch = NextECReadBatch(geo, bs, pos, remaining, at);
    if (batch.rows > rows || batch.n <= 0) {
      ZLOG_INFO(LogTopic::General, "Unexpected condition {}",
                fmt::format("ec_to_read={} ec_buffer_size={})", batch.rows, rows));
      SendError(CountOrErr::Err(ZarnErr_InternalError), __LINE__);
      return kReadFailed;
    }
    int64_t r = ECReadRangeData(ctx, run, *rs, batch.rows, at, hint);
    if (r < 0) return r;
    const int64_t v = pos % geo.stripe;
    if (geo.single) {
      std::memcpy(data, run.table[ECDataColumnOf(v, bs, k)], static_cast<size_t>(batch.n));
    } else {
      for (int64_t f = v; f < v + batch.n;) {
        int64_t piece = std::min(bs - f % bs, v + batch.n - f);
        std::memcpy(data + (f - v), run.table[ECDataColumnOf(f, bs, k)] + ECRowOffsetOf(f, bs, k),
                    static_cast<size_t>(piece));
        f += piece;
      }
    }
    if (LogEnabled(LogTopic::General, LogCtx))
      ZLOG_CTX(LogTopic::General, "Read msg={} peer={} ec_offset={} ec_to_read={} data={}", ToStr(),
               ctx.peer_name(), at, batch.rows, StringTk::HexDumpBuffer(data, batch.n));
    remaining -= batch.n;
    if (rdma) {
      gds::Scatter sg;
      if (!gds::SpanScatter(gds, cursor, batch.n, data, sg) || WriteBatch(sg, ctx, batch.n) != 0) {
        file_->next_offset.store(-1);
        ReleaseFile(false);
        SendError(CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__);
        return kReadFailed;
      }
    } else if (!in_process) {
      SendData(sock_, batch.n, data - kWord, remaining == 0, __LINE__);
    }
    at += batch.rows;
    pos += batch.n;
  }
  ReleaseFile(false);
  if (rdma) SendDone(sock_, len, __LINE__);
  return len;
}
