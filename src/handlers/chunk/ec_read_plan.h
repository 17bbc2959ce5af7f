// The arithmetic of a client's erasure-coded stripe read on the group's
// master, kept apart from its I/O: which osd supplies which block of a
// stripe, which blocks are left out and must be rebuilt, the row range every
// osd is asked for, and how the range is cut into batches that fit the data
// area. Plain values and pure functions, any thread.
//
// With bs the block size and S = k·bs (the data of one stripe), logical byte
// q lies in data block (q/bs) mod k at block-file offset (q/S)·bs + q mod bs.
// Block j of every stripe lives on position (start + j) mod (k + m) of the
// group's osd list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cluster/maps/ec_group.h"

struct ECReadGeometry {
  int64_t stripe = 0;  // S
  int64_t area = 0;  // E: the whole stripes of logical data one batch carries
  bool single = false;  // the range lies inside one block
  int64_t ec_offset = 0;  // first block-file offset asked of every osd
  int64_t end_row = 0;  // block-file offset just past the last row touched
  int64_t batch = 0;  // bytes of one block buffer
  int64_t per_osd = 0;  // bytes asked of every osd in all
};

// The geometry of [off, off + len) for k data blocks of `bs` bytes and a
// data area of `area_bytes`. False for bs <= 0, k = 0, len <= 0, a stripe
// wider than 31 bits, or an area that holds no whole stripe (a read could
// make no progress); the caller refuses those.
bool PlanECReadGeometry(uint32_t k, int64_t bs, int64_t off, int64_t len, int64_t area_bytes, ECReadGeometry* g);

// One batch: `n` logical bytes from logical offset P, `rows` bytes of every
// block file from the current block-file offset.
struct ECReadBatch {
  int64_t n = 0;
  int64_t rows = 0;
};
// The next batch at logical offset `pos` with `remaining` bytes still to
// send and the block-file offset `at`.
ECReadBatch NextECReadBatch(const ECReadGeometry& g, int64_t bs, int64_t pos, int64_t remaining, int64_t at);

// Block buffer of the logical byte at `f` bytes from the start of a batch
// whose first row starts a stripe (`f` may exceed one stripe), and its
// offset inside that buffer.
inline uint32_t ECDataColumnOf(int64_t f, int64_t bs, uint32_t k) { return static_cast<uint32_t>((f / bs) % k); }
inline int64_t ECRowOffsetOf(int64_t f, int64_t bs, uint32_t k) { return (f / (bs * k)) * bs + f % bs; }

// Who supplies the blocks of one read.
struct ECPeerChoice {
  bool ok = false;
  std::string why;  // the refusal when !ok
  // osd of block j (the group's list rotated by the start index).
  std::vector<uint16_t> rotated;
  // Block index of every osd to read, the master's first, then the peers in
  // block order. ChooseECReadPeers lists every usable peer; SettleECReadPeers
  // keeps the master and the first k − 1 peers that connect.
  std::vector<uint8_t> read;
  // Blocks not read (unusable, not connected, or not needed once k are
  // read), and those of them that are data blocks: what a batch rebuilds.
  std::vector<uint8_t> erasures;
  std::vector<uint8_t> wanted;
  bool decode() const { return !wanted.empty(); }
};

// The master's block and every usable peer, in block order; `usable` tells
// whether an osd may take part now. Refused when the group is not usable
// (see ECGroup::IsValid), the master is not usable, or fewer than k osds are.
ECPeerChoice ChooseECReadPeers(const ECGroup& group, uint32_t start_index,
                               const std::function<bool(uint16_t osd)>& usable);
// Connects peers in `read` order through `connect` (given the block index)
// until k − 1 are connected; every other peer becomes an erasure. Refused
// when more than m blocks are left unread.
void SettleECReadPeers(const ECGroup& group, ECPeerChoice& c, const std::function<bool(uint8_t index)>& connect);
