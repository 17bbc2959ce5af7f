// The checks of an erasure-coded write's numbers that come before any
// session, lock or buffer, and the per-osd decisions of the commit that
// need no I/O: which osds of the group take part, and what a slave's final
// word does to the write. Pure functions; any thread.
#pragma once

#include <cstdint>

#include "common/zarn_err.h"

// The request's numbers as the wire gave them; `k` and `m` are those of the
// group (0 when the group is unknown), `recv_size` the worker buffer's size.
struct ECWriteNumbers {
  bool slave = false;
  uint32_t k = 0;
  uint32_t m = 0;
  uint32_t block_size = 0;
  int64_t off = 0;
  int64_t cnt = 0;
  int64_t loff = 0;
  int64_t lcnt = 0;
  uint64_t recv_size = 0;
};

// InvalidArgument with the reason in `why`, or OK. Block sizes whose stripe
// width k·bs or stripe buffers (k+m)·bs·(rows+2) do not fit 31 bits are
// refused, as are negative or overflowing ranges and, on a slave, a share
// longer than the parity span the range gives.
[[nodiscard]] ZarnErr CheckECWriteNumbers(const ECWriteNumbers& n, const char** why);

// The osd-local span of the parity columns for the chunk range [off,
// off+cnt): the least start to the greatest end of the touched data
// columns; 0 for an empty range. Needs k ≥ 1, bs ≥ 1 and a range that does
// not overflow.
int64_t ECParitySpan(uint32_t k, uint32_t block_size, int64_t off, int64_t cnt);

// How a column's osd takes part in a write, from its state in the osd
// state store (an osd the store does not know counts as down and clean).
enum class ECColumnRole {
  kGood,  // up and clean: counts towards k
  kSkipped,  // consistency warning: gets nothing, is not marked
  kResync,  // down: gets nothing and is marked for EC resync first
  kMember,  // any other pair: takes part without counting towards k
};
ECColumnRole ClassifyECColumn(bool known, uint32_t reach, uint32_t consistency);

// Whether a write of `bytes` can be received by zero copy into `count`
// transport buffers of `size` bytes (two of them stay the transport's).
// The block map carries nothing from one loop to the next and its cells
// must not straddle buffers, so the master also needs the whole write in
// one loop, buffers that divide the block size or are a multiple of it, and
// a range over more than one stripe. Computed in 64 bits.
bool ECZcopyFits(bool slave, uint32_t count, uint32_t size, uint32_t block_size, int64_t bytes, bool one_stripe);

// What one slave's failed final word e (a positive ZarnErr, the negated word)
// asks of the master.
enum class ECFinalWordAction {
  kDiskError,  // IoError, ReadonlyFilesystem: HandleEIO when the write holds; result 3
  kNoSpace,  // result 14
  kPeerFailed,  // RpcSendFailed: no Commited, a record on the master, result 3
  kRedirty,  // RedirtyData: result 3
  kRedo,  // TryAgain from a deferred column: queue the redo; result 3
  kOther,  // any other: the write fails with e
};
ECFinalWordAction ClassifyECFinalWord(ZarnErr e, bool deferred);
