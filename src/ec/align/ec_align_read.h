// The read step of an unaligned erasure-coded write on the group's master.
// A write that covers its head or tail stripe only partly needs the old
// content of that stripe (or the old parity of the one block it changes)
// before it can encode; this class plans those reads, fetches the master's
// own block from the local chunk file and the others from the peers' read
// handler (3019, feature bits 0x3008, all sent on the peers' sync pools
// before the first answer is read), rebuilds blocks of unusable osds, and
// keeps the result in one read context per stripe. The fills then lay that
// result into the write's stripe buffers while the data loop encodes.
//
// Use, by the write handler's worker thread only (no lock of its own):
//   ECAlignRead ar(params, ctx, file);   // after the chunk file is open
//   if (ZarnErr e = ar.LoadAlignData()) → fail the write with e
//   data loop: ar.in_one_stripe() and ar.one_ctx() to place the new data,
//     ar.FillFront(...) for the loop that holds the write's start,
//     ar.FillExtra(...) for the loop that holds its end (each at most once);
//   ~ECAlignRead when the request ends: the fills hand out pointers into the
//     read contexts, which live until then.
// Every ZarnErr below is one of the daemon's result codes; LoadAlignData
// fails with RpcSendFailed (3) when more than m osds are unusable, before any
// request is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/maps/ec_group.h"
#include "common/chunk_path.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/net_message.h"

class ECBlockMap;
class ECWriteChunkMsg;
class Node;
class ReadChunkMsg;
class ReedSolomon;
class SessionLocalFile;
class Socket;
struct ChunkHandlerEnv;

// What the read step takes from the write request (FromMsg), kept by value
// so the request may be decoded in place.
struct ECAlignParams {
  std::string fh;
  uint16_t group_id = 0;  // the request's `osd` field: the EC group
  uint32_t start_index = 0;
  int64_t off = 0;
  int64_t cnt = 0;
  uint32_t block_size = 0;
  uint32_t session_id = 0;
  uint32_t access_flags = 0;
  PathInfo path_info;
  ChunkS3Info s3;
  // Header feature bit 0x2 of the write (tier bypass): the local block is not
  // read and the peers' requests carry the bit too.
  bool tier_bypass = false;

  static ECAlignParams FromMsg(const ECWriteChunkMsg& msg);
};

class ECAlignRead {
 public:
  // Read modes of a context.
  static constexpr int32_t kModeFailed = 0;
  static constexpr int32_t kModeDecode = 1;  // read any k positions, rebuild missing data blocks
  static constexpr int32_t kModeDirect = 2;  // read only the needed positions

  // The feature bits of the peer read request.
  static constexpr uint16_t kPeerReadFeatures = 0x3008;

  // One read of one stripe: every block covers the same osd-local range
  // [osd_offset, osd_offset + osd_count) of its osd's file; a position whose
  // `got` bit is set holds exactly osd_count valid bytes (a short read is
  // zero-padded).
  struct ReadCtx {
    ReadCtx(uint32_t n, int64_t osd_offset, int64_t osd_count, bool in_one);
    ~ReadCtx();
    ReadCtx(const ReadCtx&) = delete;
    ReadCtx& operator=(const ReadCtx&) = delete;

    uint8_t* buf = nullptr;  // n * osd_count bytes, owned, not cleared
    std::vector<uint8_t*> blocks;  // blocks[i] = buf + i * osd_count
    int64_t osd_offset = 0;
    int64_t osd_count = 0;
    bool in_one = false;  // only one data block's changed range and the parity range
    bool recode = false;  // parity by difference; cleared when a needed osd is down
    int32_t mode = kModeDirect;
    ZarnErr status = ZarnErr_OK;
    std::vector<bool> need;  // positions whose old content is needed
    std::vector<bool> got;  // positions whose content has arrived
    struct Peer {
      std::shared_ptr<Node> node;
      Socket* sock = nullptr;
      uint32_t pos = 0;
    };
    std::vector<Peer> peers;  // one per request sent, in sending order
    // With a zero source: the positions chosen besides the local one, in
    // place of requests.
    std::vector<uint32_t> zero_positions;
    int32_t local_index = -1;  // the position read from the local file, -1 for none
  };

  // The group named by params.group_id must exist with k >= 1 and m >= 1
  // (the write handler checks it before); `file` is the open session file
  // of the chunk on the local (master) osd. Nothing is read here. Reaches
  // the maps and hooks through ChunkHandlerEnv::Current().
  ECAlignRead(const ECAlignParams& params, NetMessage::RespCtx& ctx, SessionLocalFile* file);
  ECAlignRead(const ECWriteChunkMsg& msg, NetMessage::RespCtx& ctx, SessionLocalFile* file);
  ~ECAlignRead();
  ECAlignRead(const ECAlignRead&) = delete;
  ECAlignRead& operator=(const ECAlignRead&) = delete;

  // Plans, sends, reads, receives and decodes, once per write: OK when every
  // needed old content is in the contexts, or nothing was needed (a
  // stripe-aligned write). Every request sent has its answer read, whatever
  // fails. Otherwise the error of the failing stripe (RpcSendFailed for an
  // unknown or more than m unusable osds, a broken peer connection, or a peer
  // disk error; the peer's own error; the local read's error).
  [[nodiscard]] ZarnErr LoadAlignData();

