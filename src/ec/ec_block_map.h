// Where every piece of every block of the stripes of one zero-copy loop of
// an EC write lies in memory. The received data fills equal receive buffers
// of z bytes in order, so each block is cut into cells at the buffer
// boundaries; every block is cut like the first one, and one table entry
// per cell and column keeps its address, length and whether it is sent to
// the column's osd (received data and parity are, old data placed by the
// align reader is not). Rows count across stripes: stripe s owns rows
// s·cells_per_block .. (s+1)·cells_per_block - 1, stripe 0 being the one
// that holds `off`. Built, used and dropped within one loop by the one
// thread that serves the write; the cells point into memory the map does
// not own. Every failure throws a std::string with its message; what was
// placed before it stays placed.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

class ECBlockMap {
 public:
  struct Cell {
    int64_t len = 0;
    bool valid = false;
  };

  // Capacity of c zero-copy buffers of z bytes for one write: two buffers
  // are the transport's own, and a slave's buffers hold at most one block
  // each. 0 with fewer than three buffers or a non-positive size.
  static int64_t ZcopyCapacity(uint64_t buffer_count, int64_t z, int64_t bs, bool master);
  // Whether the loop [off, off+len) received in buffers of z bytes can be
  // mapped without a cell crossing a buffer boundary: the range spans more
  // than one stripe, and z divides bs or bs divides z. Otherwise the write
  // takes the copying path. The whole write must also arrive in this one
  // loop, which only the caller knows.
  static bool CanMap(int64_t off, int64_t len, int64_t z, uint32_t k, int64_t bs);

  // Throws "In one stripe is unsupported" (logged at FATAL) for a range that
  // starts and ends in one stripe, and "Invalid ec block map" for arguments
  // no map can be built from.
  ECBlockMap(int64_t off, int64_t len, int64_t z, uint16_t k, uint16_t m, int64_t bs);

  // Places the loop's received data (buffers of z bytes, filled in order)
  // into the data cells; returns the encode length per column (touched
  // stripes times bs), 0 for an empty loop.
  int64_t MapZcopyBlocksToECBlocks(const std::vector<iovec>& iovecs);
  // Places `plen` bytes of parity buffer into the parity cells, one whole
  // parity block per column and stripe; `plen` must be at least
  // parity_len().
  void MapParityBlocksToEcBlocks(uint8_t* pbuf, int64_t plen);
  // Places `data_len` bytes of old data at map position `offset` (counted
  // from the start of stripe 0) into the data cells, at most `len` bytes
  // per column; the cells get `valid`.
  void MapBlocksToECBlocks(uint32_t offset, uint8_t* buf, uint32_t data_len, int64_t len, bool valid);
  // Sets the length of every parity cell of row `r` (0 also makes them not
  // sent); a length above a cell's size throws.
  void SetParityLen(int r, int64_t len);
  uint8_t* GetBlockAddr(int r, int c) const;
  const Cell& GetCell(int r, int c) const;
  // Logs every placed cell at CTX.
  void DumpMapData() const;

  int row() const { return row_; }
  int col() const { return col_; }
  int cells_per_block() const { return cells_per_block_; }
  int64_t encode_len(int i) const { return encode_len_[static_cast<size_t>(i)]; }
  int64_t parity_len() const { return parity_len_; }
  int64_t front_offset() const { return front_offset_; }
  int64_t head_len() const { return head_len_; }
  int64_t tail_len() const { return tail_len_; }
  int64_t stripe_size() const { return stripe_size_; }

 private:
  size_t At(int r, int c) const { return static_cast<size_t>(r) * col_ + c; }
  // The first cell at or after in-block offset `f`.
  int FirstCell(int64_t f) const;
  std::string Info() const;

  int64_t off_;
  int64_t len_;
  uint16_t k_;
  uint16_t m_;
  int col_;
  int64_t bs_;
  int64_t stripe_size_ = 0;
  int64_t z_;
  int row_ = 0;
  int cells_per_block_ = 0;
  int64_t parity_len_ = 0;
  int64_t front_offset_ = 0;
  int64_t head_len_ = 0;
  int64_t tail_len_ = 0;
  std::vector<uint8_t*> addrs_;
  std::vector<Cell> cells_;
  std::vector<int64_t> encode_len_;
};
