// One-sided transfers of the ibvsock_ layer: single and vector RDMA reads and
// writes between local buffers and a peer's registered buffers, posted in
// chains of at most 65 requests (optionally split by a byte budget), the
// completion wait that several waiters share, and the cache of local
// registrations. The cache registers exactly the span an operation needs,
// with local access only, and forgets a buffer when its owner says so, so a
// registration never outlives the memory it describes.
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "common/err_text.h"
#include "common/logger.h"
#include "common/registered_buffers.h"
#include "net/sock/ibvsock.h"
#include "net/sock/ibvsock_internal.h"

namespace {

constexpr int kPollBatch = 128;
constexpr int kNotifyWaitMs = 1000;
// A chain's byte budget is a work request's largest length at most.
constexpr uint64_t kMaxBudget = std::numeric_limits<uint32_t>::max();

std::mutex& LiveMutex() {
  static std::mutex mu;
  return mu;
}
std::set<IBVCommContext*>& Live() {
  static auto* set = new std::set<IBVCommContext*>();
  return *set;
}

// Drops entries of `map` overlapping [lo, hi); the caller holds the lock.
void DropOverlapping(IBVWorkerMrMap& map, uintptr_t lo, uintptr_t hi) {
  for (auto it = map.begin(); it != map.end();) {
    const uintptr_t start = it->first;
    const uintptr_t end = start + it->second.len;
    if (start < hi && lo < end) {
      if (V().ibv_dereg_mr(it->second.mr) != 0) ZLOG_WARN(LogTopic::General, "Failed to deregister workerMR.");
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

// The local key of [region, region + need): a cached registration with the
// same start that covers the span, else a fresh one of exactly that span
// (replacing a shorter one of the same start).
bool __ibvsock_get_buff_key(IBVCommContext* ctx, const void* region, uint64_t need, uint32_t* lkey) {
  const auto start = reinterpret_cast<uintptr_t>(region);
  std::lock_guard<std::mutex> lk(ctx->workerMR_lock);
  IBVWorkerMrMap& map = *ctx->workerMR;
  auto it = map.find(start);
  if (it != map.end() && it->second.len >= need) {
    *lkey = it->second.mr->lkey;
    return true;
  }
  if (it != map.end()) {
    if (V().ibv_dereg_mr(it->second.mr) != 0) ZLOG_WARN(LogTopic::General, "Failed to deregister workerMR.");
    map.erase(it);
  }
  // From the first registration kept on, owners that free such buffers
  // (below this layer) reach the cache through the common hook.
  static const bool hooked = (SetRegisteredBufferForget(&ibvsock_forget_buffer), true);
  (void)hooked;
  ibv_mr* mr = (V().ibv_reg_mr)(ctx->pd, const_cast<void*>(region), need, IBV_ACCESS_LOCAL_WRITE);
  if (mr == nullptr) {
    ZLOG_WARN(LogTopic::General, "ibv_postWrite(): failed to register buffer={}", region);
    return false;
  }
  map[start] = IBVWorkerMr{need, mr};
  *lkey = mr->lkey;
  return true;
}

// The span from `region` that entries need, or 0 when an entry lies before
// the region or its end overflows.
uint64_t SpanOf(const void* region, uint32_t count, const uint64_t* locals, const uint64_t* lens) {
  const auto start = reinterpret_cast<uint64_t>(region);
  uint64_t end = start;
  for (uint32_t k = 0; k < count; ++k) {
    if (locals[k] < start || lens[k] > std::numeric_limits<uint64_t>::max() - locals[k]) return 0;
    end = std::max(end, locals[k] + lens[k]);
  }
  return end - start;
}

int __ibvsock_wait4rdma_complete(IBVSocket* s, uint64_t first, uint64_t last) {
  IBVCommContext* ctx = s->comm_ctx;
  std::unique_lock<std::shared_mutex> lk(*ctx->rdma_lock);
  auto& done_for_others = *ctx->completion_map;
  if (auto it = done_for_others.find(last); it != done_for_others.end()) {
    done_for_others.erase(it);
    return 0;
  }
  bool prev_empty = false;
  ibv_wc wcs[kPollBatch];
  for (;;) {
    if (s->send_notify_mode && prev_empty) {
      const int r = __ibvsock_wait_send_channel(ctx, kNotifyWaitMs);
      if (r < 0) return -1;
      if (r == 0) ZLOG_DBG(LogTopic::General, "Poll send_comp_channel timeout");
    }
    const int n = V().ibv_poll_cq(ctx->sendCQ, kPollBatch, wcs);
    if (n < 0) continue;
    prev_empty = n == 0;
    bool done = false;
    for (int i = 0; i < n; ++i) {
      const ibv_wc& wc = wcs[i];
      if (wc.status != IBV_WC_SUCCESS) {
        ZLOG_DBG(LogTopic::General, "Connection status={}", __ibvsock_wc_status_str(wc.status));
        return -1;
      }
      switch (wc.opcode) {
        case IBV_WC_RDMA_READ:
        case IBV_WC_RDMA_WRITE:
          if (wc.wr_id == last) {
            if (!done_for_others.empty()) {
              ZLOG_WARN(LogTopic::General, "Completion map size expected=0 current={} qp_num={}",
                        done_for_others.size(), ctx->qp != nullptr ? ctx->qp->qp_num : 0);
              return -1;
            }
            done = true;
          } else if (wc.wr_id < first || wc.wr_id > last) {
            done_for_others[wc.wr_id] = static_cast<int>(wc.opcode);
          } else {
            done_for_others.erase(wc.wr_id);
          }
          break;
        case IBV_WC_SEND:
          if (ctx->pending_sends == 0) {
            ZLOG_WARN(LogTopic::General, "Received bad/unexpected send completion.");
            return -1;
          }
          ctx->pending_sends--;
          break;
        default:
          ZLOG_WARN(LogTopic::General, "Received unexpected CQ opcode={}", static_cast<int>(wc.opcode));
          return -1;
      }
    }
    if (done) return 0;
  }
}

int SingleOp(IBVSocket* s, ibv_wr_opcode op, const void* region, const void* local, uint64_t len, uint32_t lkey,
             uint64_t raddr, uint64_t rkey) {
  IBVCommContext* ctx = s->comm_ctx;
  if (ctx == nullptr || ctx->qp == nullptr) return -1;
  if (rkey > std::numeric_limits<uint32_t>::max() || len > std::numeric_limits<uint32_t>::max()) {
    ZLOG_WARN(LogTopic::General, "Refusing a one-sided transfer. len={} rkey={}", len, rkey);
    return -1;
  }
  if (lkey == 0) {
    const uint64_t at = reinterpret_cast<uint64_t>(local);
    const uint64_t span = SpanOf(region, 1, &at, &len);
    if (span == 0 || !__ibvsock_get_buff_key(ctx, region, span, &lkey)) {
      ZLOG_WARN(LogTopic::General, "no local key localBuf={}", region);
      return -1;
    }
  }
  const uint64_t id = ctx->rdma_wr_id.fetch_add(1);
  ibv_sge sge{reinterpret_cast<uint64_t>(local), static_cast<uint32_t>(len), lkey};
  ibv_send_wr wr = __ibvsock_signaled_wr(id, &sge, op);
  wr.wr.rdma.remote_addr = raddr;
  wr.wr.rdma.rkey = static_cast<uint32_t>(rkey);
  ibv_send_wr* bad = nullptr;
  s->rdma_chains++;
  s->rdma_requests++;
  if (V().ibv_post_send(ctx->qp, &wr, &bad) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to post send err={} opcode={} qp_num={}", ErrText(),
              static_cast<int>(op), ctx->qp->qp_num);
    return -1;
  }
  return __ibvsock_wait4rdma_complete(s, id, id);
}

// One request of a vector operation.
struct Piece {
  uint64_t local;
  uint32_t len;
  uint64_t remote;
  bool closes;  // the chain ends with this request
};

// Cuts the entries into requests and marks where chains close: without a
// budget one request per entry, 65 per chain; with one, pieces of at most
// the budget left, the chain closing when the budget is used up exactly,
// after 65 requests, or at every piece of the last entry.
bool CutPieces(uint32_t count, const uint64_t* locals, const uint64_t* lens, const uint64_t* remotes,
               uint64_t submit_kb, std::vector<Piece>* out) {
  const uint64_t budget = submit_kb == 0 ? 0 : std::min<uint64_t>(submit_kb * 1024, kMaxBudget);
  uint32_t in_chain = 0;
  uint64_t left = budget;
  for (uint32_t k = 0; k < count; ++k) {
    if (budget == 0 && lens[k] > std::numeric_limits<uint32_t>::max()) return false;
    uint64_t done = 0;
    // An empty entry still moves (nothing); it takes one request so that
    // the chain arithmetic stays that of the entries.
    do {
      const uint64_t rest = lens[k] - done;
      const uint64_t take = budget == 0 ? rest : std::min(left, rest);
      Piece p{locals[k] + done, static_cast<uint32_t>(take), remotes[k] + done, false};
      if (budget != 0) {
        ZLOG_DBG(LogTopic::General,
                 "Init wr i={} len={} addr={:x} remote_addr={:x} j={} start={:x} rbuf={:x} len={} offset={} "
                 "remainder={}",
                 in_chain, take, p.local, p.remote, k, locals[k], remotes[k], lens[k], done, rest - take);
      }
      done += take;
      ++in_chain;
      if (budget != 0) left -= take;
      const bool last_entry = k + 1 == count;
      if (budget == 0) {
        p.closes = in_chain == kIbvMaxChain || last_entry;
      } else {
        p.closes = left == 0 || in_chain == kIbvMaxChain || last_entry;
      }
      if (p.closes) {
        in_chain = 0;
        left = budget;
      }
      out->push_back(p);
    } while (done < lens[k]);
  }
  return true;
}

int VectorOp(IBVSocket* s, ibv_wr_opcode op, const char* region, uint32_t count, const uint64_t* locals,
             const uint64_t* lens, uint32_t lkey, const uint64_t* remotes, uint64_t rkey) {
  IBVCommContext* ctx = s->comm_ctx;
  if (ctx == nullptr || ctx->qp == nullptr) return -1;
  // The request descriptors hold at most 257 entries; a larger count here
  // is a caller's fault and never reaches the device.
  if (count > kIbvMaxEntries || rkey > std::numeric_limits<uint32_t>::max()) {
    ZLOG_WARN(LogTopic::General, "Refusing a one-sided vector. num_sgl={} rkey={}", count, rkey);
    return -1;
  }
  if (count == 0) return 0;
  if (lkey == 0) {
    const uint64_t span = SpanOf(region, count, locals, lens);
    if (span == 0 || !__ibvsock_get_buff_key(ctx, region, span, &lkey)) {
      ZLOG_INFO(LogTopic::General, "No local key localBuf={}", static_cast<const void*>(region));
      return -1;
    }
  }
  std::vector<Piece> pieces;
  if (!CutPieces(count, locals, lens, remotes, s->submit_size_kb, &pieces)) {
    ZLOG_WARN(LogTopic::General, "Refusing a one-sided vector. num_sgl={} rkey={}", count, rkey);
    return -1;
  }
  std::vector<ibv_sge> sges(kIbvMaxChain);
  std::vector<ibv_send_wr> wrs(kIbvMaxChain);
  size_t at = 0;
  while (at < pieces.size()) {
    size_t n = 0;
    for (;;) {
      const Piece& p = pieces[at + n];
      sges[n] = ibv_sge{p.local, p.len, lkey};
      ibv_send_wr& wr = wrs[n];
      wr = ibv_send_wr{};
      wr.wr_id = ctx->rdma_wr_id.fetch_add(1);
      wr.sg_list = &sges[n];
      wr.num_sge = 1;
      wr.opcode = op;
      wr.wr.rdma.remote_addr = p.remote;
      wr.wr.rdma.rkey = static_cast<uint32_t>(rkey);
      if (n > 0) wrs[n - 1].next = &wr;
      ++n;
      if (p.closes) break;
    }
    wrs[n - 1].send_flags = IBV_SEND_SIGNALED;
    const uint64_t first_id = wrs[0].wr_id;
    const uint64_t last_id = wrs[n - 1].wr_id;
    ibv_send_wr* bad = nullptr;
    s->rdma_chains++;
    s->rdma_requests += n;
    if (V().ibv_post_send(ctx->qp, &wrs[0], &bad) != 0) {
      ZLOG_INFO(LogTopic::General,
                "Failed to post send err={} opcode={} qp_num={} num_sgl={} i={} start_id={} err_id={}", ErrText(),
                static_cast<int>(op), ctx->qp->qp_num, count, n, first_id, bad != nullptr ? bad->wr_id : 0);
      return -1;
    }
    if (__ibvsock_wait4rdma_complete(s, first_id, last_id) != 0) {
      ZLOG_INFO(LogTopic::General, "Wait cq");
      return -1;
    }
    at += n;
  }
  return 0;
}

}  // namespace

void __ibvsock_register_live_ctx(IBVCommContext* ctx) {
  std::lock_guard<std::mutex> lk(LiveMutex());
  Live().insert(ctx);
}

void __ibvsock_unregister_live_ctx(IBVCommContext* ctx) {
  std::lock_guard<std::mutex> lk(LiveMutex());
  Live().erase(ctx);
}

void __ibvsock_drop_worker_mrs(IBVCommContext* ctx) {
  if (ctx->workerMR == nullptr) return;
  std::lock_guard<std::mutex> lk(ctx->workerMR_lock);
  DropOverlapping(*ctx->workerMR, 0, std::numeric_limits<uintptr_t>::max());
}

void ibvsock_forget_buffer(const void* start, uint64_t len) {
  const auto lo = reinterpret_cast<uintptr_t>(start);
  const uintptr_t hi =
      len > std::numeric_limits<uintptr_t>::max() - lo ? std::numeric_limits<uintptr_t>::max() : lo + len;
  std::lock_guard<std::mutex> lk(LiveMutex());
  for (IBVCommContext* ctx : Live()) {
    std::lock_guard<std::mutex> mlk(ctx->workerMR_lock);
    DropOverlapping(*ctx->workerMR, lo, hi);
  }
}

int ibvsock_read(IBVSocket* s, const void* region, const void* local, uint64_t len, uint32_t lkey, uint64_t raddr,
                 uint64_t rkey) {
  return SingleOp(s, IBV_WR_RDMA_READ, region, local, len, lkey, raddr, rkey);
}

int ibvsock_write(IBVSocket* s, const void* region, const void* local, uint64_t len, uint32_t lkey,
                  uint64_t raddr, uint64_t rkey) {
  return SingleOp(s, IBV_WR_RDMA_WRITE, region, local, len, lkey, raddr, rkey);
}

int ibvsock_readv(IBVSocket* s, const char* region, uint32_t count, const uint64_t* local_addrs,
                  const uint64_t* lens, uint32_t lkey, const uint64_t* remote_addrs, uint64_t rkey) {
  return VectorOp(s, IBV_WR_RDMA_READ, region, count, local_addrs, lens, lkey, remote_addrs, rkey);
}

int ibvsock_writev(IBVSocket* s, const char* region, uint32_t count, const uint64_t* local_addrs,
                   const uint64_t* lens, uint32_t lkey, const uint64_t* remote_addrs, uint64_t rkey) {
  return VectorOp(s, IBV_WR_RDMA_WRITE, region, count, local_addrs, lens, lkey, remote_addrs, rkey);
}
