// The fills of the align read: they complete the head and tail stripes of an
// unaligned write in the write's buffers with the old content the read step
// fetched, or update the parity of a one-block change by difference.
//
// A context is in one of three forms: recode (one data block's changed range
// plus the old parity; the parity is updated by difference), range (in_one,
// but a needed osd was down: the same range of the other data blocks, decoded
// where needed, and the loop encodes the range), or whole-block (the data
// blocks that keep bytes outside the write, in full; the loop encodes the
// whole row).
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ec/align/ec_align_read.h"
#include "ec/ec_block_map.h"
#include "ec/ec_io_helper.h"
#include "ec/reed_solomon.h"

void ECAlignRead::SplitFront(uint8_t** blocks, const uint8_t* src) {
  const int64_t e = offset_ % stripe_size_;
  ECIOHelper::SplitToECBlocks(group_, block_size_, blocks, 0, src, e, 0);
}

void ECAlignRead::SplitBack(uint8_t** blocks, int64_t row, const uint8_t* src) {
  const int64_t ss = stripe_size_, c = (offset_ + count_) % ss;
  if (c == 0) return;
  ECIOHelper::SplitToECBlocks(group_, block_size_, blocks, row, src + c, ss - c, -c);
}

void ECAlignRead::FillFront(uint8_t** blocks, int64_t& done) {
  ReadCtx* ctx = front_ctx_.get();
  if (ctx == nullptr) return;
  const uint32_t n = k_ + m_;
  const size_t cnt = static_cast<size_t>(ctx->osd_count);
  if (ctx->recode) {
    // The old parity, then the difference of block k-1 added into it; the
    // context's old range becomes old XOR new.
    for (uint32_t i = k_; i < n; ++i) std::memcpy(blocks[i], ctx->blocks[i], cnt);
    rs_->Recode(ctx->blocks[k_ - 1], blocks[k_ - 1], blocks + k_, static_cast<int>(k_ - 1),
                static_cast<int>(cnt));
    done = ctx->osd_count;
    return;
  }
  if (ctx->in_one) {
    for (uint32_t i = 0; i + 1 < k_; ++i) std::memcpy(blocks[i], ctx->blocks[i], cnt);
    return;
  }
  SplitFront(blocks, ctx->buf);
}

void ECAlignRead::FillExtra(uint8_t** blocks, int64_t row, int64_t& len, int64_t& /*extra*/) {
  if (in_one_stripe_)
    FillAtOneLoop(blocks, len);
  else
    FillBack(blocks, row, len);
}

void ECAlignRead::FillBack(uint8_t** blocks, int64_t row, int64_t& len) {
  ReadCtx* ctx = back_ctx_.get();
  if (ctx == nullptr) return;
  const uint32_t n = k_ + m_;
  const size_t cnt = static_cast<size_t>(ctx->osd_count);
  if (ctx->recode) {
    // The tail row needs no encoding: its parity is the context's old parity
    // with block 0's difference added.
    rs_->Recode(ctx->blocks[0], blocks[0] + row, ctx->blocks.data() + k_, 0, static_cast<int>(cnt));
    for (uint32_t i = k_; i < n; ++i) std::memcpy(blocks[i] + row, ctx->blocks[i], cnt);
    return;
  }
  len += ctx->osd_count;
  if (ctx->in_one) {
    for (uint32_t i = 1; i < k_; ++i) std::memcpy(blocks[i] + row, ctx->blocks[i], cnt);
    return;
  }
  SplitBack(blocks, row, ctx->buf);
}

