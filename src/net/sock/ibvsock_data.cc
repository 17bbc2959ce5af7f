// Two-sided transfers of the ibvsock_ layer: message sends in buffer-sized
// pieces, receives that never span two messages, zero-copy receive and send,
// the credit protocol that keeps a sender from overrunning the peer's posted
// receives, the completion waits and the connection probe.
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/backtrace.h"
#include "common/err_text.h"
#include "common/logger.h"
#include "common/time.h"
#include "net/sock/ibvsock.h"
#include "net/sock/ibvsock_internal.h"
#include "net/sock/sock_settings.h"

namespace {

constexpr int kRecvForeverSliceMs = 1048576;
constexpr int kAckBatch = 64;
constexpr int kSendPollBatch = 128;
constexpr uint64_t kSendWaitCapMs = 5000;
// A zero-copy hand-out entry that lies in no receive buffer (carried bytes):
// nothing to post again.
constexpr uint32_t kZcopyNoPost = UINT32_MAX;

void Break(IBVSocket* s) { s->err_state = -1; }

int WaitSendCompletions(IBVSocket* s, uint32_t sends, uint32_t writes, uint32_t reads, uint64_t floor_ms);

bool HasCarry(const IBVCommContext* ctx) { return ctx->carry_at < ctx->carry_len; }

// Keeps `n` bytes past a zero-copy hand-out for the next receive, in the
// store the hand-out does not use.
void Carry(IBVCommContext* ctx, const char* from, uint32_t n, bool handed_from_carry) {
  if (handed_from_carry) ctx->carry_cur ^= 1u;
  std::vector<char>& store = ctx->carry[ctx->carry_cur];
  if (store.size() < n) store.resize(std::max<size_t>(n, ctx->buf_size));
  memcpy(store.data(), from, n);
  ctx->carry_len = n;
  ctx->carry_at = 0;
}

void* Cm(IBVSocket* s) { return static_cast<void*>(s->cm_id); }

int PostSendWr(IBVCommContext* ctx, ibv_send_wr* wr) {
  ibv_send_wr* bad = nullptr;
  if (V().ibv_post_send(ctx->qp, wr, &bad) != 0) {
    ZLOG_INFO(LogTopic::General, "Failed to post send err={} opcode={} qp_num={}", ErrText(),
              static_cast<int>(wr->opcode), ctx->qp != nullptr ? ctx->qp->qp_num : 0);
    return -1;
  }
  return 0;
}

// Credit rule 1: after every successful two-sided send.
void __ibvsock_qos_on_send_upd_counters(IBVCommContext* ctx) {
  ctx->send_bufs_left -= 1;
  ctx->recv_bufs_left = static_cast<int32_t>(ctx->buf_num) - 1;
}

// Credit rule 2: after every received message; when the peer has used up
// its credits, the one-byte credit packet goes at once.
int __ibvsock_qos_on_recv(IBVSocket* s) {
  IBVCommContext* ctx = s->comm_ctx;
  ctx->recv_bufs_left -= 1;
  ctx->send_bufs_left = static_cast<int32_t>(ctx->buf_num) - 1;
  if (ctx->recv_bufs_left > 0) return 0;
  uint32_t slot = 0;
  if (__ibvsock_take_send_slot(s, &slot) != 0) return -1;
  ctx->pending_sends++;
  if (__ibvsock_post_send(s, slot, 1) != 0) {
    ctx->pending_sends--;
    return -1;
  }
  __ibvsock_qos_on_send_upd_counters(ctx);
  return 0;
}

// Waits for one receive completion: 1 taken, 0 time-out, -1 failure.
int __ibvsock_wait4recv_complete_event(IBVSocket* s, int timeout_ms, ibv_wc* wc) {
  IBVCommContext* ctx = s->comm_ctx;
  int n = V().ibv_poll_cq(ctx->recvCQ, 1, wc);
  if (n < 0) {
    ZLOG_WARN(LogTopic::General, "Failed to poll cq result={} cm={}", n, Cm(s));
    return -1;
  }
  if (s->err_state != 0) {
    ZLOG_WARN(LogTopic::General, "err_state={} cm={}", s->err_state.load(), Cm(s));
    return -1;
  }
  if (n > 0) return 1;

  TimeFine clock;
  int64_t left = timeout_ms;
  const int step = static_cast<int>(std::max<uint32_t>(s->timeout_ms, 1));
  for (;;) {
    const int slice = left < 0 ? step : static_cast<int>(std::min<int64_t>(left, step));
    epoll_event ev{};
    const int r = epoll_wait(s->epoll_fd, &ev, 1, slice);
    const int wait_err = errno;
    if (s->err_state != 0) {
      ZLOG_WARN(LogTopic::General, "err_state={} cm={}", s->err_state.load(), Cm(s));
      return -1;
    }
    if (r < 0) {
      if (wait_err == EINTR) continue;
      ZLOG_WARN(LogTopic::General, "Epoll error={} cm={}", ErrText(wait_err), Cm(s));
      return -1;
    }
    if (r == 0) {
      if (left != 0 && ibvsock_check_conn(s) != 0) return -1;
      if (left >= 0) {
        left -= slice;
        if (left <= 0) return 0;
      }
      continue;
    }
    if (ev.data.fd == ctx->compChannel->fd) {
      ibv_cq* cq = nullptr;
      void* cq_ctx = nullptr;
      if (V().ibv_get_cq_event(ctx->compChannel, &cq, &cq_ctx) != 0) {
        ZLOG_WARN(LogTopic::General, "Failed to get cq event err={}", ErrText());
        return -1;
      }
      if (cq != ctx->recvCQ) {
        ZLOG_WARN(LogTopic::General, "Event for unknown cq={}", static_cast<void*>(cq));
        return -1;
      }
      if (V().ibv_req_notify_cq(ctx->recvCQ, 0) != 0) {
        ZLOG_WARN(LogTopic::General, "Failed to request cq notification err={}", ErrText());
        return -1;
      }
      if (++ctx->recv_events_unacked >= kAckBatch) {
        V().ibv_ack_cq_events(ctx->recvCQ, ctx->recv_events_unacked);
        ctx->recv_events_unacked = 0;
      }
      n = V().ibv_poll_cq(ctx->recvCQ, 1, wc);
      if (n > 0) return 1;
      if (n < 0) {
        ZLOG_WARN(LogTopic::General, "Failed to poll cq result={}", n);
        return -1;
      }
      continue;
    }
    if (s->cm_channel != nullptr && ev.data.fd == s->cm_channel->fd) {
      rdma_cm_event* cev = nullptr;
      if (V().rdma_get_cm_event(s->cm_channel, &cev) != 0 || cev == nullptr) {
        ZLOG_WARN(LogTopic::General, "Failed to get event cm={} err={}", Cm(s), ErrText());
        Break(s);
        return -1;
      }
      const rdma_cm_event_type type = cev->event;
      const char* name = V().rdma_event_str != nullptr ? V().rdma_event_str(type) : "";
      if (type == RDMA_CM_EVENT_DISCONNECTED || type == RDMA_CM_EVENT_UNREACHABLE) {
        ZLOG_WARN(LogTopic::General, "Unexpected event={} cm={}", name, Cm(s));
        V().rdma_ack_cm_event(cev);
        Break(s);
        return -1;
      }
      ZLOG_WARN(LogTopic::General, "Ignore event={} cm={}", name, Cm(s));
      V().rdma_ack_cm_event(cev);
      const uint64_t used = clock.ElapsedMS();
      if (s->timeout_ms > 0 && used > s->timeout_ms) {
        ZLOG_WARN(LogTopic::General, "Stop recv complete event={} id={} timeout={} used={}ms", name, Cm(s),
                  timeout_ms, used);
        return 0;
      }
    }
  }
}

// Takes one received message: 1 taken (credit rule 2 done), 0 time-out, -1.
int __ibvsock_recv_wc(IBVSocket* s, int timeout_ms, ibv_wc* wc) {
  const int r = __ibvsock_wait4recv_complete_event(s, timeout_ms, wc);
  if (r < 0) {
    ZLOG_WARN(LogTopic::General, "Retried completion event result={} cm={}", r, Cm(s));
    return r;
  }
  if (r == 0) {
    if (timeout_ms != 0 && s->timeout_log) {
      ZLOG_WARN(LogTopic::General, "Waiting for recv completion timedout={}ms cm={}", timeout_ms, Cm(s));
    }
    return 0;
  }
  if (wc->status != IBV_WC_SUCCESS || s->err_state != 0) {
    ZLOG_DBG(LogTopic::General, "Connection ib sock wc_status={}, cm_id={}, err state={}",
             __ibvsock_wc_status_str(wc->status), Cm(s), s->err_state.load());
    return -1;
  }
  if (wc->wr_id < 1 || wc->wr_id > s->comm_ctx->buf_num) {
    ZLOG_WARN(LogTopic::General, "Completion for unknown/invalid. wr_id={}", wc->wr_id);
    return -1;
  }
  ZLOG_CTX(LogTopic::General, "Received {} bytes", wc->byte_len);
  if (__ibvsock_qos_on_recv(s) != 0) return -1;
  return 1;
}

// Credit rule 3: without credits the peer's credit packet must come next.
// 1 go on, 0 time-out, -1 failure (a packet of another length breaks the
// connection).
int __ibvsock_qos_on_send_wait(IBVSocket* s, int timeout_ms) {
  IBVCommContext* ctx = s->comm_ctx;
  if (ctx->send_bufs_left > 0) return 1;
  ibv_wc wc{};
  const int r = __ibvsock_recv_wc(s, timeout_ms, &wc);
  if (r <= 0) return r;
  if (wc.byte_len != 1) {
    ZLOG_WARN(LogTopic::General, "Received flow control packet length mismatch. length={}", wc.byte_len);
    Break(s);
    return -1;
  }
  if (__ibvsock_post_recv(ctx, static_cast<uint32_t>(wc.wr_id - 1)) != 0) return -1;
  return 1;
}

int64_t __ibvsock_recv_continue_incomplete(IBVSocket* s, void* buf, uint64_t len) {
  IBVCommContext* ctx = s->comm_ctx;
  IBVIncompleteRecv& in = ctx->incomplete_recv;
  const uint32_t index = static_cast<uint32_t>(in.wc.wr_id - 1);
  const uint64_t rest = in.wc.byte_len - in.consumed;
  const char* from = ctx->recv_bufs[index] + in.consumed;
  if (len < rest) {
    memcpy(buf, from, len);
    in.consumed += static_cast<uint32_t>(len);
    return static_cast<int64_t>(len);
  }
  memcpy(buf, from, rest);
  in.available = false;
  in.consumed = 0;
  if (__ibvsock_post_recv(ctx, index) != 0) {
    Break(s);
    return -1;
  }
  return static_cast<int64_t>(rest);
}

// Counts off one completion of a kind the send wait still expects; false
// (logged) when its id is not one of that kind's or none was outstanding.
// The lines carry the name of the wait they belong to.
bool TakeCompletion(bool id_ok, uint64_t wr_id, const char* kind, const char* what, uint32_t* due) {
  constexpr const char* kFn = "__ibvsock_wait4total_send_complete";
  if (!id_ok) {
    ZLOG_FN(LogTopic::General, LogWarn, kFn, "Bad {} completion wr_id. wr_id={}", kind, wr_id);
    return false;
  }
  if (*due == 0) {
    ZLOG_FN(LogTopic::General, LogWarn, kFn, "Received bad/unexpected {} completion", what);
    return false;
  }
  (*due)--;
  return true;
}

int CreditWaitMs() {
  return static_cast<int>(std::max<uint32_t>(SockSettings::Get().rdma_credit_wait_ms.load(), 1));
}

// A send credit and then a send slot; false (the connection broken) when
// either cannot be had.
bool TakeCreditAndSlot(IBVSocket* s, uint32_t* slot) {
  if (__ibvsock_qos_on_send_wait(s, CreditWaitMs()) <= 0 || __ibvsock_take_send_slot(s, slot) != 0) {
    Break(s);
    return false;
  }
  return true;
}

}  // namespace

