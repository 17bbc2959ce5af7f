#include "cluster/groups/pattern_resp_msgs.h"

#include "net/message/abstract_net_message_factory.h"

void CodePattern(Encoder& enc, const PatternRef& p) {
  if (const StripePattern* pattern = p.get())
    enc % *pattern;
  else
    enc.Fail();
}

void CodePattern(Decoder& dec, PatternRef& p) {
  p.ref = nullptr;
  p.own = StripePattern::Decode(dec);
}

void RegisterPatternAnswers(AbstractNetMessageFactory& f) {
  f.RegisterResponse(GetEntryInfoRespMsg::kOpcode, &MakeNetMessage<GetEntryInfoRespMsg>);
  f.RegisterResponse(LookupIntentRespMsg::kOpcode, &MakeNetMessage<LookupIntentRespMsg>);
  f.RegisterResponse(OpenFileRespMsg::kOpcode, &MakeNetMessage<OpenFileRespMsg>);
}