void ECAlignRead::FillAtOneLoop(uint8_t** blocks, int64_t& len) {
  ReadCtx* ctx = one_ctx_.get();
  if (ctx == nullptr) return;
  const uint32_t n = k_ + m_;
  const uint32_t p = static_cast<uint32_t>((offset_ / block_size_) % k_);
  if (ctx->recode) {
    // The parity becomes final in the context; the row's parity pointers
    // move there and the loop encodes nothing.
    for (uint32_t i = k_; i < n; ++i) blocks[i] = ctx->blocks[i];
    len = 0;
    rs_->Recode(ctx->blocks[p], blocks[p], blocks + k_, static_cast<int>(p), static_cast<int>(ctx->osd_count));
    return;
  }
  len = ctx->osd_count;
  if (ctx->in_one) {
    for (uint32_t i = 0; i < k_; ++i)
      if (i != p) blocks[i] = ctx->blocks[i];
    return;
  }
  SplitFront(blocks, ctx->buf);
  SplitBack(blocks, 0, ctx->buf);
  len = block_size_;
}

namespace {

// Where a map position lies: its stripe's first row, its column, and the
// row holding its in-block offset with that row's first byte in the block.
struct MapPos {
  int first_row;
  int column;
  int row;
  int64_t row_begin;
};

MapPos Locate(const ECBlockMap& map, int64_t bs, int64_t x) {
  const int64_t ss = map.stripe_size();
  MapPos p{};
  p.first_row = static_cast<int>((x / ss) * map.cells_per_block());
  p.column = static_cast<int>((x % ss) / bs);
  int64_t f = x % bs;
  int t = 0;
  int64_t begin = 0;
  while (t < map.cells_per_block() && begin + map.encode_len(t) <= f) begin += map.encode_len(t++);
  p.row = p.first_row + t;
  p.row_begin = begin;
  return p;
}

// The parity cells of row r, in column order.
std::vector<uint8_t*> ParityCells(const ECBlockMap& map, int r, uint32_t k, uint32_t n) {
  std::vector<uint8_t*> out;
  for (uint32_t c = k; c < n; ++c) out.push_back(map.GetBlockAddr(r, static_cast<int>(c)));
  return out;
}

// Map positions travel as 32-bit values in the map's placement call.
uint32_t Pos32(int64_t x) {
  if (x < 0 || x > std::numeric_limits<uint32_t>::max()) throw std::string("Map blocks to ec blocks exception");
  return static_cast<uint32_t>(x);
}

}  // namespace

void ECAlignRead::MapStripeRun(ECBlockMap& map, int64_t x, const uint8_t* src, int64_t len) {
  // First the rest of x's block, then each following block of the stripe in
  // full from the stripe's first row, then the next stripe. The slaves hold
  // these bytes already: encoded, not sent.
  while (len > 0) {
    const int64_t seg = std::min(block_size_ - x % block_size_, len);
    map.MapBlocksToECBlocks(Pos32(x), const_cast<uint8_t*>(src), static_cast<uint32_t>(seg), seg, false);
    x += seg;
    src += seg;
    len -= seg;
  }
}

void ECAlignRead::FillFront(ECBlockMap& map, int64_t& skip) {
  ReadCtx* ctx = front_ctx_.get();
  if (ctx == nullptr) return;
  const uint32_t n = k_ + m_;
  const int64_t bs = block_size_, cnt = ctx->osd_count;
  if (ctx->recode) {
    skip = bs;
    // Block k-1 of the first stripe, row by row.
    const MapPos at = Locate(map, bs, (k_ - 1) * bs);
    const uint8_t* old = ctx->blocks[k_ - 1];
    bool first = true;
    int64_t b = 0;
    for (int i = 0; i < map.cells_per_block(); ++i) {
      const int r = at.first_row + i;
      const int64_t t = map.encode_len(i);
      if (b + t <= bs - cnt) {
        map.SetParityLen(r, 0);
      } else {
        if (first) {
          // The parity cells of one stripe lie back to back: the old parity
          // range fills this row and the later ones.
          for (uint32_t c = k_; c < n; ++c)
            std::memcpy(map.GetBlockAddr(r, static_cast<int>(c)), ctx->blocks[c], static_cast<size_t>(cnt));
          first = false;
        }
        std::vector<uint8_t*> parity = ParityCells(map, r, k_, n);
        rs_->Recode(const_cast<uint8_t*>(old), map.GetBlockAddr(r, static_cast<int>(k_ - 1)), parity.data(),
                    static_cast<int>(k_ - 1), static_cast<int>(t));
        old += t;
      }
      b += t;
    }
    return;
  }
  if (ctx->in_one) {
    skip = bs - cnt;
    map.MapBlocksToECBlocks(Pos32(bs - cnt), ctx->buf, static_cast<uint32_t>((k_ - 1) * cnt), cnt, false);
    int64_t b = 0;
    for (int i = 0; i < map.cells_per_block() && b + map.encode_len(i) <= bs - cnt; ++i) {
      map.SetParityLen(i, 0);
      b += map.encode_len(i);
    }
    return;
  }
  const int64_t e = offset_ % stripe_size_;
  if (e > 0) MapStripeRun(map, 0, ctx->buf, e);
}

