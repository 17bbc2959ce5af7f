// Server side of the chunk read (3019). There is no answer message: the
// handler streams i64 words and data on the request's connection. A word
// n > 0 is followed by n bytes of the range, 0 ends the read, a negative word
// is the negated ZarnErr that ended it; no word follows the closing one.
// Pieces are built in the response context's send buffer: the data starts at
// the head room H (a page) so direct reads land aligned, the length word sits
// in the 8 bytes before it and a final piece carries the end code right
// after it, so each piece is one send call. One object per request, run by
// one worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "cluster/maps/ec_group.h"
#include "common/count_or_err.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/message/direct_read.h"

namespace gds {
struct Scatter;
}
class PeerName;
class ReedSolomon;
class Socket;
class Session;
class SessionLocalFile;
struct ChunkHandlerEnv;

class ReadChunkMsgEx : public ReadChunkMsg, public DirectReadMessage {
 public:
  // What the stream loops (and the open steps) leave in the result after
  // their closing word, besides the bytes delivered.
  static constexpr int64_t kReadFailed = -1;
  static constexpr int64_t kReadDiskError = -2;  // EIO: a typed osd gets marked
  static constexpr int64_t kReadInvalid = -3;  // EINVAL
  // The client's buffer list of a one-sided read was already taken, is
  // empty, or holds a buffer larger than a batch (-1 went out).
  static constexpr int64_t kReadGdsRefused = -20;

  ~ReadChunkMsgEx() override;

  bool Process(RespCtx& ctx) override;
  // True for a plain buffered read of a file its session holds open whose
  // whole range is in the page cache and fits one piece of `ctx`'s send
  // buffer: the bytes are then already there, and Process answers from
  // them exactly as it would after reading them itself. Holds the session
  // and the file until Process ends, so the bytes stay the file's. Any
  // other read (direct, synced, mirrored, standby, EC, tiered, one-sided,
  // locked, sessionless, past the end of file, with read-ahead due, or not
  // all cached) is false with nothing sent or changed.
  bool PrepareNonBlocking(RespCtx& ctx) override;
  // The same plain read of a held file opened with O_DIRECT, into the head
  // room of `ctx`'s send buffer where Read would put it: widened to whole
  // sectors for a file read aligned, else only a range of whole sectors.
  // DirectReadDone takes the whole range only; Process then answers from
  // it.
  bool PrepareDirectRead(RespCtx& ctx, Request* req) override;
  bool DirectReadDone(int64_t result) override;

  // The request's feature bits and handshake mark into the handler.
  void CheckFlags();
  // The session file type of the request's bits: mirror, else standby, else
  // EC, else plain.
  uint32_t GetSessionType() const;

  // Send primitives; each does nothing without a socket.
  void SendData(Socket* s, int64_t len, char* slot, bool final, int line);
  void SendErrCode(Socket* s, CountOrErr code, int line, int err_line);
  void SendEofCode(Socket* s, int line);
  void RequestToSend(Socket* s, int64_t len);
  // The closing word of a one-sided read: the bytes now in the client's
  // buffers.
  void SendDone(Socket* s, int64_t total, int line);

  // The TCP loop over the held file: bytes delivered, or kReadFailed,
  // kReadDiskError after an EIO, kReadInvalid after an EINVAL (the error
  // word already sent).
  int64_t IncrementalReadStatefulAndSend(RespCtx& ctx, SessionLocalFile* file);
  // The one-sided loop over the held file: batches of whole client buffers
  // read from the disk and written with one RDMA writev each, then the
  // total (SendDone). Bytes delivered, or kReadFailed (also after a failed
  // RDMA write, answered -3), kReadDiskError after an EIO, kReadGdsRefused.
  int64_t IncrementalReadStatefulAndSendRDMA(RespCtx& ctx, SessionLocalFile* file);
  // The loops over bytes already in memory (a tiered range fetched from
  // S3): at most `len` of the request from `data` (`data_len` bytes), in
  // pieces as the file loop sends them; bytes sent, or kReadFailed after
  // the error word. The RDMA twin writes the bytes into the client's
  // buffers in batches of at most the buffer size B and closes with the
  // total; `len` 0 or no data answers -1.
  int64_t SendBuffer(RespCtx& ctx, SessionLocalFile* file, const char* data, int64_t data_len);
  int64_t SendBufferRDMAWrite(RespCtx& ctx, SessionLocalFile* file, const char* data, int64_t data_len);
  // The requested bytes of [offset, offset + size) now in `buf` (at
  // buf + offset % S for aligned direct reads), or a negated errno.
  int64_t Read(SessionLocalFile* file, char* buf, uint64_t size, int64_t offset);
  void CheckAndStartReadAhead(SessionLocalFile* file, int64_t trigger, int64_t offset, int64_t size);

  // The connection the stream routines answer on when one is called by
  // itself rather than from Process (Process sets it from the context).
  void SetStreamSocket(Socket* s) { sock_ = s; }

  static int64_t HeadRoom();
  int64_t result() const { return result_; }

  // ---- Erasure-coded stripe read on the group's master (ec_read.cc)
  // What a batch answers when a peer said TryAgain: the chunk's redo is
  // queued at the end.
  static constexpr int64_t kReadNeedsRedo = -4;
  // The client's range [off, off + len) of the logical chunk, assembled from
  // the master's block file and k − 1 peers' streams, rebuilt where a data
  // block is missing, streamed as the plain loop does: bytes delivered, 0
  // when nothing lies before the end of file, or negative after the closing
  // word went out. `hint` is the tiered block, -1 for none.
  int64_t ECFailoverRead(RespCtx& ctx, int64_t hint);
  // The one-sided twin: the same batches, each written into the client's
  // buffers with one RDMA write (filling them in list order), then the
  // total. A failed write answers -3.
  int64_t ECFailoverReadRdma(RespCtx& ctx, int64_t hint);
  // Clips `len` at the chunk's `user.zarn.eof`; false when nothing is left.
  bool CheckEOF();

