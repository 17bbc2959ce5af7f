// Reed-Solomon over GF(2^8) for stripes of k data and m parity blocks,
// built on ISA-L: parity of a whole stripe, parity by difference when one
// data block changes, and the rebuild of up to m lost blocks from k
// surviving ones. Each user builds its own codec for one operation (a loop
// of a write, a read) and drops it afterwards; an instance is used by one
// thread at a time (decoding rewrites its decode tables), instances are
// independent.
//
// A stripe is addressed by column: data columns 0..k-1, parity k..k+m-1.
// The encode matrix is identity rows over Cauchy rows; the encode tables are
// made once per codec, the decode tables on every decode.
#pragma once

#include <cstdint>
#include <vector>

class ReedSolomon {
 public:
  // Columns travel as one byte, so k + m is at most this.
  static constexpr uint32_t kMaxColumns = 256;

  // Throws std::bad_array_new_length when k or m is 0 or k + m exceeds
  // kMaxColumns, std::bad_alloc when memory runs out.
  ReedSolomon(uint32_t k, uint32_t m);
  ~ReedSolomon();
  ReedSolomon(const ReedSolomon&) = delete;
  ReedSolomon& operator=(const ReedSolomon&) = delete;

  uint32_t k() const { return k_; }
  uint32_t m() const { return m_; }

  // Parity of bytes [offset, offset+len) of the k `data` blocks into the
  // same range of the m `parity` blocks. Nothing happens for len <= 0 or a
  // negative offset.
  void Encode(uint8_t* const* data, uint8_t* const* parity, int len, int offset = 0);

  // Updates the m `parity` blocks in place for data column `column`
  // changing from `old_data` to `new_data` over `len` bytes. `old_data` is
  // left holding old XOR new. A column outside the data columns, or
  // len <= 0, changes nothing.
  void Recode(uint8_t* old_data, const uint8_t* new_data, uint8_t* const* parity, int column, int len);

  // Chooses the first k columns not in `erased` as sources and prepares the
  // rows that rebuild each column of `wanted` (at most m of them, each
  // below k + m) from them. False when the sources cannot be inverted or
  // the lists are out of range.
  bool BuildDecodeMatrixPartial(const std::vector<uint8_t>& erased, const std::vector<uint8_t>& wanted);

  // Rebuilds the `wanted` columns' blocks over `len` bytes from the first k
  // surviving columns of `blocks` (k + m pointers by column). Sorts both
  // lists in place. False, with the destinations untouched, when more than m
  // columns are erased, when `wanted` holds more than m columns or a column
  // at or beyond k + m, or when the decode cannot be built.
  bool DecodePartial(uint8_t* const* blocks, std::vector<uint8_t>& erased, std::vector<uint8_t>& wanted, int len);

 private:
  uint32_t k_;
  uint32_t m_;
  std::vector<uint8_t> encode_matrix_;  // (k+m) x k, row-major
  std::vector<uint8_t> encode_tables_;  // 32 * k * m
  std::vector<uint8_t> decode_matrix_;  // m x k
  std::vector<uint8_t> decode_tables_;  // 32 * k * m
  uint8_t decode_index_[kMaxColumns] = {};
};
