#include "net/message/catalogue/tiering_stat_msgs.h"

#include <chrono>

TieringRecord::TieringRecord()
    : created(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count())) {}

namespace {

void PutRecord(Encoder& enc, const TieringRecord& r) {
  enc % r.trec_u32_1 % r.trec_u32_2 % r.created % r.trec_u64 % r.trec_flag.load() % r.trec_count_1.load() %
      r.trec_count_2.load() % r.trec_count_3.load() % r.trec_count_4.load() % r.trec_count_5.load();
}

void GetRecord(Decoder& dec, TieringRecord& r) {
  uint8_t flag = 0;
  uint64_t c[5] = {};
  dec % r.trec_u32_1 % r.trec_u32_2 % r.created % r.trec_u64 % flag % c[0] % c[1] % c[2] % c[3] % c[4];
  r.trec_flag.store(flag);
  r.trec_count_1.store(c[0]);
  r.trec_count_2.store(c[1]);
  r.trec_count_3.store(c[2]);
  r.trec_count_4.store(c[3]);
  r.trec_count_5.store(c[4]);
}

}  // namespace

void ListTieringFileStatisticRespMsg::Encode(const ListTieringFileStatisticRespMsg* m, Encoder& enc) {
  enc % m->result;
  if (m->header.featureFlags & 0x1) enc % m->first_stats.get();
  if (m->header.featureFlags & 0x2) enc % m->second_stats.get();
}

void ListTieringFileStatisticRespMsg::Encode(ListTieringFileStatisticRespMsg* m, Decoder& dec) {
  dec % m->result;
  if (m->header.featureFlags & 0x1) CodeList(dec, m->first_stats);
  if (m->header.featureFlags & 0x2) CodeList(dec, m->second_stats);
}

void S3TieringStatRespMsg::Encode(const S3TieringStatRespMsg* m, Encoder& enc) {
  enc % m->result;
  const uint32_t count = static_cast<uint32_t>(m->records.size());
  enc % static_cast<uint32_t>(8 + count * TieringRecord::kWireBytes) % count;
  for (const auto& r : m->records) PutRecord(enc, *r);
}

void S3TieringStatRespMsg::Encode(S3TieringStatRespMsg* m, Decoder& dec) {
  dec % m->result;
  uint32_t size = 0;
  uint32_t count = 0;
  dec % size % count;
  if (!dec.Ok()) return;
  m->records.clear();
  // The element size is fixed, so the byte size must agree with the count
  // before anything is built.
  if (static_cast<uint64_t>(count) * TieringRecord::kWireBytes + 8 != size ||
      static_cast<uint64_t>(count) * TieringRecord::kWireBytes > dec.Remaining()) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    auto r = std::make_shared<TieringRecord>();
    GetRecord(dec, *r);
    if (!dec.Ok()) return;
    m->records.push_back(std::move(r));
  }
}

void GetS3TieringResyncDataRespMsg::Encode(const GetS3TieringResyncDataRespMsg* m, Encoder& enc) {
  enc % m->result % m->resync_infos.get();
}

void GetS3TieringResyncDataRespMsg::Encode(GetS3TieringResyncDataRespMsg* m, Decoder& dec) {
  dec % m->result;
  CodeList(dec, m->resync_infos);
}
