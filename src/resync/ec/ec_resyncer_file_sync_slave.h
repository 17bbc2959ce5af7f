// A file sync slave of an EC resync job ("filesync<master>-<peer>-<index>"):
// takes changed chunk files from the job's file queue and brings the peer's
// block file of each up to date. Per chunk it settles the layout (the local
// attributes, else those of the group's up-and-clean members), rotates the
// group into the chunk's stripe, and rebuilds the peer's block in pieces of
// 256 KiB from the local file and k − 1 other members (Reed-Solomon decode
// of the peer's column only), pushing each piece (2083 into the ec tree).
// A tiered chunk goes by its block map: cache blocks empty or erased
// locally, or not held by a member read, are skipped, the others pushed
// with their status; where its cache blocks are not whole pieces per osd,
// nothing is skipped and only the blocks held are pushed with their filled
// status. A chunk gone locally is removed on the peer; a failed
// chunk aborts the job. Owned by its job; the job thread starts, stops and joins it; the
// counters are atomic. The layout members belong to the slave's thread and
// are reset for every chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/zarn_err.h"
#include "resync/ec/ec_resync_env.h"
#include "resync/for_sync_item.h"
#include "resync/many_write_many_read_queue.h"
#include "resync/mirror_resync_slave.h"

class MirrorResyncLimiters;

class ECResyncerFileSyncSlave : public MirrorResyncSlave {
 public:
  static constexpr int64_t kPieceSize = 262144;
  static constexpr int kMaxRedoCalls = 11;
  static constexpr int kMaxReadFailures = 10;

  ECResyncerFileSyncSlave(uint16_t local_osd, uint16_t peer_osd, ManyWriteManyReadQueue<ForSyncFile>* file_queue,
                          uint8_t index, const ECResyncEnv* env, MirrorResyncLimiters* limiters,
                          std::function<void()> abort_job);

  std::atomic<int64_t> files_synced{0};
  std::atomic<int64_t> files_failed{0};

  // One chunk: OK, Interrupted, TryAgain (a prepared write awaits redo),
  // or the failure.
  [[nodiscard]] ZarnErr DoResync(const std::string& rel_path);

  // The chunk's layout as the last DoResync settled it (tests).
  struct Layout {
    uint16_t k = 0;
    uint16_t m = 0;
    std::vector<uint16_t> ec_osds;  // stripe position → osd
    int32_t peer_index = -1;
    int32_t local_index = -1;
    uint32_t start_index = 0xFFFFFFFFu;
    int64_t block_size = 0;
    int64_t eof = -1;
  };
  const Layout& layout() const { return layout_; }

  // The zero scan of a piece: whether it is pushed sparse, or skipped
  // (an all-zero full piece beyond offset 0).
  enum class ZeroScan { kDense, kSparse, kSkip };
  static ZeroScan ScanZeros(const char* data, int64_t len, int64_t offset);

 protected:
  void Work() override;

 private:
  void HandleOne(const ForSyncFile& item);
  [[nodiscard]] ZarnErr CheckAndGetOsdsChunkInfo(const std::string& rel_path, bool& done, bool tiered);
  [[nodiscard]] ZarnErr ResyncXAttrWithOtherOsd(const std::string& rel_path, int64_t& eof, int64_t& block_size,
                                                uint32_t& start_index);
  bool SetPeerOsdEofByZero(const std::string& rel_path);
  bool RemoveECChunkUnlocked(const std::shared_ptr<Node>& peer_node, const std::string& rel_path);
  // `tiered`: the chunk's cache object when it has a tiering record.
  [[nodiscard]] ZarnErr PieceLoop(const std::shared_ptr<Node>& peer_node, const std::string& rel_path,
                                  const std::string& chunk, const std::shared_ptr<tiering::LocalChunk>& tiered);
  // What a piece carries besides its bytes: a tiered block's status and S3
  // record, the last piece's attributes and layout, the directory's
  // project id. 0, or the error that stops the chunk (logged).
  void AddTieredMeta(tiering::LocalChunk& tiered, uint8_t status, bool first, int64_t cache_block,
                     ResyncPiece& p);
  [[nodiscard]] ZarnErr AddLastPieceAttrs(const std::string& rel_path, ResyncPiece& p);
  [[nodiscard]] ZarnErr AddProjectId(const std::string& rel_path, ResyncPiece& p);
  // Reads and decodes one piece into `peer_block`; `len` the most bytes any
  // read osd had there. A remote DontExist moves to the next healthy osd.
  // `prepared` false: fewer than k osds were healthy and reachable, so
  // nothing was read (RpcSendFailed).
  [[nodiscard]] ZarnErr GatherPiece(const std::string& rel_path, int64_t offset, const PeerReadTier* tier,
                                    std::vector<char>& buffer, int64_t* len, bool* prepared);
  [[nodiscard]] ZarnErr ReadDisk(const std::string& rel_path, int64_t offset, char* buf, int64_t* len);
  [[nodiscard]] ZarnErr PushPiece(const std::shared_ptr<Node>& peer_node, const ResyncPiece& piece);
  bool PeerUp();
  // Sleeps `ms` in short steps; false when told to stop at once meanwhile.
  bool Pause(int ms);
  void Fail(const std::string& rel_path);

  uint16_t local_osd_;
  uint16_t peer_osd_;
  ManyWriteManyReadQueue<ForSyncFile>* const file_queue_;
  const ECResyncEnv* const env_;
  MirrorResyncLimiters* const limiters_;
  const std::function<void()> abort_job_;
  Layout layout_;
};