// ---- posting ----

int __ibvsock_post_recv(IBVCommContext* ctx, uint32_t index) {
  ibv_sge sge{};
  sge.addr = reinterpret_cast<uint64_t>(ctx->recv_bufs[index]);
  sge.length = ctx->buf_size;
  sge.lkey = ctx->recvMR->lkey;
  ibv_recv_wr wr{};
  wr.wr_id = index + 1;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  ibv_recv_wr* bad = nullptr;
  if (V().ibv_post_recv(ctx->qp, &wr, &bad) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to recv ibv post. err={}", ErrText());
    return -1;
  }
  return 0;
}

int __ibvsock_post_send(IBVSocket* s, uint32_t slot, uint32_t len) {
  IBVCommContext* ctx = s->comm_ctx;
  ibv_sge sge{};
  sge.addr = reinterpret_cast<uint64_t>(ctx->send_bufs[slot]);
  sge.length = len;
  sge.lkey = ctx->sendMR->lkey;
  ibv_send_wr wr = __ibvsock_signaled_wr(slot + 2, &sge, IBV_WR_SEND);
  return PostSendWr(ctx, &wr);
}

int __ibvsock_take_send_slot(IBVSocket* s, uint32_t* slot) {
  IBVCommContext* ctx = s->comm_ctx;
  if (ctx->pending_sends >= ctx->buf_num) {
    if (__ibvsock_wait4total_send_complete(s, ctx->pending_sends, 0, 0) != 0) return -1;
    ctx->pending_sends = 0;
  }
  *slot = ctx->pending_sends;
  return 0;
}

