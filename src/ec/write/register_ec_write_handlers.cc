#include "ec/write/register_ec_write_handlers.h"

#include "ec/write/ec_write_chunk_msg_ex.h"
#include "net/message/net_message_factory.h"

void RegisterECWriteHandlers(NetMessageFactory& factory) {
  factory.RegisterRequest(ECWriteChunkMsg::kOpcode, &MakeNetMessage<ECWriteChunkMsgEx>);
}
