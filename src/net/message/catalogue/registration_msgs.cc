#include "net/message/catalogue/registration_msgs.h"

namespace {

uint32_t MainListFormat(uint16_t features) {
  return (features & RegisterNodeMsg::kFeatureNicExtended) != 0 ? NicAddressFormat_Extended
                                                                : NicAddressFormat_Ipv4Only;
}

}  // namespace

void RegisterNodeMsg::Encode(const RegisterNodeMsg* m, Encoder& enc) {
  const uint16_t f = m->header.featureFlags;
  m->features.Encode(enc);
  enc % m->u64_1 % m->u64_2 % encdec::Str(m->nodeName, 1);
  EncodeNicList(MainListFormat(f), m->nics, enc);
  enc % m->nodeType % m->versionNumber;
  if ((f & kFeatureVersionText) != 0) enc % encdec::Str(m->versionText, 1);
  enc % m->nodeId % m->u32_1 % m->bool_1 % m->udpPort % m->tcpPort;
  if ((f & kFeatureSyncNics) != 0) {
    if (m->syncNics.empty()) {
      std::list<NicAddress> reversed(m->nics.rbegin(), m->nics.rend());
      EncodeNicList(NicAddressFormat_Extended, reversed, enc);
    } else {
      EncodeNicList(NicAddressFormat_Extended, m->syncNics, enc);
    }
  }
  if ((f & kFeatureTwoStrings) != 0) enc % encdec::Str(m->str_1, 1) % encdec::Str(m->str_2, 1);
  if ((f & kFeatureStringAndU32) != 0) enc % encdec::Str(m->str_3, 1) % m->u32_2;
}

void RegisterNodeMsg::Encode(RegisterNodeMsg* m, Decoder& dec) {
  const uint16_t f = m->header.featureFlags;
  m->features.Decode(dec);
  dec % m->u64_1 % m->u64_2 % encdec::Str(m->nodeName, 1);
  DecodeNicList(MainListFormat(f), dec, m->nics);
  dec % m->nodeType % m->versionNumber;
  if ((f & kFeatureVersionText) != 0) dec % encdec::Str(m->versionText, 1);
  dec % m->nodeId % m->u32_1 % m->bool_1 % m->udpPort % m->tcpPort;
  if ((f & kFeatureSyncNics) != 0) DecodeNicList(NicAddressFormat_Extended, dec, m->syncNics);
  if ((f & kFeatureTwoStrings) != 0) dec % encdec::Str(m->str_1, 1) % encdec::Str(m->str_2, 1);
  if ((f & kFeatureStringAndU32) != 0) dec % encdec::Str(m->str_3, 1) % m->u32_2;
}