  // ---- In-process read (the bucket-link export's gather, in the daemon's
  // own process): the erasure-coded stripe read copies the range into
  // `buf` instead of streaming it, never more than `capacity` bytes and in
  // whole stripes of k x ec_block_size; nothing is sent or counted. Run
  // Process with a reply context that has no connection; delivered() is
  // then the bytes copied, or negative when the read failed (-1 before).
  void SetDestination(char* buf, uint64_t capacity) {
    dest_buf_ = buf;
    dest_cap_ = capacity;
    delivered_ = -1;
  }
  int64_t delivered() const { return delivered_; }

 private:
  // What Process holds for one request from the session on (defined with
  // the steps); each step gets it explicitly.
  struct ReadState;
  // The peers, block buffers and lists of one EC stripe read (ec_read.cc).
  struct ECReadRun;
  class ECOsdInfo;

  // The steps of Process, in their order; a false one has answered.
  bool Validate(const PeerName& peer);
  bool Admit(RespCtx& ctx, ReadState& st);
  bool NoPendingRedo(ReadState& st);
  bool ReferenceFile(ReadState& st);
  bool LockStripes(ReadState& st);
  bool FetchTieredRange(ReadState& st);
  // Whether a failure of the tiered step is answered as a failed peer (-3),
  // so that the client turns to another copy.
  bool TreatAsCommErr(const ReadState& st) const;
  bool SetProjectId(ReadState& st);
  bool OpenHeldFile(ReadState& st);
  void Dispatch(RespCtx& ctx, ReadState& st);
  void End(ReadState& st, const PeerName& peer);

  // The one-sided roads' steps: the buffer list taken over once (-1 sent
  // when it cannot be, or when a buffer is larger than `piece`), one batch
  // written (after the handshake when pending; 0 or -1), the local key of
  // the reply buffer.
  bool TakeOverGdsList(int64_t piece);
  int64_t WriteBatch(const gds::Scatter& sg, RespCtx& ctx, int64_t got);
  uint32_t LocalKey(const RespCtx& ctx) const;

  bool GetOsdBySessionType(RespCtx& ctx, uint32_t type, uint16_t& serve, uint16_t& other);
  ZarnErr OpenFile(SessionLocalFile* file);
  void ReleaseFile(bool close);
  // The open flags of a file this read makes, from the request's access bits.
  int OpenFlags(bool read_cache, bool dio) const;
  // The error sender: one error word, a socket failure turns Process's
  // return to false instead of leaving it.
  void SendError(CountOrErr code, int line);
  // The checks both fast roads share: the session and its plain file that
  // serve this read referenced, when the read fits one piece of `ctx`'s
  // send buffer less `reserve`; false with nothing held.
  bool RefFastFile(RespCtx& ctx, int64_t reserve, Session** session, SessionLocalFile** file);
  // Drops the references PrepareNonBlocking or PrepareDirectRead took.
  void ReleasePrepared();
  void IoWarn(CountOrErr word);
  bool IsClientStripeRead() const;
  bool IsMasterGatherRead() const;

  int64_t ECStripeRead(RespCtx& ctx, int64_t hint, bool rdma);
  bool ECPrepareSlave(ECReadRun& run, int64_t size);
  bool SendECMsgHead(ECReadRun& run, int64_t offset, int64_t length);
  int64_t ECReadRangeData(RespCtx& ctx, ECReadRun& run, ReedSolomon& rs, int64_t a, int64_t b, int64_t hint);

  ChunkHandlerEnv* env_ = nullptr;
  Socket* sock_ = nullptr;
  bool network_only_ = false;
  bool sessionless_ = false;
  bool gather_ = false;
  bool rts_pending_ = false;
  // Buffer list entries already taken over by a one-sided loop.
  uint64_t gds_taken_ = 0;
  bool aligned_read_ = true;
  uint32_t sector_ = 512;  // S until Process copies the setting
  Session* session_ = nullptr;
  // This request made the session: it goes again when the read leaves no
  // file open in it.
  bool session_created_ = false;
  SessionLocalFile* file_ = nullptr;
  bool file_from_store_ = false;
  bool send_ok_ = true;
  int64_t result_ = kReadFailed;
  // The group of a client's EC read, copied at the osd choice.
  ECGroup ec_group_;
  bool stripe_locked_ = false;
  int64_t stripe_lock_start_ = 0;
  // The in-process destination; null for a read from a connection.
  char* dest_buf_ = nullptr;
  uint64_t dest_cap_ = 0;
  int64_t delivered_ = -1;
  // What PrepareNonBlocking (or PrepareDirectRead, once done) read: the
  // session and file it holds and the bytes of the range now at the head
  // room of the send buffer. Process takes both references over rather
  // than looking them up again: the
  // session into `session_` (`prepared_session_` then null, the file's
  // session being `session_`), the file into `file_` (`prepared_file_held_`
  // then false; `prepared_file_` stays, to know the bytes are its).
  Session* prepared_session_ = nullptr;
  SessionLocalFile* prepared_file_ = nullptr;
  bool prepared_file_held_ = false;
  const char* prepared_buf_ = nullptr;
  // A direct read under way: where it lands and its length, and the sector
  // size it was widened to (0 when it was not).
  char* prepared_direct_buf_ = nullptr;
  int64_t prepared_direct_len_ = 0;
  int64_t prepared_sector_ = 0;
};
