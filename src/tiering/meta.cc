#include "tiering/meta.h"

#include <fmt/format.h>

#include "net/message/decoder.h"
#include "net/message/encoder.h"

namespace tiering::details {

std::pair<bool, bool> Meta::BlockStatus::TrySetFilling(bool force, const std::function<bool()>& osd_is_master) {
  std::lock_guard<std::mutex> g(mu);
  uint8_t f = flags.load(std::memory_order_relaxed);
  if (f < kDirtyBit) {
    flags.store(kFilling, std::memory_order_relaxed);
    return {true, false};
  }
  if (f == kIoResync) {
    // The master rebuilds what a member is being pushed; a member waits for
    // the push.
    if (force || (osd_is_master && osd_is_master())) {
      flags.store(kFilling, std::memory_order_relaxed);
      return {true, false};
    }
    return {false, true};
  }
  if (f == kFilling) return {false, true};
  return {false, false};
}

std::string Meta::BlockStatus::ToStr() const {
  return fmt::format("(i={} flags={})", i, static_cast<unsigned>(flags.load(std::memory_order_relaxed)));
}

void Meta::Encode(const Meta* m, Encoder& enc) {
  // Every save writes the current version.
  enc % int64_t{kVersion} % m->flags.load() % m->s3valid % static_cast<uint32_t>(m->bmap.size());
  for (const auto& [idx, bs] : m->bmap) {
    uint8_t f = bs->flags.load(std::memory_order_relaxed);
    // A fill never survives a restart: the next reader fetches again.
    if (f == BlockStatus::kFilling) f = BlockStatus::kErased;
    enc % idx % f;
  }
  enc % m->exported.load() % m->block_size % m->s3chunk_size.load() % m->project_id.load() % m->ec_block_size %
      m->ec_start_index % m->ec_eof;
}

namespace {

// Reads one fixed-width field; past the end the field becomes 0 (the
// decoder stays failed from then on).
template <class T>
T Get(Decoder& dec) {
  T v{};
  dec % v;
  return dec.Ok() ? v : T{};
}

}  // namespace

void Meta::Encode(Meta* m, Decoder& dec) {
  m->version = Get<int64_t>(dec);
  m->flags.store(Get<uint64_t>(dec));
  m->s3valid = Get<int64_t>(dec);
  uint32_t n = Get<uint32_t>(dec);
  m->bmap.clear();
  // Each entry is five bytes: a count larger than the value can hold fails
  // without building a map of that size.
  if (static_cast<uint64_t>(n) * kEntryBytes > dec.Remaining()) {
    dec.Fail();
    n = 0;
  }
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t idx = Get<uint32_t>(dec);
    uint8_t f = Get<uint8_t>(dec);
    auto& slot = m->bmap[idx];
    if (!slot) slot = std::make_unique<BlockStatus>();
    slot->i = idx;
    slot->flags.store(f, std::memory_order_relaxed);
  }
  m->exported.store(Get<int64_t>(dec));
  m->block_size = Get<int64_t>(dec);
  m->s3chunk_size.store(Get<int64_t>(dec));
  m->project_id.store(Get<uint64_t>(dec));
  m->ec_block_size = Get<int64_t>(dec);
  m->ec_start_index = Get<uint32_t>(dec);
  m->ec_eof = Get<int64_t>(dec);
}

std::string Meta::Pack() const {
  Encoder measure;
  Encode(this, measure);
  std::string out(measure.length(), '\0');
  if (out.empty()) return out;
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  Encode(this, enc);
  if (enc.Failed()) out.clear();
  return out;
}

bool Meta::Unpack(const std::string& value) {
  Decoder dec(value.data(), static_cast<uint32_t>(value.size()));
  Encode(this, dec);
  return dec.Ok();
}

std::string Meta::BlockMapToStr() const {
  std::string out;
  for (const auto& [idx, bs] : bmap)
    out += fmt::format("{}={} ", idx, static_cast<unsigned>(bs->flags.load(std::memory_order_relaxed)));
  return out;
}

void Meta::Reset() {
  exported.store(0);
  project_id.store(0);
  version = kVersion;
  flags.store(0);
  s3valid = -1;
  s3chunk_size.store(-1);
  bmap.clear();
}

}  // namespace tiering::details
