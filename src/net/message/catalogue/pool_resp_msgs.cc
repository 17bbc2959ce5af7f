#include "net/message/catalogue/pool_resp_msgs.h"

#include <cstring>

#include "cluster/maps/capacity_pool_type.h"

namespace {

constexpr int kShortFormat = 5;
constexpr int kFullFormat = 6;

}  // namespace

void GetPoolRespMsg::Encode(const GetPoolRespMsg* m, Encoder& enc) {
  const auto& pools = m->pools();
  if ((m->header.featureFlags & kFeatureFull) != 0) {
    enc % static_cast<uint32_t>(pools.size()) % uint32_t{0};
    for (const auto& pool : pools) {
      uint32_t start = enc.position();
      Pool::EncodeFmt(kFullFormat, pool, enc);
      enc.PadFrom(start, 8);
    }
    return;
  }
  // The short form is a sized collection of records.
  uint32_t start = enc.position();
  char* buf = enc.buffer();
  enc % uint32_t{0} % uint32_t{0};
  for (const auto& pool : pools) Pool::EncodeFmt(kShortFormat, pool, enc);
  if (buf != nullptr && !enc.Failed()) {
    uint32_t size = enc.position() - start;
    uint32_t count = static_cast<uint32_t>(pools.size());
    std::memcpy(buf + start, &size, 4);
    std::memcpy(buf + start + 4, &count, 4);
  }
}

void GetPoolRespMsg::Encode(GetPoolRespMsg* m, Decoder& dec) {
  m->poolsRef = nullptr;
  const bool full = (m->header.featureFlags & kFeatureFull) != 0;
  uint32_t start = dec.position();
  uint32_t size = 0;
  uint32_t count = 0;
  if (full) {
    uint32_t zero = 0;
    dec % count % zero;
  } else {
    dec % size % count;
  }
  if (dec.Failed()) return;
  m->ownPools.clear();
  // Every record takes dozens of bytes: a count beyond the bytes left is
  // refused before any pool is built.
  if (count > dec.Remaining()) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < count && dec.Ok(); i++) {
    uint32_t pool_start = dec.position();
    auto pool = std::make_shared<Pool>(0, "");
    if (!pool->InitFromDesBuf(dec, full ? kFullFormat : kShortFormat)) return;
    if (full) dec.PadFrom(pool_start, 8);
    if (dec.Failed()) return;
    m->ownPools.push_back(std::move(pool));
  }
  if (!full && dec.Ok() && dec.position() - start != size) dec.Fail();
}

bool GetNodeCapacityPoolsRespMsg::ShapeOk() const {
  for (const auto& [id, sets] : layers)
    if (sets.size() != kNumCapacityPoolTypes) return false;
  return true;
}