void ECAlignRead::FillExtra(ECBlockMap& map, int64_t& remaining) { FillBack(map, remaining); }

void ECAlignRead::FillBack(ECBlockMap& map, int64_t& remaining) {
  ReadCtx* ctx = back_ctx_.get();
  if (ctx == nullptr) return;
  const uint32_t n = k_ + m_;
  const int64_t bs = block_size_, ss = stripe_size_, cnt = ctx->osd_count;
  const int64_t c = (offset_ + count_) % ss;
  const int64_t E = count_ + map.front_offset();
  const int64_t T = E - c;
  if (ctx->recode) {
    remaining -= bs;
    const MapPos at = Locate(map, bs, T);
    if (at.row >= map.row()) throw std::string("Invalid pos_row ") + std::to_string(at.row);
    for (uint32_t col = k_; col < n; ++col)
      std::memcpy(map.GetBlockAddr(at.row, static_cast<int>(col)), ctx->blocks[col], static_cast<size_t>(cnt));
    const uint8_t* old = ctx->blocks[0];
    int64_t done = 0;
    int r = at.row;
    for (int i = 0; i < map.cells_per_block(); ++i, ++r) {
      const int64_t v = map.encode_len(i);
      if (done >= cnt) {
        map.SetParityLen(r, 0);
        continue;
      }
      const int64_t t = std::min(v, cnt - done);
      if (t < v) map.SetParityLen(r, t);
      std::vector<uint8_t*> parity = ParityCells(map, r, k_, n);
      rs_->Recode(const_cast<uint8_t*>(old), map.GetBlockAddr(r, 0), parity.data(), 0, static_cast<int>(t));
      old += t;
      done += v;
    }
    return;
  }
  if (ctx->in_one) {
    remaining += cnt - bs;
    map.MapBlocksToECBlocks(Pos32(T + bs), ctx->blocks[1], static_cast<uint32_t>((k_ - 1) * cnt), cnt, false);
    const MapPos at = Locate(map, bs, T);
    int64_t done = 0;
    int r = at.row;
    for (int i = 0; i < map.cells_per_block(); ++i, ++r) {
      const int64_t v = map.encode_len(i);
      if (done >= cnt)
        map.SetParityLen(r, 0);
      else if (v > cnt - done)
        map.SetParityLen(r, cnt - done);
      done += v;
    }
    return;
  }
  // The cell holding the write's last bytes is completed from the old data
  // first, its length kept: only the write's bytes are sent.
  const MapPos at = Locate(map, bs, E);
  const ECBlockMap::Cell& cell = map.GetCell(at.row, at.column);
  const int64_t v = map.encode_len(at.row % map.cells_per_block());
  int64_t h = 0;
  if (cell.len > 0 && cell.len < v) {
    h = v - cell.len;
    std::memcpy(map.GetBlockAddr(at.row, at.column) + cell.len, ctx->buf + c, static_cast<size_t>(h));
  }
  if (ss - c - h > 0) MapStripeRun(map, E + h, ctx->buf + c + h, ss - c - h);
}