int __ibvsock_post_write(IBVSocket* s, const void* buf, uint32_t len, uint32_t lkey) {
  IBVCommContext* ctx = s->comm_ctx;
  if (s->remote_dest == nullptr) return -1;
  ibv_sge sge{reinterpret_cast<uint64_t>(buf), len, lkey};
  ibv_send_wr wr = __ibvsock_signaled_wr(kIbvWrControlWrite, &sge, IBV_WR_RDMA_WRITE);
  wr.wr.rdma.remote_addr = s->remote_dest->control_addr;
  wr.wr.rdma.rkey = s->remote_dest->rkey;
  if (PostSendWr(ctx, &wr) != 0) return -1;
  if (__ibvsock_wait4total_send_complete(s, ctx->pending_sends, 1, 0) != 0) return -1;
  ctx->pending_sends = 0;
  return 0;
}

int __ibvsock_post_read(IBVSocket* s) {
  IBVCommContext* ctx = s->comm_ctx;
  if (s->remote_dest == nullptr) return -1;
  ibv_sge sge{reinterpret_cast<uint64_t>(&ctx->control_reset_word), sizeof(ctx->control_reset_word),
              ctx->controlResetMR->lkey};
  ibv_send_wr wr = __ibvsock_signaled_wr(kIbvWrProbeRead, &sge, IBV_WR_RDMA_READ);
  wr.wr.rdma.remote_addr = s->remote_dest->control_addr;
  wr.wr.rdma.rkey = s->remote_dest->rkey;
  ibv_send_wr* bad = nullptr;
  if (V().ibv_post_send(ctx->qp, &wr, &bad) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to post send err={} opcode={} qp_num={}", ErrText(),
              static_cast<int>(wr.opcode), ctx->qp->qp_num);
    return -1;
  }
  return 0;
}

