#include "cluster/groups/group_messages.h"

#include "cluster/groups/remove_group_msg_ex.h"
#include "cluster/groups/set_group_msg_ex.h"
#include "net/message/net_message_factory.h"

void RegisterGroupMessages(NetMessageFactory& factory) {
  factory.RegisterRequest(SetECGroupMsg::kOpcode, &MakeNetMessage<SetECGroupMsgEx>);
  factory.RegisterRequest(SetMirrorGroupMsg::kOpcode, &MakeNetMessage<SetMirrorGroupMsgEx>);
  factory.RegisterRequest(SetStandbyGroupMsg::kOpcode, &MakeNetMessage<SetStandbyGroupMsgEx>);
  factory.RegisterRequest(RemoveECGroupMsg::kOpcode, &MakeNetMessage<RemoveECGroupMsgEx>);
  factory.RegisterRequest(RemoveMirrorGroupMsg::kOpcode, &MakeNetMessage<RemoveMirrorGroupMsgEx>);
  factory.RegisterRequest(RemoveStandbyGroupMsg::kOpcode, &MakeNetMessage<RemoveStandbyGroupMsgEx>);
  factory.RegisterResponse(SetECGroupRespMsg::kOpcode, &MakeNetMessage<SetECGroupRespMsg>);
  factory.RegisterResponse(SetMirrorGroupRespMsg::kOpcode, &MakeNetMessage<SetMirrorGroupRespMsg>);
  factory.RegisterResponse(SetStandbyGroupRespMsg::kOpcode, &MakeNetMessage<SetStandbyGroupRespMsg>);
  factory.RegisterResponse(RemoveECGroupRespMsg::kOpcode, &MakeNetMessage<RemoveECGroupRespMsg>);
  factory.RegisterResponse(RemoveMirrorGroupRespMsg::kOpcode, &MakeNetMessage<RemoveMirrorGroupRespMsg>);
  factory.RegisterResponse(RemoveStandbyGroupRespMsg::kOpcode, &MakeNetMessage<RemoveStandbyGroupRespMsg>);
}
