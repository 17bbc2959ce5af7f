#include "handlers/kv/register_kv_handlers.h"

#include "handlers/kv/del_osd_kv_msg_ex.h"
#include "handlers/kv/flush_osd_kv_msg_ex.h"
#include "handlers/kv/kv_op_msg_ex.h"
#include "net/message/net_message_factory.h"

void RegisterKVMaintenanceHandlers(NetMessageFactory& factory) {
  factory.RegisterRequest(DelKVMsg::kOpcode, &MakeNetMessage<DelOsdKVMsgEx>);
  factory.RegisterRequest(FlushKVMsg::kOpcode, &MakeNetMessage<FlushOsdKVMsgEx>);
  factory.RegisterRequest(KvOpMsg::kOpcode, &MakeNetMessage<KvOpMsgEx>);
}
