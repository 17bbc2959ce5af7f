#include "cluster/sync/capacity_msgs.h"

#include "net/message/enc_dec.h"

namespace {

template <class This, class Coder>
void CodeRecord(This r, Coder& c) {
  c % r->osdID;
  c % encdec::Str(r->path, 4);
  c % r->totalSize;
  c % r->freeSize;
  c % r->inodesTotal;
  c % r->inodesFree;
}

}  // namespace

void SetOsdInfoMsg::EncodePayload(Encoder& enc) const {
  if (HasPrefix()) enc % prefixValue;
  enc % senderKind;
  const std::list<OsdInfo>& list = infos();
  enc % static_cast<uint32_t>(list.size());
  for (const OsdInfo& info : list) {
    CodeRecord(&info, enc);
    enc % static_cast<uint8_t>(info.state & 0xff);
  }
}

bool SetOsdInfoMsg::DecodePayload(const char* data, size_t length) {
  if (length > UINT32_MAX) return false;
  Decoder dec(data, static_cast<uint32_t>(length));
  if (HasPrefix()) {
    dec % prefixValue;
    if (dec.Failed()) prefixValue = 0;
  }
  uint32_t n = 0;
  dec % senderKind;
  dec % n;
  ref_ = nullptr;
  own_.clear();
  if (dec.Failed()) return false;
  // The count comes from the wire: no more records than the bytes can hold.
  if (n > dec.Remaining() / kMinRecordBytes) return false;
  for (uint32_t i = 0; i < n && dec.Ok(); ++i) {
    OsdInfo info;
    CodeRecord(&info, dec);
    uint8_t state = 0;
    dec % state;
    info.state = state;
    if (dec.Ok()) own_.push_back(std::move(info));
  }
  return dec.Ok();
}
