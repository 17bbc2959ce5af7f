// Server side of the erasure-coded chunk write (3046) in both roles. As the
// group master (feature bit 0x1 clear) it admits the client's write, locks
// the osd-local span of the stripe rows, reads what an unaligned write
// lacks, sends every other osd of the group its head, streams and encodes
// the data, drives the two-phase commit with 8-byte words and answers 3047.
// As a slave (bit 0x1, only from a storage server) it receives its share on
// the head's connection, takes part in the commit and answers with words
// only. Process decides the role at the door (ec_write_chunk_msg_ex.cc) and
// runs that role's steps (ec_write_master.cc, ec_write_slave.cc). One object
// per request, run once by one worker thread; the slave sockets are this
// object's alone from their head until they go back to their pool or are
// dropped.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/maps/ec_group.h"
#include "common/count_or_err.h"
#include "common/unique_fd.h"
#include "common/zarn_err.h"
#include "ec/ec_prep_status_store.h"
#include "ec/ec_write_chunk_msg.h"

class ECAlignRead;
class ECBlockMap;
class ReedSolomon;
class Node;
class NodeConnPool;
class PeerName;
class Session;
class SessionLocalFile;
class SessionLocalFileStore;
class Socket;
class SocketException;
struct ChunkHandlerEnv;
namespace tiering {
class LocalChunk;
}  // namespace tiering

class ECWriteChunkMsgEx : public ECWriteChunkMsg {
 public:
  ECWriteChunkMsgEx();
  ~ECWriteChunkMsgEx() override;

  bool Process(RespCtx& ctx) override;

  // Identity and admission: the role, the local osd and its group, the
  // columns and the osd-local positions of the write. 0, or the refusal;
  // `state` receives the local osd's consistency state.
  [[nodiscard]] ZarnErr InitAndCheck(uint32_t& state);
  [[nodiscard]] ZarnErr OpenFile(SessionLocalFile* file);
  // Gives the file back to the session's store, or closes and frees it
  // when the request runs without a session; empties `file`.
  void UnrefFile(SessionLocalFileStore* store, SessionLocalFile*& file, bool failed);

  // The master's choice of participants, its task id and the slaves'
  // heads; 0 or RpcSendFailed (the slave role returns 0 at once).
  [[nodiscard]] ZarnErr PrepareBeforeWrite(RespCtx& ctx);
  bool SendMsgHead(uint64_t column);
  // The master's final words and its verdict; what the verdict leaves
  // behind follows the commit table (records, marks, disk errors).
  [[nodiscard]] ZarnErr FinishWrite(ZarnErr result, int64_t state, int64_t block);
  // The tiered step before the chunk file is opened (osd_state: the local
  // osd's consistency state from InitAndCheck).
  [[nodiscard]] ZarnErr PrepareTieredRange(SessionLocalFile* file, uint32_t osd_state);
  // `code` to every slave with a socket (deferred slaves get their head at
  // DoCommit instead); with `release` the sockets go back to their pools.
  bool SendSlaveControlCode(int64_t code, bool release);
  // One slave's word: `expected`, a slave's negated error, or the negated
  // RpcSendFailed (the socket is then dropped).
  CountOrErr RecvControlCode(uint64_t column, int64_t expected);
  // Every connected, not deferred slave's phase-one word.
  CountOrErr RecvControlCode();

