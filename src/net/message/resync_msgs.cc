#include "net/message/resync_msgs.h"

#include <fmt/format.h>

#include <cstring>

std::string ResyncLocalFileMsg::ToStr() const {
  return fmt::format("(ResyncLocalFileMsg path={} osd={} off={} len={} flags={:#x})", path, osd_id, offset, len,
                     header.featureFlags);
}

std::string ListChunkDirIncrementalMsg::ToStr() const {
  return fmt::format("dir={} off={} max={} osd={}", dir, off, max, osd);
}

namespace kv_packet {

namespace {

void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

uint32_t GetU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One string of a pair: u32 n, n bytes, NUL, all inside [pos, len).
bool ParseString(const char* buf, uint32_t len, uint64_t* pos, std::string* out) {
  if (*pos + 4 > len) return false;
  uint64_t n = GetU32(buf + *pos);
  *pos += 4;
  if (*pos + n + 1 > len || buf[*pos + n] != '\0') return false;
  out->assign(buf + *pos, n);
  *pos += n + 1;
  return true;
}

}  // namespace

uint64_t CollectionSize(const Pairs& items) {
  uint64_t n = 8;
  for (const auto& [k, v] : items) n += 4 + k.size() + 1 + 4 + v.size() + 1;
  return n;
}

std::string Build(const Pairs& items) {
  uint64_t size = CollectionSize(items);
  if (size + 4 > UINT32_MAX) return {};
  std::string out;
  out.reserve(size + 4);
  PutU32(out, static_cast<uint32_t>(size));
  PutU32(out, static_cast<uint32_t>(size));
  PutU32(out, static_cast<uint32_t>(items.size()));
  for (const auto& [k, v] : items) {
    PutU32(out, static_cast<uint32_t>(k.size()));
    out.append(k);
    out.push_back('\0');
    PutU32(out, static_cast<uint32_t>(v.size()));
    out.append(v);
    out.push_back('\0');
  }
  return out;
}

bool Parse(const char* buf, uint32_t len, Pairs* out) {
  out->clear();
  if (len < 8) return false;
  uint32_t size = GetU32(buf);
  uint32_t count = GetU32(buf + 4);
  // Each pair takes at least 10 bytes: a count beyond that is refused before
  // anything is built.
  if (count > (len - 8) / 10) return false;
  uint64_t pos = 8;
  out->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::pair<std::string, std::string> kv;
    if (!ParseString(buf, len, &pos, &kv.first) || !ParseString(buf, len, &pos, &kv.second)) {
      out->clear();
      return false;
    }
    out->push_back(std::move(kv));
  }
  if (pos != size) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace kv_packet