const char* __ibvsock_wc_status_str(int status) {
  switch (status) {
    case 5: return "work request flush error";
    case 12: return "retries exceeded error";
    case 20: return "response timeout error";
    default: return "<undefined>";
  }
}

// ---- send-queue completions ----

int __ibvsock_wait_send_channel(IBVCommContext* ctx, int wait_ms) {
  pollfd p{ctx->send_comp_channel->fd, POLLIN, 0};
  int ret = poll(&p, 1, wait_ms);
  while (ret < 0 && errno == EINTR) ret = poll(&p, 1, wait_ms);
  if (ret < 0) {
    ZLOG_WARN(LogTopic::General, "Failed to poll send_comp_channel ret={} err={}", ret, ErrText());
    return -1;
  }
  if (ret == 0) return 0;
  if ((p.revents & (POLLERR | POLLHUP)) != 0) {
    ZLOG_WARN(LogTopic::General, "Get error events=0x{:x}", static_cast<unsigned>(p.revents));
    return -1;
  }
  ibv_cq* cq = nullptr;
  void* cq_ctx = nullptr;
  ret = V().ibv_get_cq_event(ctx->send_comp_channel, &cq, &cq_ctx);
  if (ret != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to get cq event ret={} err={}", ret, ErrText());
    return -1;
  }
  ret = V().ibv_req_notify_cq(ctx->sendCQ, 0);
  if (ret != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to notify cq ret={} err={}", ret, ErrText());
    return -1;
  }
  if (++ctx->send_events_unacked >= kAckBatch) {
    V().ibv_ack_cq_events(ctx->sendCQ, ctx->send_events_unacked);
    ctx->send_events_unacked = 0;
  }
  return 1;
}

