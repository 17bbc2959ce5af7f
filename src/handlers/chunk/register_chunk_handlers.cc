#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/read_chunk_msg_ex.h"
#include "handlers/chunk/write_chunk_msg_ex.h"
#include "net/message/net_message_factory.h"

void RegisterChunkDataHandlers(NetMessageFactory& factory) {
  factory.RegisterRequest(WriteChunkMsg::kOpcode, &MakeNetMessage<WriteChunkMsgEx>);
  factory.RegisterRequest(ReadChunkMsg::kOpcode, &MakeNetMessage<ReadChunkMsgEx>);
}
