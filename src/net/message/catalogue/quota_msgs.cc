#include "net/message/catalogue/quota_msgs.h"

#include <fmt/format.h>

const char* QuotaDataTypeToStr(int32_t t) {
  switch (t) {
    case QuotaDataType_NONE: return "QuotaDataType_NONE";
    case QuotaDataType_USER: return "QuotaDataType_USER";
    case QuotaDataType_GROUP: return "QuotaDataType_GROUP";
    default: return "QuotaDataType_UNDEFINED";
  }
}

void SetExceededQuotaMsg::EncodeFields(Encoder& enc) const {
  enc % pool_id % quota_data_type % limit_type % ids.get();
}

void SetExceededQuotaMsg::DecodeFields(Decoder& dec) {
  dec % pool_id % quota_data_type % limit_type;
  CodeList(dec, ids);
}

void SetExceededQuotaMsg::EncodePayload(Encoder& enc) const {
  if (HasPrefix()) enc % prefixValue;
  EncodeFields(enc);
}

bool SetExceededQuotaMsg::DecodePayload(const char* data, size_t length) {
  if (length > UINT32_MAX) return false;
  Decoder dec(data, static_cast<uint32_t>(length));
  if (HasPrefix()) dec % prefixValue;
  DecodeFields(dec);
  return dec.Ok();
}

void RequestExceededQuotaRespMsg::EncodePayload(Encoder& enc) const {
  if (HasPrefix()) enc % prefixValue;
  EncodeFields(enc);
  enc % result;
}

bool RequestExceededQuotaRespMsg::DecodePayload(const char* data, size_t length) {
  if (length > UINT32_MAX) return false;
  Decoder dec(data, static_cast<uint32_t>(length));
  if (HasPrefix()) dec % prefixValue;
  DecodeFields(dec);
  dec % result;
  return dec.Ok();
}

std::string ListProjectQuotaInfoMsg::ToStr() const {
  return fmt::format("ei=(cnt={} time={} nid={}) query_type={} mnt_path={}", cnt, time, nid, query_type,
                     mnt_path);
}

uint32_t ListProjectQuotaInfoRespMsg::RecordFormat() const {
  const uint16_t f = header.featureFlags;
  uint32_t fmt = 0x01;
  if (f & 0x1) fmt |= 0x02;
  if (f & 0x2) fmt |= 0x04;
  if (query_type == 3) fmt |= 0x08;
  if (f & 0x4) fmt |= 0x10;
  return fmt;
}

void ListProjectQuotaInfoRespMsg::CodeRecords(const ListProjectQuotaInfoRespMsg* m, Encoder& enc) {
  const auto& r = m->records.get();
  enc.PutCollectionAs<true>(r.begin(), r.end(), m->RecordFormat());
}

void ListProjectQuotaInfoRespMsg::CodeRecords(ListProjectQuotaInfoRespMsg* m, Decoder& dec) {
  m->records.ref = nullptr;
  dec.GetCollectionAs<true>(m->records.own, m->RecordFormat());
}

void RegisterQuotaAnswers(AbstractNetMessageFactory& f) {
  f.RegisterResponse(RequestExceededQuotaRespMsg::kOpcode, &MakeNetMessage<RequestExceededQuotaRespMsg>);
  f.RegisterResponse(GetDefaultQuotaRespMsg::kOpcode, &MakeNetMessage<GetDefaultQuotaRespMsg>);
  f.RegisterResponse(ListProjectQuotaInfoRespMsg::kOpcode, &MakeNetMessage<ListProjectQuotaInfoRespMsg>);
  f.RegisterResponse(AddProjectQuotaInfoRespMsg::kOpcode, &MakeNetMessage<AddProjectQuotaInfoRespMsg>);
}
