#include "ec/ec_block_map.h"

#include <algorithm>
#include <limits>
#include <new>

#include "common/logger.h"
#include "common/string_tk.h"

namespace {

int64_t CeilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0); }

[[noreturn]] void Throw(const std::string& what) { throw what; }

}  // namespace

int64_t ECBlockMap::ZcopyCapacity(uint64_t buffer_count, int64_t z, int64_t bs, bool master) {
  if (buffer_count < 3 || z <= 0 || bs <= 0) return 0;
  const int64_t per = master ? z : std::min(z, bs);
  const uint64_t usable = buffer_count - 2;
  if (usable > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / per)) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(usable) * per;
}

bool ECBlockMap::CanMap(int64_t off, int64_t len, int64_t z, uint32_t k, int64_t bs) {
  if (off < 0 || len <= 0 || z <= 0 || bs <= 0 || k == 0) return false;
  if (bs > std::numeric_limits<int32_t>::max() / static_cast<int64_t>(k)) return false;
  if (off > std::numeric_limits<int64_t>::max() - len) return false;
  const int64_t w = static_cast<int64_t>(k) * bs;
  if (off / w == (off + len) / w) return false;
  return bs % z == 0 || z % bs == 0;
}

ECBlockMap::ECBlockMap(int64_t off, int64_t len, int64_t z, uint16_t k, uint16_t m, int64_t bs)
    : off_(off), len_(len), k_(k), m_(m), col_(k + m), bs_(bs), z_(z) {
  if (k == 0 || m == 0 || bs <= 0 || z <= 0 || off < 0 || len <= 0 ||
      bs > std::numeric_limits<int32_t>::max() / k || off > std::numeric_limits<int64_t>::max() - len) {
    Throw("Invalid ec block map");
  }
  stripe_size_ = static_cast<int64_t>(k) * bs;
  front_offset_ = off % stripe_size_;
  head_len_ = front_offset_ != 0 ? stripe_size_ - front_offset_ : 0;
  tail_len_ = (off + len) % stripe_size_;
  if (off / stripe_size_ == (off + len) / stripe_size_) {
    ZLOG_FN(LogTopic::General, LogFatal, "ECBlockMap", "In one stripe is unsupported");
    Throw("In one stripe is unsupported");
  }

  const int64_t v = off % bs;
  const int64_t cpb = (v != 0 ? CeilDiv(v, z) : 0) + CeilDiv(bs - v, z);
  if (cpb > bs) Throw("Invalid ec block map");
  cells_per_block_ = static_cast<int>(cpb);
  encode_len_.assign(static_cast<size_t>(cpb), 0);
  int64_t first;
  if (v % z != 0) {
    first = v % z;
  } else if (z <= bs) {
    first = z;
  } else {
    first = z % bs != 0 ? z % bs : bs;
  }
  encode_len_[0] = first;
  int64_t left = bs - first;
  for (int i = 1; i < cells_per_block_; ++i) {
    encode_len_[static_cast<size_t>(i)] = std::min(left, z);
    if (encode_len_[static_cast<size_t>(i)] <= 0) Throw("Unexpected encode_len=0");
    left -= encode_len_[static_cast<size_t>(i)];
  }
  // Every block is cut the same way, so the cells must add up to one block.
  if (left != 0) Throw("Unexpected encode_len=" + std::to_string(first));

  const int64_t stripes = (head_len_ != 0) + (tail_len_ != 0) + (len - head_len_ - tail_len_) / stripe_size_;
  if (stripes > std::numeric_limits<int>::max() / cpb / col_) Throw("Alloc memory failed");
  row_ = static_cast<int>(stripes * cpb);
  parity_len_ = stripes * bs * m;
  try {
    addrs_.assign(static_cast<size_t>(row_) * col_, nullptr);
    cells_.assign(static_cast<size_t>(row_) * col_, Cell{});
  } catch (const std::bad_alloc&) {
    Throw("Alloc memory failed");
  }
}

