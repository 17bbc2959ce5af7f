#include "ec/write/ec_write_checks.h"

#include <algorithm>
#include <limits>

#include "storage/osd/osd_consistency_state.h"

namespace {

constexpr int64_t kMax31 = std::numeric_limits<int32_t>::max();

// Bytes of column `idx`'s file before chunk address `addr` (data columns).
int64_t Translate(int64_t k, int64_t bs, int64_t addr, int64_t idx) {
  const int64_t base = addr / (k * bs) * bs;
  const int64_t col = (addr / bs) % k;
  if (idx < col) return base + bs;
  if (idx == col) return base + addr % bs;
  return base;
}

}  // namespace

int64_t ECParitySpan(uint32_t k, uint32_t block_size, int64_t off, int64_t cnt) {
  int64_t lo = std::numeric_limits<int64_t>::max();
  int64_t hi = std::numeric_limits<int64_t>::min();
  for (int64_t i = 0; i < k; ++i) {
    const int64_t s = Translate(k, block_size, off, i);
    const int64_t e = Translate(k, block_size, off + cnt, i);
    if (e == s) continue;
    lo = std::min(lo, s);
    hi = std::max(hi, e);
  }
  return hi < lo ? 0 : hi - lo;
}

ZarnErr CheckECWriteNumbers(const ECWriteNumbers& n, const char** why) {
  auto refuse = [why](const char* text) {
    if (why != nullptr) *why = text;
    return ZarnErr_InvalidArgument;
  };
  if (n.off < 0) return refuse("negative offset");
  if (n.cnt < 0) return refuse("negative count");
  if (n.off > std::numeric_limits<int64_t>::max() - n.cnt) return refuse("offset plus count overflows");
  if (n.slave) {
    if (n.loff < 0) return refuse("negative local offset");
    if (n.lcnt < 0) return refuse("negative local count");
    if (n.loff > std::numeric_limits<int64_t>::max() - n.lcnt) return refuse("local range overflows");
  }
  if (n.block_size == 0) return refuse("block size 0");
  // Without a group there is no stripe to check against; the caller refuses
  // such a request as an unknown group.
  if (n.k == 0) return ZarnErr_OK;
  const int64_t bs = n.block_size;
  const int64_t width = static_cast<int64_t>(n.k) * bs;
  if (width > kMax31) return refuse("stripe width does not fit");
  // The master's stripe buffers: one receive of at most the worker buffer
  // (or one stripe, when the buffer is smaller), plus two rows.
  const int64_t first = std::min<int64_t>(n.cnt, width);
  const int64_t recv = std::max<int64_t>(first, static_cast<int64_t>(std::min<uint64_t>(n.recv_size, kMax31)));
  const int64_t rows = (recv + width - 1) / width;
  const int64_t per = bs * (rows + 2);
  if (per > kMax31 || static_cast<int64_t>(n.k + n.m) * per > kMax31) return refuse("stripe buffers do not fit");
  if (n.slave && n.lcnt > ECParitySpan(n.k, n.block_size, n.off, n.cnt))
    return refuse("local count beyond the parity span");
  return ZarnErr_OK;
}

bool ECZcopyFits(bool slave, uint32_t count, uint32_t size, uint32_t block_size, int64_t bytes, bool one_stripe) {
  const uint64_t usable = count < 2 ? 0 : count - 2;
  const uint64_t per = slave ? std::min(size, block_size) : size;
  const uint64_t capacity = usable * per;
  if (bytes < 0 || capacity == 0 || capacity < static_cast<uint64_t>(bytes)) return false;
  if (slave) return true;
  return !one_stripe && (block_size % size == 0 || size % block_size == 0);
}

ECColumnRole ClassifyECColumn(bool known, uint32_t reach, uint32_t consistency) {
  if (!known) {
    reach = OsdReachState_Down;
    consistency = OsdConsistencyState_Clean;
  }
  if (reach == OsdReachState_Up && consistency == OsdConsistencyState_Clean) return ECColumnRole::kGood;
  if (consistency == OsdConsistencyState_Warning) return ECColumnRole::kSkipped;
  if (reach == OsdReachState_Down) return ECColumnRole::kResync;
  return ECColumnRole::kMember;
}

ECFinalWordAction ClassifyECFinalWord(ZarnErr e, bool deferred) {
  switch (e) {
    case ZarnErr_IoError:
    case ZarnErr_ReadonlyFilesystem: return ECFinalWordAction::kDiskError;
    case ZarnErr_NoSpaceLeft: return ECFinalWordAction::kNoSpace;
    case ZarnErr_RpcSendFailed: return ECFinalWordAction::kPeerFailed;
    case ZarnErr_RedirtyData: return ECFinalWordAction::kRedirty;
    case ZarnErr_TryAgain: return deferred ? ECFinalWordAction::kRedo : ECFinalWordAction::kOther;
    default: return ECFinalWordAction::kOther;
  }
}
