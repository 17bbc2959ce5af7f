// Erasure-coded I/O helpers: static functions without state, called by the
// EC write path, its read step, the degraded reads, EC resync, migration and
// tiering on whatever thread serves them. No lock is taken.
//
// Stripe geometry: a stripe holds k data blocks and m parity blocks of `bs`
// bytes; its width W = k·bs is the chunk data it carries. Chunk address a
// lies in stripe a/W, column (a/bs) mod k, at in-block offset a mod bs; the
// file of column c holds that column's blocks of consecutive stripes back to
// back, so that byte is at osd-local offset (a/W)·bs + a mod bs. Columns
// 0..k-1 are data, k..k+m-1 parity. Callers rotate the group's osd list by
// the chunk's start index to map columns to osds; these functions only see
// columns. Sizes are 64-bit; a block size that is not positive, or a
// stripe width or block buffer that does not fit in 31 bits, is refused by
// CheckGeometry, which every request path runs before the others.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cluster/maps/ec_group.h"
#include "common/zarn_err.h"

class ECIOHelper {
 public:
  // Largest stripe width and block buffer (bytes).
  static constexpr int64_t kMaxSpan = INT32_MAX;
  // Largest set of block buffers for one loop (bytes).
  static constexpr int64_t kMaxBuffer = UINT32_MAX;

  // Bytes CreateBuffer lays out for `len` bytes of chunk data:
  // (k+m)·bs·(rows+2) with rows = ceil(len / W). -1 when bs <= 0, len < 0,
  // k or m is 0, or W, one block buffer or the whole exceeds its limit above.
  static int64_t BufferBytes(const ECGroup& group, int64_t bs, int64_t len);
  // InvalidArgument exactly when BufferBytes is -1.
  [[nodiscard]] static ZarnErr CheckGeometry(const ECGroup& group, int64_t bs, int64_t len);

  // Copies one stripe row of chunk data from `src` (`len` bytes) into the
  // data block buffers: the row's stripe begins at source offset `start`
  // (negative when it began before the buffer), and each column's block
  // goes to offset `pos` of its buffer, each byte at its in-block offset.
  // Parity buffers are not touched.
  static void SplitToECBlocks(const ECGroup& group, int64_t bs, uint8_t* const* blocks, int64_t pos,
                              const void* src, int64_t len, int64_t start);

  // Osd-local offset in column `idx` at which the chunk range starting at
  // `addr` begins: how many bytes of the column's file lie before it. A
  // parity `idx` logs an assertion and gets the stripe base. 0 for a
  // geometry CheckGeometry refuses.
  static int64_t AddressTranslate(const ECGroup& group, int64_t bs, int64_t addr, uint64_t idx);

  // The osd-local range [starts[i], starts[i]+lens[i]) that chunk range
  // [off, off+len) occupies in each column's file (k+m entries each). The
  // parity columns get the smallest range covering every touched data row;
  // with no data touched they get start INT64_MAX and length 0. A zero
  // length means that column's osd receives nothing. Every entry is -1 for
  // a geometry CheckGeometry refuses.
  static void CalcECBlockPositions(const ECGroup& group, int64_t bs, int64_t off, int64_t len,
                                   std::vector<int64_t>& starts, std::vector<int64_t>& lens);

  // Lays out k+m consecutive block buffers of bs·(rows+2) bytes each for
  // `len` bytes of data, in `buf` when `buf_len` holds them, otherwise in a
  // new array left in `owned` (logged at DBG). `blocks` gets the k+m
  // pointers, data columns first. InvalidArgument, with nothing changed,
  // for a geometry CheckGeometry refuses.
  [[nodiscard]] static ZarnErr CreateBuffer(uint8_t* buf, uint32_t buf_len, std::unique_ptr<uint8_t[]>& owned,
                                            std::unique_ptr<uint8_t*[]>& blocks, const ECGroup& group,
                                            int64_t len, int64_t bs);

  // Size of column `idx`'s file for a chunk whose logical size is `eof`.
  // 0 for eof <= 0, bs <= 0 or k = 0.
  static int64_t GetECOsdSizeByEOF(int64_t eof, int64_t bs, uint32_t k, uint32_t idx);

  // Gathers in place the bytes of column `idx` out of `buf` (`len` bytes of
  // consecutive stripe rows in chunk order; a row at offset r holds the
  // column's block at [r + idx·bs, r + (idx+1)·bs)) to the front of `buf`,
  // at most `want` bytes. The first row is at 0 and its part of the column
  // starts at idx·bs + `first_off`; when `first_off` is 0 the buffer instead
  // begins inside the column's block, at in-block offset `logical_off` mod
  // bs. The second row is at `next_row`,
  // each later one `stride` after the previous. Returns the bytes gathered;
  // 0 for a null buffer, len <= 0 or bs <= 0. Stops where a row would not
  // move forward.
  static int64_t CalcDataOsdBuf(uint8_t* buf, int64_t len, int64_t first_off, uint32_t idx, int64_t bs,
                                int64_t stride, int64_t want, int64_t next_row, int64_t logical_off);
};