int __ibvsock_wait4total_send_complete(IBVSocket* s, uint32_t sends, uint32_t writes, uint32_t reads) {
  return WaitSendCompletions(s, sends, writes, reads, 0);
}

namespace {

// The send-queue wait behind __ibvsock_wait4total_send_complete and the
// probe. It gives up after a time that grows with the requests it waits for,
// or after `floor_ms` when that is longer. A wait with a floor also ends as
// soon as the connection is broken (by its owner or the accept thread).
int WaitSendCompletions(IBVSocket* s, uint32_t sends, uint32_t writes, uint32_t reads, uint64_t floor_ms) {
  IBVCommContext* ctx = s->comm_ctx;
  const uint64_t total = static_cast<uint64_t>(sends) + writes + reads;
  if (total == 0) return 0;
  const uint64_t step = std::max<uint64_t>(s->timeout_ms, 1);
  const int chan_wait = static_cast<int>(std::min<uint64_t>(total * step, 1000));
  TimeFine clock;
  bool first = true;
  bool prev_empty = false;
  uint64_t limit_ms = 0;
  uint64_t expected = total;
  ibv_wc wcs[kSendPollBatch];
  for (;;) {
    bool polled = true;
    if (s->send_notify_mode && prev_empty) {
      const int r = __ibvsock_wait_send_channel(ctx, chan_wait);
      if (r < 0) return -1;
      if (r == 0) {
        ZLOG_DBG(LogTopic::General, "Poll send_comp_channel timeout");
        polled = false;
      }
    }
    if (polled) {
      const int n = V().ibv_poll_cq(ctx->sendCQ, kSendPollBatch, wcs);
      if (n < 0) {
        ZLOG_WARN(LogTopic::General, "Bad ibv_poll_cq result. num_elements={}", n);
        return -1;
      }
      if (first) {
        expected = total - std::min<uint64_t>(total, static_cast<uint64_t>(n));
        limit_ms = std::max(std::min<uint64_t>(expected * step, kSendWaitCapMs), floor_ms);
        first = false;
      }
      prev_empty = n == 0;
      for (int i = 0; i < n; ++i) {
        const ibv_wc& wc = wcs[i];
        if (wc.status != IBV_WC_SUCCESS || s->err_state != 0) {
          ZLOG_WARN(LogTopic::General,
                    "Connection IBVSocket (wait for total send completion). wc_status={}, status_msg={}",
                    static_cast<int>(wc.status), __ibvsock_wc_status_str(wc.status));
          return -1;
        }
        switch (wc.opcode) {
          case IBV_WC_SEND:
            if (!TakeCompletion(wc.wr_id - 2 < ctx->buf_num, wc.wr_id, "send", "send", &sends)) return -1;
            break;
          case IBV_WC_RDMA_WRITE:
            if (!TakeCompletion(wc.wr_id == kIbvWrControlWrite, wc.wr_id, "write", "RDMA write", &writes)) {
              return -1;
            }
            break;
          case IBV_WC_RDMA_READ:
            if (!TakeCompletion(wc.wr_id == kIbvWrProbeRead, wc.wr_id, "read", "RDMA read", &reads)) return -1;
            break;
          default:
            ZLOG_WARN(LogTopic::General, "Bad/unexpected completion opcode. op_code={}",
                      static_cast<int>(wc.opcode));
            return -1;
        }
      }
    }
    if (sends == 0 && writes == 0 && reads == 0) return 0;
    if (floor_ms != 0 && s->err_state != 0) return -1;
    if (!first && clock.ElapsedMS() >= limit_ms) {
      ZLOG_WARN(LogTopic::General, "Failed to send {} request within {}ms timeout", expected, limit_ms);
      return -1;
    }
  }
}

}  // namespace

