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
#include <cstring>
#include <string>

#include "ec/align/ec_align_read.h"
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

// STUB until the block map lands: the zero-copy fills refuse like a map
// error, which the data loop turns into a failed write.
void ECAlignRead::FillFront(ECBlockMap&, int64_t&) { throw std::string("Block map fills are not available"); }
void ECAlignRead::FillExtra(ECBlockMap& map, int64_t& remaining) { FillBack(map, remaining); }
void ECAlignRead::FillBack(ECBlockMap&, int64_t&) { throw std::string("Block map fills are not available"); }
