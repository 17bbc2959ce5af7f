#include "align_loop.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "align_rig.h"
#include "ec/align/ec_align_read.h"
#include "ec/ec_block_map.h"

namespace {

// Copies the stripe that begins at source offset `start` (may be negative)
// into the data blocks at row offset `pos`, each byte at its in-block offset.
void Split(uint32_t k, int64_t bs, uint8_t** blocks, int64_t pos, const char* src, int64_t len, int64_t start) {
  for (uint32_t i = 0; i < k; ++i) {
    int64_t s = start + i * bs;
    if (s >= len) return;
    int64_t e = std::min(s + bs, len);
    if (s >= 0)
      std::memcpy(blocks[i] + pos, src + s, static_cast<size_t>(e - s));
    else if (e > 0)
      std::memcpy(blocks[i] + pos - s, src, static_cast<size_t>(e));
  }
}

// Bytes of column idx's file before chunk address a.
int64_t LocalOffset(uint32_t k, int64_t bs, int64_t a, uint32_t idx) {
  int64_t base = a / (bs * k) * bs;
  uint32_t col = static_cast<uint32_t>((a / bs) % k);
  if (idx < col) return base + bs;
  if (idx == col) return base + a % bs;
  return base;
}

void Encode(uint32_t k, uint32_t m, uint8_t** blocks, int64_t at, int64_t len) {
  if (len <= 0) return;
  std::vector<unsigned char> a((k + m) * k), tables(32 * k * m);
  gf_gen_cauchy1_matrix(a.data(), static_cast<int>(k + m), static_cast<int>(k));
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), &a[k * k], tables.data());
  std::vector<unsigned char*> in(k), out(m);
  for (uint32_t i = 0; i < k; ++i) in[i] = blocks[i] + at;
  for (uint32_t j = 0; j < m; ++j) out[j] = blocks[k + j] + at;
  ec_encode_data(static_cast<int>(len), static_cast<int>(k), static_cast<int>(m), tables.data(), in.data(),
                 out.data());
}

}  // namespace

void ColumnRanges(uint32_t k, uint32_t m, int64_t bs, int64_t off, int64_t len, std::vector<int64_t>& starts,
                  std::vector<int64_t>& lens) {
  starts.assign(k + m, 0);
  lens.assign(k + m, 0);
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
  for (uint32_t i = 0; i < k; ++i) {
    starts[i] = LocalOffset(k, bs, off, i);
    lens[i] = LocalOffset(k, bs, off + len, i) - starts[i];
    if (lens[i] != 0) {
      lo = std::min(lo, starts[i]);
      hi = std::max(hi, starts[i] + lens[i]);
    }
  }
  for (uint32_t i = k; i < k + m; ++i) {
    starts[i] = hi >= lo ? lo : std::numeric_limits<int64_t>::max();
    lens[i] = hi >= lo ? hi - lo : 0;
  }
}

LoopOut RunOneLoop(ECAlignRead& ar, uint32_t k, uint32_t m, uint32_t bs, int64_t off, const std::string& data) {
  const uint32_t n = k + m;
  const int64_t W = static_cast<int64_t>(bs) * k, len = static_cast<int64_t>(data.size()), pos = off;
  const int64_t rows = (off + len - 1) / W - off / W + 1;
  std::vector<std::string> store(n, std::string(static_cast<size_t>(bs * (rows + 2)), '\0'));
  std::vector<uint8_t*> ptrs(n);
  for (uint32_t i = 0; i < n; ++i) ptrs[i] = reinterpret_cast<uint8_t*>(store[i].data());
  uint8_t** blocks = ptrs.data();
  const char* buf = data.data();
  const bool one_block = ar.in_one_stripe() && ar.one_ctx() != nullptr && ar.one_ctx()->in_one;

  // The first row's offset: the bytes of a head that starts in the last data
  // block (or of a write inside one block) land at offset 0 of their column.
  int64_t d = (off + W - 1) / W * W - off;
  int64_t r = 0;
  if (d > 0 && d < bs)
    r = d - bs;
  else if (one_block)
    r = -(off % bs);
  for (int64_t t = pos / W * W; t < (pos + len) / W * W; t += W) {
    Split(k, bs, blocks, r, buf, len, t - pos);
    r += bs;
  }
  int64_t done = 0;
  ar.FillFront(blocks, done);
  int64_t s = done, length = r - done;
  // The unfinished last stripe, then the tail fill.
  int64_t t = (pos + len) % W;
  if (t != 0) {
    if (one_block) {
      std::memcpy(blocks[(off % W) / bs], buf, static_cast<size_t>(len));
    } else {
      int64_t u = std::min(t, len);
      Split(k, bs, blocks, r, buf + (len - u), u, u - t);
    }
  }
  ar.FillExtra(blocks, r, length, s);
  Encode(k, m, blocks, s, length);

  LoopOut out;
  out.encode_start = s;
  out.encode_len = length;
  std::vector<int64_t> lens;
  ColumnRanges(k, m, bs, off, len, out.starts, lens);
  const int64_t base = out.starts[n - 1];
  for (uint32_t c = 0; c < n; ++c)
    out.bytes.emplace_back(reinterpret_cast<const char*>(blocks[c]) + (out.starts[c] - base),
                           static_cast<size_t>(lens[c]));
  return out;
}

