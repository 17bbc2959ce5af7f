#include "nic/nic_msgs.h"

namespace {

// A string as the status records carry it: u32 length, the bytes, a NUL.
void PutText(Encoder& enc, const std::string& s) { enc % encdec::Str(s, 1); }
void GetText(Decoder& dec, std::string& s) { dec % encdec::Str(s, 1); }

}  // namespace

void UnreachablePeer::Encode(const UnreachablePeer* p, Encoder& enc) {
  PutText(enc, p->local);
  enc % p->secs;
}

void UnreachablePeer::Encode(UnreachablePeer* p, Decoder& dec) {
  GetText(dec, p->local);
  dec % p->secs;
}

void PublishNicsStatesMsg::Encode(const PublishNicsStatesMsg* m, Encoder& enc) {
  enc % m->node_id % m->node_type;
  EncodeNicList(kNicStateRecordFormat, m->nics, enc);
  EncodeNicList(kNicStateRecordFormat, m->sync_nics, enc);
}

void PublishNicsStatesMsg::Encode(PublishNicsStatesMsg* m, Decoder& dec) {
  dec % m->node_id % m->node_type;
  DecodeNicList(kNicStateRecordFormat, dec, m->nics);
  DecodeNicList(kNicStateRecordFormat, dec, m->sync_nics);
}

void DumpNicStatusData::Encode(const DumpNicStatusData* d, Encoder& enc) {
  enc % d->node_id % static_cast<uint8_t>(d->is_sync ? 1 : 0) % static_cast<uint8_t>(d->nic_type);
  PutText(enc, d->ip);
  enc.PutCollection<true>(d->unreachable_peers.begin(), d->unreachable_peers.end());
}

void DumpNicStatusData::Encode(DumpNicStatusData* d, Decoder& dec) {
  uint8_t sync = 0, type = 0;
  dec % d->node_id % sync % type;
  d->is_sync = sync != 0;
  d->nic_type = type;
  GetText(dec, d->ip);
  dec.GetCollection<true>(d->unreachable_peers);
}

void DumpNicStatusRespMsg::Encode(const DumpNicStatusRespMsg* m, Encoder& enc) {
  EncodeNicList(kNicStateRecordFormat, m->local_nics, enc);
  EncodeNicList(kNicStateRecordFormat, m->sync_nics, enc);
  enc % m->result;
  enc.PutCollection<true>(m->mgr_status.begin(), m->mgr_status.end());
  enc.PutCollection<true>(m->mds_status.begin(), m->mds_status.end());
  enc.PutCollection<true>(m->oss_status.begin(), m->oss_status.end());
}

void DumpNicStatusRespMsg::Encode(DumpNicStatusRespMsg* m, Decoder& dec) {
  DecodeNicList(kNicStateRecordFormat, dec, m->local_nics);
  DecodeNicList(kNicStateRecordFormat, dec, m->sync_nics);
  dec % m->result;
  dec.GetCollection<true>(m->mgr_status);
  dec.GetCollection<true>(m->mds_status);
  dec.GetCollection<true>(m->oss_status);
}
