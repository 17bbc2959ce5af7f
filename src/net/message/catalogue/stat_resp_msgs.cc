#include "net/message/catalogue/stat_resp_msgs.h"

void BatchStatRespMsg::EncodePayload(Encoder& enc) const {
  if (HasPrefix()) enc % prefixValue;
  enc % results.get();
  const auto& stats = statDatas.get();
  enc % static_cast<uint32_t>(stats.size());
  for (const StatData& s : stats) StatData::EncodeFmt(&s, enc, StatData::kFmtLong);
}

bool BatchStatRespMsg::DecodePayload(const char* data, size_t length) {
  if (length > UINT32_MAX) return false;
  Decoder dec(data, static_cast<uint32_t>(length));
  if (HasPrefix()) dec % prefixValue;
  CodeList(dec, results);
  uint32_t n = 0;
  dec % n;
  if (!dec.Ok()) return false;
  statDatas.ref = nullptr;
  statDatas.own.clear();
  // Each record consumes its bytes or fails the decoder, so a hostile count
  // ends the loop at the end of the payload; nothing is reserved from it.
  for (uint32_t i = 0; i < n; ++i) {
    StatData s;
    StatData::EncodeFmt(&s, dec, StatData::kFmtLong);
    if (!dec.Ok()) return false;
    statDatas.own.push_back(std::move(s));
  }
  return true;
}
