// Server side of the chunk write (3009): decides whether the write may run,
// finds or creates the chunk file in the client's session, takes the locks a
// mirrored chunk needs, receives the data in pieces from the connection and
// writes it, answers once with WriteChunkRespMsg and counts the operation.
// Every refusal after the header consumes the request's data first, so the
// connection stays aligned on the next message. One object per request, run
// by one worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/count_or_err.h"
#include "common/local_fs.h"
#include "common/unique_fd.h"
#include "handlers/chunk/write_chunk_msg.h"

class Node;
class NodeConnPool;
class PeerName;
class Socket;
class SessionLocalFile;
struct ChunkHandlerEnv;

class WriteChunkMsgEx : public WriteChunkMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // The TCP data road: `count` when all data was received and written, the
  // bytes written when a disk write came up short, or the error.
  // Receive failures are thrown (SocketException).
  CountOrErr IncrementalRecvAndWriteStateful(RespCtx& ctx, SessionLocalFile* file);
  // The one-sided road: the data pulled with RDMA reads out of the
  // client's registered buffers, in list order, each piece forwarded to the
  // mirror and written. `count`, the bytes written when the buffers ran out
  // or a disk write came up short, or the error (RpcSendFailed when no
  // buffer is listed or an RDMA read failed). No buffered retry on this road.
  CountOrErr IncrementalRecvAndWriteStatefulRDMA(RespCtx& ctx, SessionLocalFile* file);
  // The start both roads share: the sequential-write count and whether a
  // range sync is due, the piece size in `piece`, and the write fd.
  int StartStatefulWrite(const RespCtx& ctx, SessionLocalFile* file, uint64_t* piece);
  // The end both roads share once all data is written: the range sync and
  // the flush the write owes (an fsync for standby copies and with
  // enable_file_write_sync, else FlushAsked); `count`, or the error of a
  // failed flush.
  CountOrErr FinishStatefulWrite(SessionLocalFile* file, int fd, const char* fn);
  // A write with the sync flag is on stable storage before its answer,
  // whatever flags the session's descriptor was opened with (the file keeps
  // those of its first request): fdatasync when they lack O_SYNC and
  // O_DSYNC. `answer` (bytes written), or the error of a failed flush;
  // nothing to do for other writes or an answer of no bytes.
  CountOrErr FlushAsked(SessionLocalFile* file, int fd, const char* fn, CountOrErr answer);
  // One positioned write of a piece with the full-disk retries: all `len`
  // bytes, or the error of the last try.
  LocalFS::Result DoWrite(int fd, const char* buf, uint64_t len, int64_t offset);
  // Reads and discards the next `n` bytes of the request's data (over RDMA:
  // from the buffers not yet used, one read per buffer).
  void IncrementalRecvPaddingAndDropped(RespCtx& ctx, int64_t n);

  // Mirroring, at the master of a write that asks to mirror its data
  // (0x0020). PrepareMirroring decides from the slave's state whether the
  // write is mirrored, takes a connection to the slave's node and sends the
  // forwarded copy, encoded into `buf` (a buffer that does not hold the
  // request); 0 also when nothing is mirrored. SendToMirror forwards one
  // piece before it is written locally, reconnecting once on the first
  // piece. FinishMirroring reads the slave's answer (`wait`) or drops the
  // connection after a client failure, and folds the outcome into one
  // ZarnErr; the connection goes back to its pool only after a complete
  // answer and is dropped after any failure.
  ZarnErr PrepareMirroring(char* buf, uint32_t buf_size, SessionLocalFile* file);
  ZarnErr FinishMirroring(char* buf, uint32_t buf_size, SessionLocalFile* file, uint32_t type, bool wait);
  ZarnErr SendToMirror(const char* buf, int64_t n, int64_t position, int64_t remaining, SessionLocalFile* file);
  // Reads the next `n` bytes of the data and forwards them to a prepared
  // slave without writing them; the forwards' results do not stop it.
  void IncrementalRecvPaddingAndSendToMirror(RespCtx& ctx, int64_t n, SessionLocalFile* file);

  // Opens the write descriptor in the osd directory `dir_fd` unless it is
  // open already, with the request's owner, quota and project.
  // `chunk_locked` does not change the open.
  [[nodiscard]] ZarnErr OpenFile(SessionLocalFile* file, bool chunk_locked, int dir_fd);

  bool DoSessionCheck() const { return crash_check_ && !mirror_ && !standby_; }

 private:
  // What Process holds for one request from the session on (defined with
  // the steps); each step gets it explicitly.
  struct WriteState;
  // A refusal before the session: the answer, whether the request's data is
  // drained first and the IOWARN line logged, and what Process returns.
  struct EarlyAnswer {
    CountOrErr answer;
    bool drain;
    bool iowarn;
    bool keep_connection;
  };

  // The steps of Process, in their order.
  void DecodeFlags();
  std::optional<EarlyAnswer> Validate(const PeerName& peer);
  bool AnswerEarly(RespCtx& ctx, const EarlyAnswer& early);
  bool ResolveLocalOsd(WriteState& st);
  void ReferenceFile(WriteState& st);
  bool Admit(RespCtx& ctx, WriteState& st);
  bool ResolveDirectory(RespCtx& ctx, WriteState& st);
  void Lock(WriteState& st);
  bool FetchTieredRange(RespCtx& ctx, WriteState& st);
  bool Transfer(RespCtx& ctx, WriteState& st);
  void Unlock(WriteState& st);
  void MapResult(WriteState& st, const PeerName& peer);
  void Answer(RespCtx& ctx, CountOrErr result);

  // A refusal from the admission step on: drains and forwards the data.
  void Refuse(RespCtx& ctx, WriteState& st, CountOrErr answer);
  void IoWarn(CountOrErr answer);
  // The one-sided drain: the next `n` bytes out of the buffers not yet used,
  // each buffer read once from its start; forwarded to a prepared mirror
  // when `file` is given (which is then cut when the buffers run short).
  void GdsDrain(RespCtx& ctx, int64_t n, SessionLocalFile* file);
  // The local key of the worker's buffer for the one-sided reads.
  uint32_t LocalKey(const RespCtx& ctx) const;
  // The osd directory of `file`'s role for the buffered retry, -1 when none.
  UniqueFd RetryDirFd(SessionLocalFile* file);
  // The mirror connection: taken from the slave node's pool (a new one
  // resets the master's connection-error count), and dropped after a
  // failure (`only_this`: without the node's idle connections).
  void AcquireMirrorSock();
  void DropMirrorSock(bool only_this);
  // The forwarded copy of the request for `n` bytes at `at`: the first
  // carries the slave osd in the header and the S3 layout bits, a resent
  // one neither. Encoded into `buf`; its length, 0 when it does not fit.
  uint32_t EncodeForwardedCopy(char* buf, uint32_t buf_size, int64_t at, int64_t n, bool first) const;
  // What is left of the deadline for the whole data of the request (started
  // by the first call), in ms; throws SocketTimeoutException once it passed.
  int DataDeadlineLeftMs();

  ChunkHandlerEnv* env_ = nullptr;
  Socket* sock_ = nullptr;
  bool crash_check_ = false;
  bool owner_ids_ = false;
  bool forward_only_ = false;
  bool mirror_ = false;
  bool forwarded_ = false;
  bool mirror_data_ = false;
  bool standby_ = false;
  bool gds_write_ = false;
  bool quota_on_ = false;
  int64_t range_start_ = 0;
  int64_t range_end_ = 0;
  uint64_t gds_cursor_ = 0;
  bool sync_due_ = false;
  // The request carries the sync flag and the write cache does not drop it.
  bool sync_asked_ = false;
  // Monotonic ms by which the data must have arrived; 0 before the receive.
  int64_t data_due_ms_ = 0;
  // The request's own copy of `fh`, which the forwarded copy is encoded from.
  std::string fh_owned_;
  // Mirroring state of one request (worker thread only).
  Socket* mirror_sock_ = nullptr;
  NodeConnPool* mirror_pool_ = nullptr;
  std::shared_ptr<Node> mirror_node_;
  uint32_t mirror_retries_ = 1;
  bool mirror_connect_failed_ = false;
  uint16_t mirror_master_ = 0;
  uint16_t mirror_slave_ = 0;
};