// ---- message send and receive ----

int64_t ibvsock_send(IBVSocket* s, const void* buf, uint64_t len, int) {
  if (s->err_state != 0 || s->comm_ctx == nullptr) {
    ZLOG_DBG(LogTopic::General, "err state is {}, cm_id is {}", s->err_state.load(), Cm(s));
    return -1;
  }
  IBVCommContext* ctx = s->comm_ctx;
  const char* p = static_cast<const char*>(buf);
  uint64_t off = 0;
  while (off < len) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(ctx->buf_size, len - off));
    uint32_t slot = 0;
    if (!TakeCreditAndSlot(s, &slot)) return kIbvEcomm;
    memcpy(ctx->send_bufs[slot], p + off, piece);
    ctx->pending_sends++;
    if (__ibvsock_post_send(s, slot, piece) != 0) {
      ctx->pending_sends--;
      Break(s);
      return kIbvEcomm;
    }
    __ibvsock_qos_on_send_upd_counters(ctx);
    off += piece;
  }
  return static_cast<int64_t>(len);
}

int64_t ibvsock_recvT(IBVSocket* s, void* buf, uint64_t len, int, int timeout_ms) {
  if (s->err_state != 0 || s->comm_ctx == nullptr) {
    ZLOG_DBG(LogTopic::General, "err_state={} cm={}", s->err_state.load(), Cm(s));
    return -1;
  }
  IBVCommContext* ctx = s->comm_ctx;
  if (HasCarry(ctx)) {
    // Like the rest of a message: never more than the carried bytes.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, ctx->carry_len - ctx->carry_at));
    memcpy(buf, ctx->carry[ctx->carry_cur].data() + ctx->carry_at, n);
    ctx->carry_at += n;
    return static_cast<int64_t>(n);
  }
  if (!ctx->incomplete_recv.available) {
    int r = __ibvsock_qos_on_send_wait(s, timeout_ms);
    if (r == 0) return kIbvTimedOut;
    if (r < 0) {
      Break(s);
      return kIbvEcomm;
    }
    r = __ibvsock_recv_wc(s, timeout_ms, &ctx->incomplete_recv.wc);
    if (r == 0) return kIbvTimedOut;
    if (r < 0) {
      Break(s);
      return kIbvEcomm;
    }
    ctx->incomplete_recv.available = true;
    ctx->incomplete_recv.consumed = 0;
  }
  return __ibvsock_recv_continue_incomplete(s, buf, len);
}

int64_t ibvsock_recv(IBVSocket* s, void* buf, uint64_t len, int flags) {
  for (;;) {
    const int64_t r = ibvsock_recvT(s, buf, len, flags, kRecvForeverSliceMs);
    if (r != kIbvTimedOut) return r;
  }
}

// ---- zero copy ----