std::string Applied(std::string old, int64_t off, const std::string& data) {
  if (old.size() < static_cast<size_t>(off) + data.size()) old.resize(off + data.size(), '\0');
  old.replace(off, data.size(), data);
  return old;
}

::testing::AssertionResult LoopMatchesNewContent(AlignRig& rig, ECAlignRead& ar, uint32_t bs,
                                                 const std::string& old, int64_t off, const std::string& data,
                                                 int64_t z) {
  LoopOut out;
  try {
    out = z > 0 ? RunZcopyLoop(ar, rig.k(), rig.m(), bs, z, off, data)
                : RunOneLoop(ar, rig.k(), rig.m(), bs, off, data);
  } catch (const std::string& e) {
    return ::testing::AssertionFailure() << "map error: " << e;
  }
  std::vector<std::string> want = rig.Columns(Applied(old, off, data), bs);
  for (uint32_t col = 0; col < rig.n(); ++col) {
    std::string expect = want[col].substr(static_cast<size_t>(out.starts[col]), out.bytes[col].size());
    expect.resize(out.bytes[col].size(), '\0');
    if (out.bytes[col] != expect) {
      size_t at = 0;
      while (at < expect.size() && out.bytes[col][at] == expect[at]) ++at;
      return ::testing::AssertionFailure() << "column " << col << " differs at byte " << at << " of "
                                           << expect.size() << " (osd-local start " << out.starts[col] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

LoopOut RunZcopyLoop(ECAlignRead& ar, uint32_t k, uint32_t m, uint32_t bs, int64_t z, int64_t off,
                     const std::string& data) {
  const uint32_t n = k + m;
  const int64_t len = static_cast<int64_t>(data.size());
  // Received buffers of z bytes each, filled in order.
  std::vector<std::string> bufs;
  std::vector<iovec> iovs;
  for (int64_t at = 0; at < len; at += z) {
    bufs.emplace_back(static_cast<size_t>(z), '\0');
    std::memcpy(bufs.back().data(), data.data() + at, static_cast<size_t>(std::min(z, len - at)));
  }
  for (std::string& b : bufs) iovs.push_back({b.data(), static_cast<size_t>(z)});
  ECBlockMap map(off, len, z, static_cast<uint16_t>(k), static_cast<uint16_t>(m), bs);
  int64_t remaining = map.MapZcopyBlocksToECBlocks(iovs);
  std::string pbuf(static_cast<size_t>(map.parity_len()), '\0');
  map.MapParityBlocksToEcBlocks(reinterpret_cast<uint8_t*>(pbuf.data()), map.parity_len());
  int64_t skip = 0;
  ar.FillFront(map, skip);
  ar.FillExtra(map, remaining);

  LoopOut out;
  out.encode_start = skip;
  out.encode_len = remaining;
  bool first = true;
  for (int r = 0; r < map.row() && remaining > 0; ++r) {
    int64_t e = std::min(remaining, map.encode_len(r % map.cells_per_block()));
    remaining -= e;
    if (first && skip >= e) {
      skip -= e;
      continue;
    }
    int64_t start = first ? skip : 0;
    first = false;
    std::vector<uint8_t*> ptrs(n);
    for (uint32_t c = 0; c < n; ++c) ptrs[c] = map.GetBlockAddr(r, static_cast<int>(c));
    Encode(k, m, ptrs.data(), start, e - start);
  }
  std::vector<int64_t> lens;
  ColumnRanges(k, m, bs, off, len, out.starts, lens);
  for (uint32_t c = 0; c < n; ++c) {
    std::string col;
    for (int r = 0; r < map.row(); ++r) {
      const ECBlockMap::Cell& cell = map.GetCell(r, static_cast<int>(c));
      if (cell.valid && cell.len > 0)
        col.append(reinterpret_cast<const char*>(map.GetBlockAddr(r, static_cast<int>(c))),
                   static_cast<size_t>(cell.len));
    }
    out.bytes.push_back(col);
  }
  return out;
}
