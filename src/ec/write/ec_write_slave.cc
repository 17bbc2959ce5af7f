// The slave's side of the erasure-coded write: its steps, its share as it
// comes from the master, and its part in the commit, answered with words on
// the head's connection.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/string_tk.h"
#include "ec/ec_prep_status_store.h"
#include "ec/write/ec_write_bits.h"
#include "ec/write/ec_write_chunk_msg_ex.h"
#include "ec/write/write_status.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "storage/chunk/session.h"

using namespace ec_write;

// ---------------------------------------------------------------------------
// The slave's request

bool ECWriteChunkMsgEx::ProcessSlave(RespCtx& ctx, Request& rq) {
  try {
    const bool received = Step(ctx, rq, AdmitAndLock(rq)) && Step(ctx, rq, OpenShare(rq)) &&
                          Step(ctx, rq, BeforeData(rq.file)) && ReceiveData(ctx, rq);
    if (received && !SlaveCommit(rq)) return Drop(rq);
  } catch (const SocketException& e) {
    LogSockException(e, rq.state);
    if (rq.state == WriteStatus::kDoCommit) {
      RecordPrepared(WriteStatus::kCommited);
    } else if (rq.state == WriteStatus::kPreCommit) {
      // The share arrived but was not written: the temp file keeps it, and
      // its record says so.
      KeepTempFile();
    }
    if (rq.file != nullptr) rq.file->next_offset.store(-1);
    return Drop(rq);
  }
  return Close(ctx, rq);
}

bool ECWriteChunkMsgEx::SlaveCommit(Request& rq) {
  const std::string from = sock_ != nullptr ? sock_->peer_name : std::string();
  env_->settings.ec_test_pause.At(ECPausePoint::kSlaveData, eid_);
  if (!fast_commit_) {
    SendWord(WriteStatus::kStart);
    rq.state = WriteStatus::kPreCommit;
    int64_t word = 0;
    sock_->RecvExactT(&word, sizeof(word), 0, WordWaitMs());
    if (word != WriteStatus::kDoCommit) {
      // The master gave the write up (or speaks out of turn): the share is
      // dropped and nothing is kept.
      ZLOG_INFO(LogTopic::Ec, "Unexpected opcode={}:{} status={} msg={} from={}", word, WriteStatus::ToStr(word),
                WriteStatus::ToStr(WriteStatus::kPreCommit), ToStr(), from);
      rq.state = WriteStatus::kStart;
      return false;
    }
  }
  env_->settings.ec_test_pause.At(ECPausePoint::kSlaveCommit, eid_);
  rq.result = DoFlush(rq.file);
  rq.state = WriteStatus::kDoCommit;
  env_->settings.ec_test_pause.At(ECPausePoint::kSlaveFlushed, eid_);
  SendWord((rq.result == ZarnErr_OK ? CountOrErr::Count(lcnt) : CountOrErr::Err(rq.result)).ToWire());
  rq.answered = true;
  if (rq.result != ZarnErr_OK) return true;
  int64_t word = 0;
  sock_->RecvExactT(&word, sizeof(word), 0, WordWaitMs());
  if (word == WriteStatus::kCommited) {
    rq.state = WriteStatus::kCommited;
    return true;
  }
  ZLOG_WARN(LogTopic::Ec, "Unexpected opcode={}:{} status={} msg={} from={}", word, WriteStatus::ToStr(word),
            WriteStatus::ToStr(WriteStatus::kDoCommit), ToStr(), from);
  // The share is in the chunk file, the outcome of the write unknown.
  RecordPrepared(WriteStatus::kCommited);
  return false;
}

void ECWriteChunkMsgEx::KeepTempFile() {
  if (env_->ec_prep == nullptr) return;
  if (using_zcopy_ && local_buf_ == nullptr) {
    // The temp file takes one buffer; the regions are the transport's.
    owned_local_.reset(new char[std::max<int64_t>(local_len_, 1)]);
    int64_t at = 0;
    for (const iovec& v : zcopy_iovs_) {
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(v.iov_len), local_len_ - at);
      if (n <= 0) break;
      memcpy(owned_local_.get() + at, v.iov_base, static_cast<size_t>(n));
      at += n;
    }
    local_buf_ = owned_local_.get();
  }
  // Logged; the osd is marked for resync.
  (void)env_->ec_prep->KeepReceivedShare(osd_fd_.get(), chunk_dir_path_, Share(), local_buf_, fh_, tier_bypass_);
}

// ---------------------------------------------------------------------------
// Data phase

ZarnErr ECWriteChunkMsgEx::RecvShare(RespCtx& ctx) {
  const int timeout = env_->settings.recv_timeout_ms.load();
  char* buf = ctx.send_buf;
  if (static_cast<int64_t>(ctx.send_buf_size) < bytes_to_recv_ || buf == nullptr) {
    owned_recv_.reset(new char[std::max<int64_t>(bytes_to_recv_, 1)]);
    buf = owned_recv_.get();
  }
  if (bytes_to_recv_ > 0) sock_->RecvExactT(buf, static_cast<uint64_t>(bytes_to_recv_), 0, timeout);
  local_buf_ = buf;
  local_len_ = bytes_to_recv_;
  ZLOG_CTX(LogTopic::Ec, "Received all the data");
  return ZarnErr_OK;
}

ZarnErr ECWriteChunkMsgEx::ZcopyShare(const iovec* regions, int64_t n) {
  // A slave writes the regions in place as they came, one per message of
  // its master (cells of any length).
  std::vector<iovec> iovecs;
  int64_t got = 0;
  for (int64_t i = 0; got < n; ++i) {
    if (regions[i].iov_base == nullptr || regions[i].iov_len == 0) {
      ZLOG_ERR(LogTopic::Ec, "Unexpected zero copy region at={} expect={} msg={}", got, n, ToStr());
      return ZarnErr_RpcSendFailed;
    }
    iovecs.push_back(regions[i]);
    got += static_cast<int64_t>(regions[i].iov_len);
  }
  SaveZcopyBuffer(iovecs, n);
  local_len_ = n;
  ZLOG_CTX(LogTopic::Ec, "Received all the data");
  return ZarnErr_OK;
}

void ECWriteChunkMsgEx::SaveZcopyBuffer(const std::vector<iovec>& iovecs, int64_t len) {
  if (!slave_) return;
  int64_t sum = 0;
  for (const iovec& v : iovecs) {
    if (sum >= len) break;
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(v.iov_len), len - sum));
    if (!zcopy_iovs_.empty() &&
        static_cast<char*>(zcopy_iovs_.back().iov_base) + zcopy_iovs_.back().iov_len == v.iov_base) {
      zcopy_iovs_.back().iov_len += n;
    } else {
      zcopy_iovs_.push_back(iovec{v.iov_base, n});
    }
    sum += static_cast<int64_t>(n);
    ZLOG_CTX(LogTopic::Ec, "idx/sum={}/{} len={} data={}", zcopy_iovs_.size() - 1, sum, n,
             StringTk::HexDumpBuffer(v.iov_base, std::min<int64_t>(static_cast<int64_t>(n), 32)));
  }
}