  // The data phase: receive, lay out, encode and send (master), or receive
  // the share (slave). 0 or 3; socket failures are thrown.
  [[nodiscard]] ZarnErr IncrementalRecvAndSendStateful(RespCtx& ctx, SessionLocalFile* file);
  // The master's loop for a buffer-list write: the client's data is pulled
  // from its listed buffers with the socket's readv, pass by pass into the
  // worker buffer, and laid out as the copying loop does. 20 for a list
  // CheckGdsList refuses; 3 when a read fails.
  [[nodiscard]] ZarnErr IncrementalRecvAndSendStatefulRDMA(RespCtx& ctx, SessionLocalFile* file);
  // Whether the whole write can be received by zero copy in one loop; also
  // the transport's zero-copy buffer size.
  bool UsingZcopy(Socket* sock, uint32_t* zcopy_block_size);
  [[nodiscard]] ZarnErr PrepareDataAndSendToSlaves(const char* buf, uint8_t** blocks, int64_t len, int64_t pos,
                                                   int64_t remaining);
  void FillLastLoopWriteData(const char* buf, int64_t pos, int64_t len, uint8_t** blocks, int64_t row_off);
  [[nodiscard]] ZarnErr SendToSlaves(uint8_t** blocks, int64_t pos, int64_t len, int64_t remaining);
  // The zero-copy loop: the whole write in the transport's receive buffers
  // of `z` bytes, encoded into its parity buffer and sent where it lies.
  [[nodiscard]] ZarnErr RecvZcopy(RespCtx& ctx, uint32_t z);
  // On the master, the bytes of zero-copy regions the block map cannot
  // take, copied out and sent on by the copying road.
  [[nodiscard]] ZarnErr CopyZcopyRegions(RespCtx& ctx, const iovec* regions, int64_t n, uint32_t z);
  [[nodiscard]] ZarnErr PrepareDataAndSendToSlavesZcopy(const std::vector<iovec>& iovecs, void* memctx,
                                                        uint32_t z, uint8_t* pbuf, int64_t plen, int64_t len,
                                                        int64_t pos, int64_t remaining);
  [[nodiscard]] ZarnErr SendToSlavesZcopy(const ECBlockMap& map, void* memctx);
  // A slave's received regions, merged where they touch, as its share.
  void SaveZcopyBuffer(const std::vector<iovec>& iovecs, int64_t len);
  const std::vector<iovec>& zcopy_iovs() const { return zcopy_iovs_; }
  // Reads and drops the next `n` bytes of the request's data.
  void IncrementalRecvPaddingAndDropped(RespCtx& ctx, int64_t n);

  // The local osd's share (the flush reads these).
  const char* local_buf() const { return local_buf_; }
  int64_t local_len() const { return local_len_; }
  bool slave() const { return slave_; }
  uint16_t local_osd_id() const { return local_osd_id_; }
  const std::string& eid() const { return eid_; }
  const std::string& chunk_dir_path() const { return chunk_dir_path_; }
  const std::string& chunk_file_path() const { return chunk_file_path_; }
  int osd_dir_fd() const { return osd_fd_.get(); }

 protected:
  // Writes of another opcode that run this protocol (the migrate write):
  // they name their answer, their slaves' heads and what happens before
  // the data moves.
  explicit ECWriteChunkMsgEx(uint16_t opcode);
  // The master's answer to its requester.
  virtual void SendAnswer(RespCtx& ctx, CountOrErr value);
  // A new head for a slave, with this request's own fields filled in.
  virtual std::unique_ptr<ECWriteChunkMsg> NewHead() const;
  // After the identity checks, before anything is locked or opened: 0, or
  // the refusal (drained and answered as every other).
  [[nodiscard]] virtual ZarnErr Admit(RespCtx& ctx);
  // With the file open, right before the data phase (both roles).
  [[nodiscard]] virtual ZarnErr BeforeData(SessionLocalFile* file);
  // Whether the local share is written leaving its all-zero runs as holes.
  virtual bool SparseShare() const { return false; }
  // The master's read step of what an unaligned write does not cover.
  virtual std::unique_ptr<ECAlignRead> NewAlign(RespCtx& ctx, SessionLocalFile* file);
  ChunkHandlerEnv* env() const { return env_; }

 private:
  // One request's hold on its session, chunk file and locks, and how far
  // it got: the result so far, the commit state, whether a slave already
  // answered with its final word.
  struct Request {
    explicit Request(const PeerName& p) : peer(p) {}
    const PeerName& peer;
    int64_t started_ns = 0;
    // The local osd's consistency state, from InitAndCheck.
    uint32_t osd_state = 0;
    Session* session = nullptr;
    SessionLocalFileStore* store = nullptr;
    SessionLocalFile* file = nullptr;
    bool chunk_locked = false;
    bool range_locked = false;
    ZarnErr result = ZarnErr_OK;
    int64_t state = 0;  // a WriteStatus
    bool answered = false;
  };

  struct Column {
    uint16_t osd = 0;
    std::shared_ptr<Node> node;
    NodeConnPool* pool = nullptr;
    Socket* sock = nullptr;
    bool good = false;
    bool deferred = false;
    bool connect_failed = false;
  };