int ECBlockMap::FirstCell(int64_t f) const {
  int t = 0;
  while (t < cells_per_block_ && encode_len_[static_cast<size_t>(t)] <= f) {
    f -= encode_len_[static_cast<size_t>(t)];
    ++t;
  }
  return t;
}

std::string ECBlockMap::Info() const {
  return fmt::format("(off={} len={} row={} cells_per_block={} head_len={} tail_len={})", off_, len_, row_,
                     cells_per_block_, head_len_, tail_len_);
}

int64_t ECBlockMap::MapZcopyBlocksToECBlocks(const std::vector<iovec>& iovecs) {
  if (len_ <= 0) return 0;
  int64_t sum = 0;
  int64_t s = 0;
  for (;;) {
    const int64_t p = front_offset_ + sum;
    const int c = static_cast<int>((p / bs_) % k_);
    const int t = FirstCell(p % bs_);
    int64_t row_start = s * cells_per_block_ + t;
    const int64_t row_end = (s + 1) * cells_per_block_;
    if (row_start > row_end || row_end > row_) {
      ZLOG_ERR(LogTopic::General, "ECBlockMap row={} col={} ec_block_size_={} zcopy_block_size_={} k={} m={}",
               row_, col_, bs_, z_, k_, m_);
      ZLOG_ERR(LogTopic::General, "Map col_start={} row_start={} row_end={} ec blocks info={}", c, row_start,
               row_end, Info());
      Throw("Map zero copy blocks to ec blocks exception");
    }
    ZLOG_CTX(LogTopic::General,
             "Map row_start={} row_end={} col_start={} len={} front_offset_={} ec_stripe_count={}", row_start,
             row_end, c, sum, front_offset_, s);
    for (int column = c; column < k_ && sum < len_; ++column) {
      for (int64_t r = row_start; r < row_end && sum < len_; ++r) {
        const int64_t e = encode_len_[static_cast<size_t>(r % cells_per_block_)];
        const int64_t length = std::min(e, len_ - sum);
        const auto buffer = static_cast<size_t>(sum / z_);
        const int64_t in = sum % z_;
        // A cell must lie inside one received buffer.
        if (buffer >= iovecs.size() || in + length > static_cast<int64_t>(iovecs[buffer].iov_len)) {
          ZLOG_ERR(LogTopic::General, "Map col_start={} row_start={} row_end={} ec blocks info={}", c, row_start,
                   row_end, Info());
          Throw("Map zero copy blocks to ec blocks exception");
        }
        const size_t at = At(static_cast<int>(r), column);
        addrs_[at] = static_cast<uint8_t*>(iovecs[buffer].iov_base) + in;
        cells_[at] = Cell{length, true};
        sum += e;
      }
      row_start = s * cells_per_block_;
    }
    if (sum >= len_) break;
    ++s;
  }
  return (s + 1) * bs_;
}

void ECBlockMap::MapParityBlocksToEcBlocks(uint8_t* pbuf, int64_t plen) {
  if (plen < parity_len_) {
    ZLOG_FN(LogTopic::General, LogErr, "MapParityBlocksToEcBlocks", "Map parity len={} need={}", plen,
            parity_len_);
    Throw("Map parity blocks to ec blocks exception");
  }
  int64_t used = 0;
  for (int64_t s = 0; used < plen; ++s) {
    const int64_t row_start = s * cells_per_block_;
    const int64_t row_end = (s + 1) * cells_per_block_;
    if (row_start >= row_) break;
    if (row_end > row_) {
      ZLOG_FN(LogTopic::General, LogErr, "MapParityBlocksToEcBlocks", "Map row_start={} row_end={}", row_start,
              row_end);
      Throw("Map parity blocks to ec blocks exception");
    }
    ZLOG_CTX(LogTopic::General, "Map row start={} end={} ec_stripe_count={} total row={}", row_start, row_end, s,
             row_);
    for (int c = k_; c < col_; ++c) {
      for (int64_t r = row_start; r < row_end; ++r) {
        const size_t at = At(static_cast<int>(r), c);
        addrs_[at] = pbuf + used;
        cells_[at] = Cell{encode_len_[static_cast<size_t>(r % cells_per_block_)], true};
        used += cells_[at].len;
      }
    }
  }
}

