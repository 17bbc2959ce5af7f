// The shares of a fetched tier block: the master splits the block into its
// group's data shares, adds parity, writes its own share and has every other
// member pushed its share (the push itself is the application's: sockets,
// pieces, answers). The member side marks a block while it is being pushed.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "common/assert.h"
#include "common/chunk_path.h"
#include "common/local_fs.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "ec/reed_solomon.h"
#include "tiering/local_chunk.h"
#include "tiering/share_rows.h"

namespace tiering {

namespace {

constexpr int64_t kMinPiece = 1 << 20;

}  // namespace

ZarnErr LocalChunk::ECResyncBlock(BlockStatus* bs, bool clean, char* buf, int64_t len, int64_t s3_off) {
  bool is_master = false;
  uint16_t gid = env_ && env_->ec_group_of ? env_->ec_group_of(osd_, &is_master) : 0;
  if (!is_master) {
    ZLOG_WARN(LogTopic::S3, "local osd={} is not master", osd_);
    return ZarnErr_RpcSendFailed;
  }
  if (group_ != 0) gid = group_;
  TierECGroup g;
  if (!env_->ec_group || !env_->ec_group(gid, &g)) g = TierECGroup{};
  const uint32_t k = g.k;
  const uint32_t n = g.k + g.m;
  const int64_t E = meta_.ec_block_size;
  if (n == 0 || k == 0 || g.osds.size() != n || E <= 0 || meta_.block_size <= 0 || len < 0) {
    ZLOG_LIMITED(LogTopic::S3, LogErr, "Invalid ec group={}", gid);
    return ZarnErr_UnknownOsd;
  }
  // Stripe order: the group's list rotated left by the start index.
  std::vector<uint16_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = g.osds[(i + meta_.ec_start_index) % n];
  uint32_t my_index = n;
  for (uint32_t i = 0; i < n; ++i)
    if (order[i] == osd_) my_index = i;
  if (my_index == n) {
    ZLOG_LIMITED(LogTopic::S3, LogErr, "Invalid ec group={}", gid);
    return ZarnErr_UnknownOsd;
  }
  // Members down or in warning get nothing; fewer than k usable fails.
  std::vector<bool> skipped(n, false);
  std::vector<bool> counted(n, false);
  uint32_t usable = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int st = env_->member_state ? env_->member_state(order[i]) : 0;
    if (st < 0) return ZarnErr_RpcSendFailed;
    if (st == 0) ++usable;
    counted[i] = st == 0;
    if (st == 1) skipped[i] = true;
  }
  if (usable < k) return ZarnErr_RpcSendFailed;

