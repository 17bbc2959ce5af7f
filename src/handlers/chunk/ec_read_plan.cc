#include "handlers/chunk/ec_read_plan.h"

#include <algorithm>
#include <climits>

bool PlanECReadGeometry(uint32_t k, int64_t bs, int64_t off, int64_t len, int64_t area_bytes, ECReadGeometry* g) {
  if (k == 0 || bs <= 0 || len <= 0 || off < 0 || bs > INT32_MAX / static_cast<int64_t>(k)) return false;
  ECReadGeometry r;
  r.stripe = bs * k;
  r.area = area_bytes > 0 ? r.stripe * (area_bytes / r.stripe) : 0;
  // Every batch copies at least one stripe's data (or the single block's
  // range) into the area: without room for one it could never advance.
  if (r.area < 1) return false;
  const int64_t last = off + len - 1;
  r.single = off / bs == last / bs && off / r.stripe == last / r.stripe;
  r.end_row = (last / r.stripe + 1) * bs;
  if (r.single) {
    r.ec_offset = (off / r.stripe) * bs + off % bs;
    r.batch = len;
    r.per_osd = len;
  } else {
    r.ec_offset = (off / r.stripe) * bs;
    r.batch = r.area / k;
    r.per_osd = r.end_row - r.ec_offset;
  }
  *g = r;
  return true;
}

ECReadBatch NextECReadBatch(const ECReadGeometry& g, int64_t bs, int64_t pos, int64_t remaining, int64_t at) {
  ECReadBatch b;
  const int64_t v = pos % g.stripe;
  if (v != 0) {
    b.n = std::min(remaining, g.stripe - v);
    b.rows = bs;
  } else if (g.area < remaining) {
    b.n = g.area;
    b.rows = g.batch;
  } else {
    b.n = remaining;
    b.rows = g.end_row - at;
  }
  if (g.single) b.rows = b.n;
  return b;
}

namespace {

void Erase(const ECGroup& group, ECPeerChoice& c, uint8_t j) {
  c.erasures.push_back(j);
  if (j < group.k) c.wanted.push_back(j);
}

}  // namespace

ECPeerChoice ChooseECReadPeers(const ECGroup& group, uint32_t start_index,
                               const std::function<bool(uint16_t osd)>& usable) {
  ECPeerChoice c;
  if (!group.IsValid(&c.why)) return c;
  const size_t n = group.osds.size();
  c.rotated.resize(n);
  for (size_t j = 0; j < n; ++j) c.rotated[j] = group.osds[(j + start_index % n) % n];
  if (!usable(group.master)) {
    c.why = "master not usable";
    return c;
  }
  const uint8_t master = static_cast<uint8_t>(group.index_of_osd(group.master, start_index));
  c.read.push_back(master);
  for (size_t j = 0; j < n; ++j) {
    if (j == master) continue;
    if (usable(c.rotated[j]))
      c.read.push_back(static_cast<uint8_t>(j));
    else
      Erase(group, c, static_cast<uint8_t>(j));
  }
  if (c.read.size() < group.k) {
    c.why = "have " + std::to_string(c.read.size()) + " needs " + std::to_string(group.k);
    return c;
  }
  c.ok = true;
  return c;
}

void SettleECReadPeers(const ECGroup& group, ECPeerChoice& c, const std::function<bool(uint8_t index)>& connect) {
  if (!c.ok || c.read.empty()) return;
  std::vector<uint8_t> kept{c.read.front()};
  for (size_t i = 1; i < c.read.size(); ++i) {
    const uint8_t j = c.read[i];
    if (kept.size() < group.k && connect(j))
      kept.push_back(j);
    else
      Erase(group, c, j);
  }
  c.read = std::move(kept);
  std::sort(c.erasures.begin(), c.erasures.end());
  std::sort(c.wanted.begin(), c.wanted.end());
  if (c.erasures.size() > group.m) {
    c.ok = false;
    c.why = "errs " + std::to_string(c.erasures.size());
  }
}
