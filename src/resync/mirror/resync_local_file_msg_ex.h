// Handler of the chunk data push (2083) on the host of the osd whose copy is
// brought up to date: writes one piece into the osd's replica or ec tree,
// creating the file and its directories, and on request sets its size,
// writes it sparsely, stores the erasure-coded layout and applies mode,
// owner and times. Runs on a worker thread; any number at once, also for
// one chunk (the sender holds the chunk's lock on its side). Takes no lock
// of its own. A tiered chunk's piece also marks the block in the chunk's
// block map (in io-resync while it is pushed, filled after the last piece).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/local_fs.h"
#include "common/zarn_err.h"
#include "net/message/resync_msgs.h"

struct ChunkHandlerEnv;
struct MirrorPeerEnv;
class PeerName;
namespace tiering {
class LocalChunk;
}  // namespace tiering

class ResyncLocalFileMsgEx : public ResyncLocalFileMsg {
 public:
  // Answers one ResyncLocalFileRespMsg; always true.
  bool Process(RespCtx& ctx) override;

  // As LocalFS::Write, leaving all-zero 4 KiB slices unwritten (holes); the
  // first failed slice ends it.
  static LocalFS::Result DoWriteSparse(int fd, const char* buf, size_t len, int64_t offset);
  static bool DoTrunc(int fd, int64_t len, int& err);

 private:
  // The answer of the whole push, with the file (when opened) closed.
  int32_t Run(RespCtx& ctx);
  // Run's steps: the sender and the path; for a block share from the I/O
  // path, its osd (local, its group not switching masters); the tiered
  // chunk's record, the prepared writes a first ec piece drops, and the
  // file opened; its mode, owner and times; its size and the bytes; the
  // erasure-coded layout (in the tiered record too); the flush and the
  // tiered chunk's block marks. A failed step leaves its error in the
  // push's answer; a failed write marks the osd for resync (I/O path) or
  // in warning.
  struct Push;
  ZarnErr Admit(RespCtx& ctx, MirrorPeerEnv& penv, const PeerName& peer, bool ec_tree);
  ZarnErr CheckIoTarget(Push& p);
  ZarnErr OpenPiece(const PeerName& peer, Push& p);
  void ApplyAttrs(Push& p);
  void WritePiece(Push& p);
  void SaveEcLayout(Push& p);
  void MarkTieredBlock(Push& p);
  // The cache blocks a block share pushed from the I/O path marks, and a
  // call of f with each one's block-space offset.
  void NameIoBlocks(Push& p, int64_t k) const;
  template <class F>
  void ForEachIoBlock(const Push& p, F&& f) const;
  // The cache object of a tiered piece's chunk with its record loaded, and
  // the data count k of the osd's EC group.
  ZarnErr PrepareTiered(ChunkHandlerEnv* env, std::shared_ptr<tiering::LocalChunk>& chunk, int64_t& k);
  void DropTieredRecord(ChunkHandlerEnv* env);
};
