#include "net/message/register_probe_handlers.h"

#include "net/message/mirror_ping_msg_ex.h"
#include "net/message/net_message_factory.h"
#include "net/message/query_work_time_msg_ex.h"
#include "net/message/query_work_time_resp_msg.h"

void RegisterProbeHandlers(NetMessageFactory& factory) {
  factory.RegisterResponse(MirrorPingMsgEx::kOpcode, &MakeNetMessage<MirrorPingMsgEx>);
  factory.RegisterRequest(QueryWorkTimeMsgEx::kOpcode, &MakeNetMessage<QueryWorkTimeMsgEx>);
  factory.RegisterResponse(QueryWorkTimeRespMsg::kOpcode, &MakeNetMessage<QueryWorkTimeRespMsg>);
}
