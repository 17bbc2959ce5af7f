#include "net/message/net_message_factory.h"

#include "net/message/op_codes.h"
#include "net/message/request_msgs.h"
#include "net/message/simple_msgs.h"

namespace {

struct Registration {
  uint16_t opcode;
  NetMessageCreator make;
};

// Answers that reach the daemon as requests (from the mgr or erasure-coded
// peers) and are not in the shared answer table.
// clang-format off
const Registration kRequests[] = {
    {OpCodes::kPublishNicsStatesResp, &MakeNetMessage<PublishNicsStatesRespMsg>},
    {OpCodes::kECWriteChunkResp, &MakeNetMessage<ECWriteChunkRespMsg>},
    {OpCodes::kECMigrateWriteResp, &MakeNetMessage<ECMigrateWriteRespMsg>},
};
// clang-format on

}  // namespace

NetMessageFactory::NetMessageFactory() : requests_(new NetMessageCreator[kNumOpcodes]()) {
  for (const auto& r : kRequests) requests_[r.opcode] = r.make;
}

NetMessage* NetMessageFactory::CreateMessage(uint16_t opcode) {
  if (NetMessage* msg = CreateResponseMessage(opcode)) return msg;
  if (NetMessageCreator make = requests_[opcode]) return make();
  return new SimpleMsg(OpCodes::kInvalid);
}