int64_t ibvsock_zcopy_recvT(IBVSocket* s, iovec** out, uint64_t len, int, int timeout_ms) {
  if (s->err_state != 0 || s->comm_ctx == nullptr) {
    ZLOG_DBG(LogTopic::General, "Error state={} cm_id=", s->err_state.load());
    return -1;
  }
  IBVCommContext* ctx = s->comm_ctx;
  int r = __ibvsock_qos_on_send_wait(s, timeout_ms);
  if (r == 0) return kIbvTimedOut;
  if (r < 0) {
    Break(s);
    return kIbvEcomm;
  }
  const uint32_t start = ctx->zcopy_count;
  uint64_t total = 0;
  bool from_carry = false;
  IBVIncompleteRecv& in = ctx->incomplete_recv;
  if (HasCarry(ctx) && len > 0 && ctx->zcopy_count < ctx->buf_num) {
    // Bytes an earlier hand-out carried over come first; they lie in no
    // receive buffer, so nothing is posted for them.
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(ctx->carry_len - ctx->carry_at, len));
    ctx->zcopy_iovs[ctx->zcopy_count] = iovec{ctx->carry[ctx->carry_cur].data() + ctx->carry_at, take};
    ctx->zcopy_indices[ctx->zcopy_count] = kZcopyNoPost;
    ctx->zcopy_count++;
    ctx->carry_at += take;
    total += take;
    from_carry = true;
  } else if (in.available && len > 0 && ctx->zcopy_count < ctx->buf_num) {
    // A message a plain receive began (a request header with the first data
    // behind it) comes first, from where that receive stopped: waiting for
    // new messages would skip its bytes. Its buffer is posted again with the
    // others.
    const uint32_t index = static_cast<uint32_t>(in.wc.wr_id - 1);
    const uint32_t rest = in.wc.byte_len - in.consumed;
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(rest, len));
    char* at = ctx->recv_bufs[index] + in.consumed;
    ctx->zcopy_iovs[ctx->zcopy_count] = iovec{at, take};
    ctx->zcopy_indices[ctx->zcopy_count] = index;
    ctx->zcopy_count++;
    total += take;
    if (take < rest) Carry(ctx, at + take, rest - take, false);
    in.available = false;
    in.consumed = 0;
  }
  while (total < len && ctx->zcopy_count < ctx->buf_num) {
    ibv_wc wc{};
    r = __ibvsock_recv_wc(s, timeout_ms, &wc);
    if (r == 0) return kIbvTimedOut;
    if (r < 0) {
      Break(s);
      return kIbvEcomm;
    }
    const uint32_t index = static_cast<uint32_t>(wc.wr_id - 1);
    uint32_t take = wc.byte_len;
    if (total + take > len) {
      // The sender packed more behind the wanted bytes (the next request's
      // header, say): those are the next receive's, as the rest of a message
      // a plain receive did not read to the end.
      take = static_cast<uint32_t>(len - total);
      Carry(ctx, ctx->recv_bufs[index] + take, wc.byte_len - take, from_carry);
    }
    ctx->zcopy_iovs[ctx->zcopy_count] = iovec{ctx->recv_bufs[index], take};
    ctx->zcopy_indices[ctx->zcopy_count] = index;
    ctx->zcopy_count++;
    total += take;
  }
  *out = ctx->zcopy_iovs + start;
  return static_cast<int64_t>(total);
}

int ibvsock_zcopy_post_recvs(IBVSocket* s) {
  IBVCommContext* ctx = s->comm_ctx;
  if (ctx == nullptr) return -1;
  for (uint32_t k = 0; k < ctx->zcopy_count; ++k) {
    if (ctx->zcopy_indices[k] == kZcopyNoPost) continue;
    if (__ibvsock_post_recv(ctx, ctx->zcopy_indices[k]) != 0) {
      ZLOG_ERR(LogTopic::General, "Failed to post recv res={}", -1);
      ctx->zcopy_count = 0;
      Break(s);
      return -1;
    }
  }
  ctx->zcopy_count = 0;
  return 0;
}

int64_t ibvsock_zcopy_send(IBVSocket* s, const void* buf, uint64_t len, int flags, void* mem_ctx) {
  if (s->err_state != 0 || s->comm_ctx == nullptr) {
    ZLOG_DBG(LogTopic::General, "Error state={}, cm_id={}", s->err_state.load(), Cm(s));
    return -1;
  }
  IBVCommContext* ctx = s->comm_ctx;
  auto* from = static_cast<IBVCommContext*>(mem_ctx);
  // Data outside the memory context's receive region, or longer than one
  // buffer of this connection, goes as an ordinary (copying) send: posting
  // it would hand the device an address its key does not cover.
  const auto at = reinterpret_cast<uintptr_t>(buf);
  const bool inside =
      from != nullptr && from->recv_buf != nullptr && at >= reinterpret_cast<uintptr_t>(from->recv_buf) &&
      at + len <= reinterpret_cast<uintptr_t>(from->recv_buf) + 2ull * from->buf_num * from->buf_size;
  if (from == nullptr || from->pd != ctx->pd || !inside || len > ctx->buf_size) {
    return ibvsock_send(s, buf, len, flags);
  }
  uint32_t slot = 0;
  if (!TakeCreditAndSlot(s, &slot)) return kIbvEcomm;
  ibv_sge sge{at, static_cast<uint32_t>(len), from->recvMR->lkey};
  ibv_send_wr wr = __ibvsock_signaled_wr(slot + 2, &sge, IBV_WR_SEND);
  ctx->pending_sends++;
  if (PostSendWr(ctx, &wr) != 0) {
    ctx->pending_sends--;
    Break(s);
    return kIbvEcomm;
  }
  __ibvsock_qos_on_send_upd_counters(ctx);
  return static_cast<int64_t>(len);
}

