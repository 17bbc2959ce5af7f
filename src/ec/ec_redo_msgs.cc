#include "ec/ec_redo_msgs.h"

#include <fmt/format.h>

namespace {

// The smallest entry on the wire: length word, NUL and the fixed fields.
constexpr uint64_t kMinRecordEntry = 4 + 1 + 3 * 8;
constexpr uint64_t kMinOpEntry = 4 + 1 + 1;

template <class M, class ReadValue>
void DecodeCounted(Decoder& d, M& m, uint64_t min_entry, ReadValue read_value) {
  uint32_t count = 0;
  d % count;
  if (d.Failed()) return;
  m.clear();
  if (count > d.Remaining() / min_entry) {
    d.Fail();
    return;
  }
  for (uint32_t i = 0; i < count && d.Ok(); ++i) {
    std::string key;
    d % encdec::Str(key, 1);
    if (d.Failed()) return;
    typename M::mapped_type v{};
    read_value(v);
    if (d.Failed()) return;
    m[key] = v;
  }
}

}  // namespace

namespace ecredo {

void Code(Encoder& e, const ECPrepStatusRecordContents& m) {
  e % static_cast<uint32_t>(m.size());
  for (const auto& [key, rec] : m) {
    const int64_t status = rec.status & 0xff;
    e % encdec::Str(key, 1) % status % rec.offset % rec.length;
  }
}

void Code(Decoder& d, ECPrepStatusRecordContents& m) {
  DecodeCounted(d, m, kMinRecordEntry, [&d](ECPrepStatusRecord& r) {
    d % r.status % r.offset % r.length;
    r.status &= 0xff;
  });
}

void Code(Encoder& e, const ECRedoOpMap& m) {
  e % static_cast<uint32_t>(m.size());
  for (const auto& [key, op] : m) e % encdec::Str(key, 1) % op;
}

void Code(Decoder& d, ECRedoOpMap& m) {
  DecodeCounted(d, m, kMinOpEntry, [&d](uint8_t& op) { d % op; });
}

}  // namespace ecredo

std::string GetECRedoStatusMsg::ToStr() const {
  return fmt::format("(eid={} chunk_dir_path={})", eid, chunk_dir_path);
}

std::string ECRedoPrepareDataMsg::ToStr() const {
  return fmt::format("(eid={} chunk_dir_path={})", eid, chunk_dir_path);
}