  // The door's steps: the peer-only bits refused, a blocked S3 link
  // answered (true: the connection is dropped), the chunk file referenced.
  bool RefusePeerOnly(RespCtx& ctx, const PeerName& peer);
  bool LinkBlocked(RespCtx& ctx);
  void RefFile(Request& rq);
  // Each role's steps, from the locks to the answer.
  bool ProcessMaster(RespCtx& ctx, Request& rq);
  bool ProcessSlave(RespCtx& ctx, Request& rq);

  // InitAndCheck's parts, in order: the request's bits and drain length,
  // the local osd and its group, the request's numbers and ids, the local
  // osd's state and chunk path, and on the master the columns of the write.
  void DecodeFlags();
  [[nodiscard]] ZarnErr ResolveGroup();
  [[nodiscard]] ZarnErr CheckRequest();
  [[nodiscard]] ZarnErr CheckLocalOsd(uint32_t& state);
  [[nodiscard]] ZarnErr PlanColumns();

  // A step's result: true for 0; a refusal drains the request's data, is
  // kept as the result (answered at the end) and ends the steps.
  bool Step(RespCtx& ctx, Request& rq, ZarnErr e);
  // Room on the osd and in the user's quota, then the locks: the whole chunk
  // while an EC resync runs, on the master the span of the stripe rows.
  [[nodiscard]] ZarnErr AdmitAndLock(Request& rq);
  // The layout check, the tiered step, then the chunk file.
  [[nodiscard]] ZarnErr OpenShare(Request& rq);
  // A share already written keeps its layout: a write by another block size
  // or start index would land on other bytes of the chunk (a slave's on
  // other bytes of its column). InvalidArgument for such a request; the
  // error of a share whose layout cannot be read.
  [[nodiscard]] ZarnErr CheckShareLayout(SessionLocalFile* file);
  // The master's read of what an unaligned write does not cover (a chunk
  // with prepared writes to redo is queued; the write fails as a failed
  // peer).
  [[nodiscard]] ZarnErr LoadAlign(RespCtx& ctx, SessionLocalFile* file);
  // The data phase; true when all of it is here and the commit may begin.
  bool ReceiveData(RespCtx& ctx, Request& rq);
  // A tiered chunk's block after the master's write: dirty once written,
  // fetched again on its next use when a member's share was not local.
  void MarkTierBlock(ZarnErr result);
  void Unlock(Request& rq);
  void LogSockException(const SocketException& e, int64_t state) const;
  // The way out when the connection can no longer carry a request: false.
  bool Drop(Request& rq);
  // The way out of a request that kept its connection in step: the locks
  // and the file go, the disk-error rule runs and the answer goes out (a
  // slave that sent its final word says nothing more). False drops the
  // connection.
  bool Close(RespCtx& ctx, Request& rq);

  // Refusal before any data was read: drain (when the length can be
  // trusted), then the word or the 3047; false drops the connection.
  bool Refuse(RespCtx& ctx, ZarnErr err);
  bool AnswerMaster(RespCtx& ctx, CountOrErr value);
  void SendWord(int64_t word);
  void ReleaseColumn(Column& c);
  void InvalidateColumn(Column& c);
  void InvalidateAllColumns();
  // A slave's data could not be sent: its socket is dropped; RpcSendFailed.
  ZarnErr SendFailed(Column& col, const SocketException& e);
  // The data phase without zero copy: the master's stripes, the slave's
  // share; and with it, the regions the transport handed out.
  ZarnErr RecvStripes(RespCtx& ctx);
  ZarnErr RecvShare(RespCtx& ctx);
  ZarnErr ZcopyStripes(RespCtx& ctx, const iovec* regions, int64_t n, uint32_t z);
  ZarnErr ZcopyShare(const iovec* regions, int64_t n);
  // The master's copying loop: `fetch(buf, n, expected)` puts the next `n`
  // bytes of the write into `buf` (false: the source failed, result 3 with
  // nothing drained); each pass is laid out, encoded and sent.
  ZarnErr MasterLoop(RespCtx& ctx, char* buf, int64_t recv_size,
                     const std::function<bool(char*, int64_t, int64_t)>& fetch);
  // A buffer list the pull can read: unused, 1 to 257 entries, none whose
  // offset passes its length, `cnt` bytes in all, and a worker buffer of
  // at least one stripe. 0 or 20, logged.
  [[nodiscard]] ZarnErr CheckGdsList() const;
  // Reads up to `n` bytes of the buffer list from its cursor into `into`
  // with one readv; the bytes read (the cursor moves past them), 0 when the
  // list is used up, -1 when the read fails.
  int64_t GdsRead(char* into, int64_t n);
  ZarnErr DoFlush(SessionLocalFile* file);
  ECPrepShare Share() const;
  // A one-stripe write inside one block: its bytes sit at offset 0 of their
  // column's buffer.
  bool InOneBlock() const;
  // False when the record did not reach the osd's key-value store.
  bool RecordPrepared(int64_t status);
  void KeepTempFile();
  void QueueRedo();
  // The master's commit after a successful data loop, and the slave's
  // (false: an unexpected word from the master; the connection is dropped).
  ZarnErr MasterCommit(SessionLocalFile* file, int64_t& state);
  bool SlaveCommit(Request& rq);
  // What the slaves' final words leave for the verdict: the good columns
  // that hold the write, the worst error (a failed peer yields to any
  // other), whether a peer failed, and the osds with disk errors or failed
  // shares.
  struct FinalWords {
    uint32_t good = 0;
    ZarnErr overall = ZarnErr_OK;
    bool peer_failure = false;
    std::vector<uint16_t> disk_errors;
    // Participants whose share failed after DoCommit: the others hold the
    // write, so their column disagrees with the parity until resynced.
    std::vector<uint16_t> failed_shares;
    void Fold(ZarnErr e) {
      if (overall == ZarnErr_OK || overall == ZarnErr_RpcSendFailed) overall = e;
    }
  };
  // One slave's failed final word `e`, by the commit table.
  void FoldFinalWord(FinalWords& w, Column& col, ZarnErr e, int64_t block);
  // The local disk-error rule and the final answer.
  void DiskErrorRule(ZarnErr result);
  CountOrErr AnswerValue(ZarnErr result, const PeerName& peer);
  int WordWaitMs() const;