void ibvsock_recv_buf_info(IBVSocket* s, uint32_t* buf_num, uint32_t* buf_size) {
  IBVCommContext* ctx = s->comm_ctx;
  const bool on = ctx != nullptr && ctx->zcopy_enabled;
  *buf_num = on ? ctx->buf_num : 0;
  *buf_size = on ? ctx->buf_size : 0;
}

void* ibvsock_get_mem_ctx(IBVSocket* s) { return s->comm_ctx; }

void ibvssock_get_parity_buf_info(IBVSocket* s, char** buf, uint32_t* size) {
  IBVCommContext* ctx = s->comm_ctx;
  *buf = ctx != nullptr ? ctx->parity_buf : nullptr;
  *size = ctx != nullptr ? ctx->parity_buf_size : 0;
}

// ---- checks ----

int ibvsock_nonblock_recv_check(IBVSocket* s) {
  if (s == nullptr) {
    ZLOG_WARN(LogTopic::General, "Sock is null");
    return -1;
  }
  ZLOG_DBG(LogTopic::General, "epoll_fd={} cm={}", s->epoll_fd, Cm(s));
  IBVCommContext* ctx = s->comm_ctx;
  if (ctx == nullptr) {
    ZLOG_WARN(LogTopic::General, "Sock context is null cm={}", Cm(s));
    return -1;
  }
  if (s->err_state != 0) {
    ZLOG_DBG(LogTopic::General, "err_state={} cm={}", s->err_state.load(), Cm(s));
    return -1;
  }
  if (ctx->incomplete_recv.available || HasCarry(ctx)) return 1;
  int r = __ibvsock_qos_on_send_wait(s, 0);
  if (r == 0) return 0;
  if (r < 0) {
    Break(s);
    return -1;
  }
  r = __ibvsock_recv_wc(s, 0, &ctx->incomplete_recv.wc);
  if (r == 0) return 0;
  if (r < 0) {
    Break(s);
    return -1;
  }
  ctx->incomplete_recv.available = true;
  ctx->incomplete_recv.consumed = 0;
  return 1;
}

int ibvsock_check_conn(IBVSocket* s) {
  IBVCommContext* ctx = s->comm_ctx;
  if (ctx == nullptr) return -1;
  s->probe_count++;
  {
    std::shared_lock<std::shared_mutex> lk(ctx->qp_lock);
    if (ctx->qp == nullptr) {
      ZLOG_WARN(LogTopic::General, "Detected QP null");
      DumpStack();
      Break(s);
      return -1;
    }
    ibv_qp_attr attr{};
    ibv_qp_init_attr init{};
    if (V().ibv_query_qp(ctx->qp, &attr, IBV_QP_STATE, &init) != 0 || attr.qp_state == IBV_QPS_ERR) {
      ZLOG_WARN(LogTopic::General, "Detected QP error state err={}", ErrText());
      Break(s);
      return -1;
    }
  }
  // The read is the question to the peer and the device's answer to it is
  // the verdict: a late answer says the machine is slow, not that the peer is
  // gone (a peer the transport cannot reach fails the read). Only a device
  // that neither answers nor fails it for the probe wait, far past any step,
  // is taken for a broken connection.
  const uint64_t wait_ms = std::max<uint32_t>(SockSettings::Get().rdma_probe_wait_ms.load(), 1);
  if (__ibvsock_post_read(s) != 0 || WaitSendCompletions(s, ctx->pending_sends, 0, 1, wait_ms) != 0) {
    Break(s);
    return -1;
  }
  ctx->pending_sends = 0;
  ctx->control_reset_word = 0;
  return 0;
}
