// Server side of the chunk write (3009): decides whether the write may run,
// finds or creates the chunk file in the client's session, takes the locks a
// mirrored chunk needs, receives the data in pieces from the connection and
// writes it, answers once with WriteChunkRespMsg and counts the operation.
// Every refusal after the header consumes the request's data first, so the
// connection stays aligned on the next message. One object per request, run
// by one worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "handlers/chunk/write_chunk_msg.h"

class PeerName;
class Socket;
class SessionLocalFile;
struct ChunkHandlerEnv;

class WriteChunkMsgEx : public WriteChunkMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // The TCP data road: `count` when all data was received and written, the
  // bytes written when a disk write came up short, or a negated ZarnErr.
  // Receive failures are thrown (SocketException).
  int64_t IncrementalRecvAndWriteStateful(RespCtx& ctx, SessionLocalFile* file);
  // The GPU-direct road; this build has no RDMA transport, so a write whose
  // data is not on the connection is answered -3 without reading anything.
  int64_t IncrementalRecvAndWriteStatefulRDMA(RespCtx& ctx, SessionLocalFile* file);
  // One positioned write of a piece with the full-disk retries; the bytes
  // written or a negated errno, which also goes to `sys_err`.
  int64_t DoWrite(int fd, const char* buf, uint64_t len, int64_t offset, int& sys_err);
  // Reads and discards the next `n` bytes of the request's data.
  void IncrementalRecvPaddingAndDropped(RespCtx& ctx, int64_t n);

  // Mirroring branch points (the mirror peer is not built here): preparing a
  // peer for a write that asks to mirror its data refuses with RpcSendFailed;
  // the rest do nothing.
  ZarnErr PrepareMirroring(char* buf, uint32_t buf_size, SessionLocalFile* file);
  ZarnErr FinishMirroring(char* buf, uint32_t buf_size, SessionLocalFile* file, uint32_t type, bool ok);
  ZarnErr SendToMirror(const char* buf, int64_t n, int64_t position, int64_t remaining, SessionLocalFile* file);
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
    int64_t answer;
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
  void Answer(RespCtx& ctx, int64_t result);

  // A refusal from the admission step on: drains and forwards the data.
  void Refuse(RespCtx& ctx, WriteState& st, int64_t answer);
  void IoWarn(int64_t answer);
  // The osd directory of `file`'s role for the buffered retry, -1 when none.
  UniqueFd RetryDirFd(SessionLocalFile* file);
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
  // Monotonic ms by which the data must have arrived; 0 before the receive.
  int64_t data_due_ms_ = 0;
};
