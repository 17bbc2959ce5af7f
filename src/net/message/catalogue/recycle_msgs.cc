#include "net/message/catalogue/recycle_msgs.h"

#include <fmt/format.h>

#include "common/zarn_err.h"

namespace recycle {

std::string Recycle::ToStr() const {
  return fmt::format("(codever={} path={} active={} expire_time={} inode_used={} space_used={} threads={})",
                     codever, path, active ? 1 : 0, expire_time, inode_used, space_used, threads);
}

bool RecycleCompare::operator()(std::string_view a, std::string_view b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char x = a[i];
    const char y = b[i];
    if (x == y) continue;
    if (x == '/') return false;
    if (y == '/') return true;
    return static_cast<int8_t>(x) < static_cast<int8_t>(y);
  }
  return a.size() < b.size();
}

void CodeKvMap(Encoder& enc, const RecycleKvMap& m) {
  enc % static_cast<uint32_t>(m.size());
  for (const auto& [key, value] : m) enc % encdec::Str(key, 1) % value;
}

void CodeKvMap(Decoder& dec, RecycleKvMap& m) {
  uint32_t count = 0;
  dec % count;
  if (!dec.Ok()) return;
  m.clear();
  // An entry takes far more than one byte: a count beyond the bytes left
  // fails before any entry is built.
  if (count > dec.Remaining()) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    dec % encdec::Str(key, 1);
    if (!dec.Ok()) return;
    RecycleKv value;
    dec % value;
    if (!dec.Ok()) return;
    m[key] = std::move(value);
  }
}

std::string RecycleRespMsg::ToStr() const {
  return fmt::format("(op={} err={} mapsize={})", op, ZarnErrToStr(static_cast<ZarnErr>(err)), recycles.size());
}

std::string RecycleMdsOpRespMsg::ToStr() const {
  return fmt::format("(op={}, err={}, map={})", op, ZarnErrToStr(static_cast<ZarnErr>(err)), kvs.size());
}

std::string RecycleTaskOpRespMsg::ToStr() const {
  return fmt::format("(op={}, err={})", op, ZarnErrToStr(static_cast<ZarnErr>(err)));
}

}  // namespace recycle

void QueryGcDeletedProgressRespMsg::CodeTimes(Encoder& enc, const std::vector<TimePoint>& times) {
  std::vector<int64_t> ns;
  ns.reserve(times.size());
  for (const TimePoint& t : times) ns.push_back(t.time_since_epoch().count());
  enc % ns;
}

void QueryGcDeletedProgressRespMsg::CodeTimes(Decoder& dec, std::vector<TimePoint>& times) {
  std::vector<int64_t> ns;
  dec % ns;
  if (!dec.Ok()) return;
  times.clear();
  for (int64_t v : ns) times.emplace_back(std::chrono::nanoseconds(v));
}
