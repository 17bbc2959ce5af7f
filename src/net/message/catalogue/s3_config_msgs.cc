#include "net/message/catalogue/s3_config_msgs.h"

#include <fmt/format.h>

#include <vector>

namespace {

using TieringForm = S3TieringCfg::Form;

}  // namespace

void GetS3InfoRespMsg::Encode(const GetS3InfoRespMsg* m, Encoder& enc) {
  const auto& tierings = m->tierings.get();
  if ((m->header.featureFlags & kFeatureCompact) != 0) {
    enc % m->tieringIds.get();
    enc.PutCollectionAs<true>(tierings.begin(), tierings.end(), TieringForm::Compact);
    std::vector<uint32_t> link_words;
    for (const auto& l : m->links.get()) {
      link_words.push_back(l.link_id);
      link_words.push_back(l.buckets.default_bucket_id);
    }
    enc % link_words;
    return;
  }
  enc % m->bucketIds.get() % m->buckets.get() % m->tieringIds.get();
  enc.PutCollectionAs<true>(tierings.begin(), tierings.end(), TieringForm::Full);
  enc % m->links.get();
}

void GetS3InfoRespMsg::Encode(GetS3InfoRespMsg* m, Decoder& dec) {
  if ((m->header.featureFlags & kFeatureCompact) != 0) {
    CodeList(dec, m->tieringIds);
    m->tierings.ref = nullptr;
    dec.GetCollectionAs<true>(m->tierings.own, TieringForm::Compact);
    std::vector<uint32_t> link_words;
    dec % link_words;
    return;
  }
  CodeList(dec, m->bucketIds);
  CodeList(dec, m->buckets);
  CodeList(dec, m->tieringIds);
  m->tierings.ref = nullptr;
  dec.GetCollectionAs<true>(m->tierings.own, TieringForm::Full);
  CodeList(dec, m->links);
}

std::string S3BucketStateMsg::ToStr() const { return fmt::format("(node_id={})", nodeId); }

void S3BucketInfoRespMsg::Encode(const S3BucketInfoRespMsg* m, Encoder& enc) {
  enc % m->result;
  if (m->header.featureFlags & 0x1) enc % m->buckets.get();
  if (m->header.featureFlags & 0x2) enc % m->names.get();
}

void S3BucketInfoRespMsg::Encode(S3BucketInfoRespMsg* m, Decoder& dec) {
  dec % m->result;
  if (m->header.featureFlags & 0x1) CodeList(dec, m->buckets);
  if (m->header.featureFlags & 0x2) CodeList(dec, m->names);
}

void S3TieringInfoRespMsg::Encode(const S3TieringInfoRespMsg* m, Encoder& enc) {
  enc % m->result;
  if (m->header.featureFlags & 0x2) enc % m->tinfo_value;
  if (m->header.featureFlags & 0x1) enc % m->tierings.get();
  if (m->header.featureFlags & 0x4) {
    const auto& e = m->entries.get();
    enc % m->texts.get();
    enc.PutCollection<false>(e.begin(), e.end());
  }
}

void S3TieringInfoRespMsg::Encode(S3TieringInfoRespMsg* m, Decoder& dec) {
  dec % m->result;
  if (m->header.featureFlags & 0x2) dec % m->tinfo_value;
  if (m->header.featureFlags & 0x1) CodeList(dec, m->tierings);
  if (m->header.featureFlags & 0x4) {
    CodeList(dec, m->texts);
    m->entries.ref = nullptr;
    dec.GetCollection<false>(m->entries.own);
  }
}

void RegisterS3ConfigAnswers(AbstractNetMessageFactory& f) {
  f.RegisterResponse(GetS3InfoRespMsg::kOpcode, &MakeNetMessage<GetS3InfoRespMsg>);
  f.RegisterResponse(S3BucketInfoRespMsg::kOpcode, &MakeNetMessage<S3BucketInfoRespMsg>);
  f.RegisterResponse(S3TieringInfoRespMsg::kOpcode, &MakeNetMessage<S3TieringInfoRespMsg>);
}