void ECBlockMap::MapBlocksToECBlocks(uint32_t offset, uint8_t* buf, uint32_t data_len, int64_t len, bool valid) {
  if (data_len == 0) return;
  if (len <= 0) {
    ZLOG_FN(LogTopic::General, LogErr, "MapBlocksToECBlocks", "Map quota len={} dst_offset={}", len, offset);
    Throw("Map blocks to ec blocks exception");
  }
  int64_t s = offset / stripe_size_;
  int64_t sum = 0;
  for (;;) {
    const int64_t p = static_cast<int64_t>(offset) + sum;
    const int c = static_cast<int>((p / bs_) % k_);
    const int t = FirstCell(p % bs_);
    const int64_t row_start = s * cells_per_block_ + t;
    const int64_t row_end = (s + 1) * cells_per_block_;
    if (col_ < c || row_start > row_end || row_end > row_) {
      ZLOG_FN(LogTopic::General, LogErr, "MapBlocksToECBlocks", "Map col_start={} row_start={} row_end={}", c,
              row_start, row_end);
      Throw("Map blocks to ec blocks exception");
    }
    ZLOG_CTX(LogTopic::General,
             "Map row_start={} row_end={} col_start={}  len ={} dst_offset={} ec_stripe_count={}", row_start,
             row_end, c, sum, offset, s);
    for (int column = c; column < k_ && sum < data_len; ++column) {
      int64_t q = len;
      for (int64_t r = row_start; q > 0 && r < row_end && sum < data_len; ++r) {
        // Never past the end of the caller's buffer.
        const int64_t length =
            std::min({encode_len_[static_cast<size_t>(r % cells_per_block_)], q, int64_t{data_len} - sum});
        const size_t at = At(static_cast<int>(r), column);
        addrs_[at] = buf + sum;
        cells_[at] = Cell{length, valid};
        q -= length;
        sum += length;
      }
    }
    if (sum >= data_len) break;
    ++s;
  }
}

void ECBlockMap::SetParityLen(int r, int64_t len) {
  if (r < 0 || r >= row_) Throw("Invalid pos_row " + std::to_string(r));
  for (int c = k_; c < col_; ++c) {
    Cell& cell = cells_[At(r, c)];
    if (len == 0) {
      cell = Cell{0, false};
      continue;
    }
    if (cell.len < len) Throw("Invalid parity len " + std::to_string(len));
    cell.len = len;
  }
}

uint8_t* ECBlockMap::GetBlockAddr(int r, int c) const {
  if (r < 0 || r >= row_ || c < 0 || c >= col_) {
    Throw("Invalid row " + std::to_string(r) + " column " + std::to_string(c));
  }
  return addrs_[At(r, c)];
}

const ECBlockMap::Cell& ECBlockMap::GetCell(int r, int c) const {
  if (r < 0 || r >= row_ || c < 0 || c >= col_) {
    Throw("Invalid row " + std::to_string(r) + " column " + std::to_string(c));
  }
  return cells_[At(r, c)];
}

void ECBlockMap::DumpMapData() const {
  if (!LogEnabled(LogTopic::General, LogCtx)) return;
  for (int c = 0; c < col_; ++c) {
    for (int r = 0; r < row_; ++r) {
      const size_t at = At(r, c);
      if (addrs_[at] == nullptr) continue;
      ZLOG_FN(LogTopic::General, LogCtx, "DumpMapData", "Dump block[{}][{}] len={} valid={} data={}", r, c,
              cells_[at].len, cells_[at].valid, StringTk::HexDumpBuffer(addrs_[at], cells_[at].len));
    }
  }
}