  ChunkHandlerEnv* env_ = nullptr;
  Socket* sock_ = nullptr;

  // Role flags.
  bool slave_ = false;
  bool tier_bypass_ = false;
  bool quota_ids_ = false;
  bool project_ = false;
  // A tiered chunk's cache object, the block the master fetched for this
  // write (-1 for none) and the raise of the project id the cache file is
  // opened under (the record and the slaves keep the request's id).
  std::shared_ptr<tiering::LocalChunk> tier_chunk_;
  int64_t tier_block_ = -1;
  uint64_t tier_project_raise_ = 0;
  bool no_session_ = false;
  bool fast_commit_ = false;
  bool s3_placement_ = false;

  std::string fh_;
  std::string eid_;
  std::string chunk_dir_path_;
  std::string chunk_file_path_;
  UniqueFd osd_fd_;
  uint16_t local_osd_id_ = 0;
  uint16_t group_id_ = 0;
  ECGroup group_;
  int64_t drain_len_ = 0;
  // Whether the drain length can be believed; a refusal of a request whose
  // length cannot drops the connection after its answer.
  bool drain_trusted_ = true;

  std::vector<Column> columns_;
  uint32_t own_column_ = 0;
  std::vector<int64_t> starts_;
  std::vector<int64_t> lens_;
  int64_t lock_start_ = 0;
  int64_t lock_end_ = 0;
  std::vector<uint16_t> resync_list_;
  bool incomplete_commit_ = false;
  std::string my_task_id_;

  std::unique_ptr<ECAlignRead> align_;

  // A buffer-list write: whether the request is one, whether its loop has
  // begun, and the cursor: the next entry and how much of it was read.
  struct GdsCursor {
    bool on = false;
    bool started = false;
    uint64_t next = 0;
    uint64_t read = 0;
  };
  GdsCursor gds_;

  // Data phase.
  int64_t bytes_to_recv_ = 0;
  const char* local_buf_ = nullptr;
  int64_t local_len_ = 0;
  std::unique_ptr<char[]> owned_local_;
  std::unique_ptr<char[]> owned_recv_;
  bool one_loop_ = false;
  bool using_zcopy_ = false;
  std::vector<iovec> zcopy_iovs_;
  uint64_t recv_size_hint_ = 0;
  std::unique_ptr<ReedSolomon> rs_;
  // The master's time in each phase of the data, for one debug line at the
  // end of the request; counted only when that line is logged.
  struct PhaseTimes {
    bool on = false;
    int64_t recv_ns = 0;
    int64_t encode_ns = 0;
    int64_t send_ns = 0;
    int64_t commit_ns = 0;
  } phases_;
};