  Assert(meta_.block_size > 0, meta_.key);
  // The block's bytes sit where the stripe geometry of the whole chunk puts
  // them. A block that starts or ends inside a stripe row shares that row
  // with its neighbour: the row's shares are made over the whole row, the
  // neighbour's part read from the object. A block of whole rows reads
  // nothing more.
  const int64_t row = static_cast<int64_t>(k) * E;
  const int64_t x0 = static_cast<int64_t>(bs->i) * meta_.block_size;
  const int64_t x1 = x0 + len;
  const int64_t head = x0 % row;
  int64_t tail = 0;
  if (len > 0 && x1 % row != 0) {
    int64_t end = (x1 / row + 1) * row;
    const int64_t size = meta_.s3chunk_size.load();
    end = size >= 0 ? std::min(end, x0 + size - s3_off) : x1;
    if (meta_.s3valid >= 0) end = std::min(end, meta_.s3valid);
    tail = std::max<int64_t>(end - x1, 0);
  }
  // A neighbour sharing a row whose bytes are not yet uploaded has them
  // only here: the object's copy of its side of the row is old, and so
  // would be the row's parity made from it. The block is not pushed; it
  // stays unfilled and a later read fetches it once the neighbour is
  // uploaded.
  const bool whole_row_blocks = meta_.block_size % row == 0;
  for (int64_t i = (x0 - head) / meta_.block_size; !whole_row_blocks && i * meta_.block_size < x1 + tail; ++i) {
    if (i == static_cast<int64_t>(bs->i)) continue;
    const BlockStatus* nb = BlockMapQuery(static_cast<uint32_t>(i), false);
    if (nb != nullptr && nb->flags.load() == BlockStatus::kFilledDirty) {
      ZLOG_DBG(LogTopic::S3, "Shared row with a dirty block b={} neighbour={} chunk={}", bs->ToStr(), i, ToStr());
      return ZarnErr_RedirtyData;
    }
  }
  const int64_t wlen = head + len + tail;
  std::unique_ptr<char[]> whole;
  const char* src = buf;
  if (head > 0 || tail > 0) {
    whole.reset(new char[static_cast<size_t>(wlen)]);
    auto edge = [&](int64_t at, int64_t n, char* to) -> ZarnErr {
      if (n <= 0) return ZarnErr_OK;
      char* got_buf = nullptr;
      uint64_t got = 0;
      ZarnErr e = RawS3GetToBuffer(local_path_, at, s3_off + (at - x0), n, &got_buf, &got);
      if (e == ZarnErr_OK && got != static_cast<uint64_t>(n)) e = ShortRead(got, n);
      if (e == ZarnErr_OK) std::copy(got_buf, got_buf + n, to);
      S3Free(got_buf);
      return e;
    };
    if (ZarnErr e = edge(x0 - head, head, whole.get()); e != ZarnErr_OK) return e;
    std::copy(buf, buf + len, whole.get() + head);
    if (ZarnErr e = edge(x1, tail, whole.get() + head + len); e != ZarnErr_OK) return e;
    src = whole.get();
  }
  const int64_t base = (x0 / row) * E;  // the shares' offset of the first row
  const int64_t rows = wlen / row;
  const int64_t rem = wlen % row;
  const int64_t per = rows * E + std::min(E, rem);
  // One share per member over the whole rows, zero-filled: a short last
  // row leaves zeros in the data shares it does not reach.
  std::unique_ptr<char[]> storage(new char[std::max<int64_t>(per, 1) * n]());
  std::vector<char*> shares(n);
  for (uint32_t j = 0; j < n; ++j) shares[j] = storage.get() + j * per;
  for (uint32_t i = 0; i < k; ++i) {
    for (int64_t r = 0; r * row < wlen; ++r) {
      int64_t from = r * row + static_cast<int64_t>(i) * E;
      if (from >= wlen) break;
      int64_t cnt = std::min(E, wlen - from);
      std::copy(src + from, src + from + cnt, shares[i] + r * E);
    }
  }
  if (per > 0 && g.m > 0) {
    ReedSolomon rs(k, g.m);
    rs.Encode(reinterpret_cast<uint8_t* const*>(shares.data()),
              reinterpret_cast<uint8_t* const*>(shares.data() + k), static_cast<int>(per), 0);
  }
  // Each member's range of its share. Where every cache block is whole rows
  // a data column gets the block's own bytes and a parity column the rows.
  // Otherwise every member gets the whole rows the block touches, the
  // neighbours' bytes in them read from the object above: a member names
  // the blocks a push completes from the rows it covers, which a range that
  // starts or ends inside a row could not tell apart.
  std::vector<int64_t> offs(n, base);
  std::vector<int64_t> lens(n, per);
  for (uint32_t i = 0; i < k; ++i) {
    const int64_t from = whole_row_blocks ? ColumnShareOffset(x0, i, E, row) : base;
    const int64_t to = whole_row_blocks
                           ? ColumnShareOffset(x1, i, E, row)
                           : base + rows * E + std::clamp<int64_t>(rem - static_cast<int64_t>(i) * E, 0, E);
    offs[i] = from;
    lens[i] = to - from;
    shares[i] += from - base;
  }
  struct stat st {};
  if (ZarnErr e = FlushBufToDisk(shares[my_index], static_cast<uint64_t>(lens[my_index]), offs[my_index], st);
      e != ZarnErr_OK)
    return e;
  if (per <= 0) return ZarnErr_OK;