  // A peer osd reported an I/O error to the master: aborts a running EC
  // resync of the pair, else marks the pair as needing EC resync and, for
  // IoError, asks for a full resync of the peer. False when the pair could
  // not be marked.
  static bool HandleEIO(uint16_t master, uint16_t peer, ZarnErr err);

  // --- The fills over plain block buffers: `blocks` holds k + m pointers
  // (data positions 0..k-1, then parity), each to the write buffer of one
  // osd in which stripe rows follow each other. Each does nothing when its
  // stripe needed no read.
  // Head: `done` becomes the bytes at the start of every block whose parity
  // is final already (recode form); the loop encodes from there.
  void FillFront(uint8_t** blocks, int64_t& done);
  // Tail: FillAtOneLoop for a one-stripe write, else FillBack; `extra` is
  // left alone.
  void FillExtra(uint8_t** blocks, int64_t row, int64_t& len, int64_t& extra);
  // The tail stripe's row at row offset `row`; `len` (the per-block encode
  // length of the loop) grows by what the row still needs encoded.
  void FillBack(uint8_t** blocks, int64_t row, int64_t& len);
  // A one-stripe write's row at offset 0; `len` becomes what the loop
  // encodes (0 when the parity is final: the parity pointers then point into
  // the read context).
  void FillAtOneLoop(uint8_t** blocks, int64_t& len);
  // The whole-block copies alone.
  void SplitFront(uint8_t** blocks, const uint8_t* src);
  void SplitBack(uint8_t** blocks, int64_t row, const uint8_t* src);

  // --- The fills over a zero-copy block map (a write that arrives in one
  // loop and spans more than one stripe). Map errors throw std::string.
  // Head: `skip` becomes the bytes at the start of every column the loop
  // does not encode.
  void FillFront(ECBlockMap& map, int64_t& skip);
  // Tail: `remaining` is adjusted to the bytes per column the loop still
  // encodes.
  void FillExtra(ECBlockMap& map, int64_t& remaining);
  void FillBack(ECBlockMap& map, int64_t& remaining);

  // What the data loop reads to place the new data.
  bool in_one_stripe() const { return in_one_stripe_; }
  const ReadCtx* one_ctx() const { return one_ctx_.get(); }
  const ReadCtx* front_ctx() const { return front_ctx_.get(); }
  const ReadCtx* back_ctx() const { return back_ctx_.get(); }
  // The column-ordered osd list: position i of every stripe lives on osds()[i].
  const std::vector<uint16_t>& osds() const { return osds_; }
  uint32_t k() const { return k_; }
  uint32_t m() const { return m_; }

 protected:
  // With `zero_source` the old content of every chosen block is zeros: the
  // same status check, planning, choice of blocks and decode, but nothing is
  // read from the local file and nothing is sent (the migration twin).
  ECAlignRead(const ECAlignParams& params, NetMessage::RespCtx& ctx, SessionLocalFile* file, bool zero_source);

 private:
  ZarnErr LoadAtOneLoop();
  ZarnErr LoadFront();
  ZarnErr LoadBack();
  // Makes a context with its need set and sends its requests.
  ZarnErr Plan(std::unique_ptr<ReadCtx>& slot, const char* what, int64_t osd_offset, int64_t osd_count,
               bool in_one, const std::vector<uint32_t>& needed);
  ZarnErr PrepareRead(ReadCtx& ctx);
  ZarnErr ReadCheckStatus(ReadCtx& ctx, uint32_t start_index);
  ZarnErr CheckOsdStatus(uint16_t osd);
  std::unique_ptr<ReadChunkMsg> MakeReadMsg(int64_t osd_offset, int64_t osd_count) const;
  ZarnErr ReadSendMsgHead(ReadCtx& ctx, uint16_t osd, ReadChunkMsg& req, uint32_t pos);
  ZarnErr FinishRead(ReadCtx* ctx, bool failed);
  int64_t ReadLocal(uint8_t* buf, int64_t offset, int64_t count, bool skip);

  // The run of old stripe bytes laid onto map cells from map position x.
  void MapStripeRun(ECBlockMap& map, int64_t x, const uint8_t* src, int64_t len);

  ECAlignParams p_;
  NetMessage::RespCtx* ctx_;
  SessionLocalFile* file_;
  ChunkHandlerEnv* env_;
  std::unique_ptr<ReedSolomon> rs_;
  uint32_t k_ = 0;
  uint32_t m_ = 0;
  uint16_t master_ = 0;
  ECGroup group_;  // a copy: k, m, master and the osds in group order
  std::vector<uint16_t> osds_;
  int64_t stripe_size_ = 0;
  int64_t block_size_ = 0;
  int64_t offset_ = 0;
  int64_t count_ = 0;
  uint64_t master_pos_ = 0;
  bool in_one_stripe_ = false;
  std::unique_ptr<ReadCtx> one_ctx_;
  std::unique_ptr<ReadCtx> front_ctx_;
  std::unique_ptr<ReadCtx> back_ctx_;
  std::map<uint16_t, ZarnErr> osd_status_;
  bool zero_source_ = false;
};
