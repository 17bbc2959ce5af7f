#include "net/message/catalogue/quota_info_msgs.h"

#include <ostream>

#include "net/message/abstract_net_message_factory.h"

const char* QuotaDataTypeText(int32_t type) {
  switch (type) {
    case QuotaDataType_USER: return "user";
    case QuotaDataType_GROUP: return "group";
    default: return "";
  }
}

void QuotaData::QuotaDataListToStr(const std::list<QuotaData>& list, std::ostringstream* out) {
  for (const QuotaData& d : list)
    *out << "ID: " << d.id << " size: " << d.size << " inodes: " << d.inodes << std::endl;
}

void QuotaData::QuotaDataMapToStr(const std::map<uint32_t, QuotaData>& map, int32_t type,
                                  std::ostringstream* out) {
  *out << map.size() << " used quota for " << QuotaDataTypeText(type) << " IDs: " << std::endl;
  for (const auto& [id, d] : map)
    *out << "ID: " << d.id << " size: " << d.size << " inodes: " << d.inodes << std::endl;
}

void QuotaData::QuotaDataMapForOsdToStr(const std::map<uint16_t, std::map<uint32_t, QuotaData>>& map,
                                        int32_t type, std::ostringstream* out) {
  *out << "Quota data of " << map.size() << " osds." << std::endl;
  for (const auto& [osd, inner] : map) {
    *out << "Used quota for " << QuotaDataTypeText(type) << " IDs on osd: " << osd << std::endl;
    QuotaDataMapToStr(inner, type, out);
  }
}

void GetQuotaInfoRespMsg::EncodePayload(Encoder& enc) const {
  if (HasPrefix()) enc % prefixValue;
  const auto& r = records.get();
  enc % quota_inode_support % static_cast<uint32_t>(r.size());
  for (const QuotaData& d : r) enc % d;
}

bool GetQuotaInfoRespMsg::DecodePayload(const char* data, size_t length) {
  if (length > UINT32_MAX) return false;
  Decoder dec(data, static_cast<uint32_t>(length));
  if (HasPrefix()) dec % prefixValue;
  uint32_t count = 0;
  dec % quota_inode_support % count;
  records.ref = nullptr;
  records.own.clear();
  // The count is checked against the bytes before any record is built.
  if (dec.Ok() && static_cast<uint64_t>(count) * QuotaData::kWireSize > dec.Remaining()) dec.Fail();
  for (uint32_t i = 0; i < count && dec.Ok(); ++i) {
    QuotaData d;
    dec % d;
    if (dec.Ok()) records.own.push_back(d);
  }
  return dec.Ok();
}

void GetProjectQuotaDataRespMsg::CodeRecords(const GetProjectQuotaDataRespMsg* m, Encoder& enc) {
  enc.PutCollectionAs<true>(m->records.begin(), m->records.end(), m->header.featureFlags);
}

void GetProjectQuotaDataRespMsg::CodeRecords(GetProjectQuotaDataRespMsg* m, Decoder& dec) {
  dec.GetCollectionAs<true>(m->records, m->header.featureFlags);
}

void RegisterQuotaInfoAnswers(AbstractNetMessageFactory& f) {
  f.RegisterResponse(GetQuotaInfoRespMsg::kOpcode, &MakeNetMessage<GetQuotaInfoRespMsg>);
  f.RegisterResponse(GetProjectQuotaDataRespMsg::kOpcode, &MakeNetMessage<GetProjectQuotaDataRespMsg>);
}