  SharePushJob job;
  job.local_osd = osd_;
  job.eid = eid_;
  job.chunk_path = StorageTk::GetFileChunkPath(&path_info_, eid_);
  job.share_off = base;
  job.per = per;
  // Pieces of whole-row blocks name their block by their offset; other
  // blocks go in one piece per member, so that the member sees the whole
  // range it is to mark.
  job.piece = whole_row_blocks ? std::min(std::max(E, kMinPiece), per) : per;
  job.k = static_cast<uint16_t>(k);
  job.project_id = meta_.project_id.load();
  job.clean = clean;
  job.block_size = meta_.block_size;
  job.s3chunk_size = meta_.s3chunk_size.load();
  job.need_upload = (meta_.flags.load() & details::Meta::kNeedUpload) != 0;
  int64_t eof = -1, ebs = -1;
  uint32_t start = 0;
  if (!LocalFS::LoadChunkEcInfo(local_path_, eof, ebs, start).ok()) {
    eof = -1;
    ebs = -1;
    start = 0;
  }
  job.ec_eof = eof;
  job.ec_block_size = ebs;
  job.ec_start_index = start;
  job.st = st;
  for (uint32_t j = 0; j < n; ++j) {
    if (j == my_index || skipped[j]) continue;
    job.members.push_back({j, order[j], shares[j], lens[j], counted[j], offs[j]});
  }
  job.usable = usable;
  if (job.members.empty()) return ZarnErr_OK;
  if (!env_->push_shares) return ZarnErr_RpcSendFailed;
  return env_->push_shares(job);
}

void LocalChunk::MetaBlockSetIOResync(int64_t off) {
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  Assert(meta_.block_size > 0, meta_.key);
  if (meta_.block_size <= 0) return;
  BlockStatus* bs = BlockMapQuery(static_cast<uint32_t>(off / meta_.block_size), true);
  bool save = false;
  {
    std::unique_lock<std::mutex> lk(bs->mu);
    uint8_t f = bs->flags.load();
    if (f == BlockStatus::kEmpty || f == BlockStatus::kErased || f == BlockStatus::kFilled) {
      bs->flags.store(BlockStatus::kIoResync);
      save = true;
    } else if (f == BlockStatus::kFilling) {
      if (!bs->cv.wait_for(lk, std::chrono::seconds(1),
                           [&] { return bs->flags.load() != BlockStatus::kFilling; }))
        ZLOG_INFO(LogTopic::S3, "Wait timeout bst={} chunk={}", bs->ToStr(), ToStr());
    } else if (f == BlockStatus::kFilledDirty) {
      ZLOG_WARN(LogTopic::S3, "Unexpected flags bst={} chunk={}", bs->ToStr(), ToStr());
    }
  }
  if (save) (void)MetaSave(false, false);  // logged
}

void LocalChunk::MetaBlockUnsetIOResync(int64_t off, bool dirty) {
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  Assert(meta_.block_size > 0, meta_.key);
  if (meta_.block_size <= 0) return;
  BlockStatus* bs = BlockMapQuery(static_cast<uint32_t>(off / meta_.block_size), true);
  BlockSetFilled(bs, dirty);
  (void)MetaSave(dirty, false);  // logged
}

uint16_t LocalChunk::MetaPrepareRecoveryResync(int64_t off, uint16_t width) {
  // Mirror chunks have no stripes: a width of 0 means one column.
  const int64_t w = width == 0 ? 1 : width;
  const int64_t pos = off * w;
  for (;;) {
    std::shared_lock<std::shared_mutex> g(chunk_lock_);
    BlockStatus* bs = BlockMapQuery(static_cast<uint32_t>(BlockIndex(pos)), false);
    uint8_t st = bs ? bs->flags.load() : 0;
    const int64_t b = meta_.block_size;
    const int64_t valid = meta_.s3valid;
    const int64_t size = meta_.s3chunk_size.load();
    if ((valid >= 0 && valid < (pos + b) / w) || (size >= 0 && size < pos + b)) return st;
    if (bs == nullptr) return 256;
    std::unique_lock<std::mutex> lk(bs->mu);
    st = bs->flags.load();
    if (st == BlockStatus::kFilled || st == BlockStatus::kFilledDirty) return st;
    if (st == BlockStatus::kEmpty || st == BlockStatus::kErased || st == BlockStatus::kIoResync) return 256;
    if (st != BlockStatus::kFilling) {
      // A stored status no state of the map has: nothing local to trust.
      Assert(false, ToStr());
      return 256;
    }
    if (!bs->cv.wait_for(lk, std::chrono::seconds(3), [&] { return bs->flags.load() != BlockStatus::kFilling; }))
      ZLOG_INFO(LogTopic::S3, "Wait timeout bst={} chunk={}", bs->ToStr(), ToStr());
  }
}

}  // namespace tiering
