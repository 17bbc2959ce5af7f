#include "cluster/sync/sync_messages.h"

#include "cluster/sync/heartbeat_msg_ex.h"
#include "cluster/sync/map_osds_msg_ex.h"
#include "cluster/sync/node_msgs.h"
#include "cluster/sync/osd_consistency_msg_ex.h"
#include "net/message/net_message_factory.h"

void RegisterSyncMessages(NetMessageFactory& factory) {
  factory.RegisterRequest(MapOsdsMsg::kOpcode, &MakeNetMessage<MapOsdsMsgEx>);
  factory.RegisterResponse(MapOsdsRespMsg::kOpcode, &MakeNetMessage<MapOsdsRespMsg>);
  factory.RegisterRequest(RemoveNodeMsg::kOpcode, &MakeNetMessage<RemoveNodeMsgEx>);
  factory.RegisterRequest(GetAllMgrIpRespMsg::kOpcode, &MakeNetMessage<GetAllMgrIpRespMsgEx>);
  factory.RegisterRequest(HeartbeatMsg::kOpcode, &MakeNetMessage<HeartbeatMsgEx>);
  factory.RegisterRequest(HeartbeatRequestMsg::kOpcode, &MakeNetMessage<HeartbeatRequestMsgEx>);
  factory.RegisterRequest(SetOsdConsistencyStatesMsg::kOpcode, &MakeNetMessage<SetOsdConsistencyStatesMsgEx>);
  factory.RegisterRequest(GetOsdConsistencyStatesMsg::kOpcode, &MakeNetMessage<GetOsdConsistencyStatesMsgEx>);
  factory.RegisterResponse(GetOsdConsistencyStatesRespMsg::kOpcode,
                           &MakeNetMessage<GetOsdConsistencyStatesRespMsg>);
}
