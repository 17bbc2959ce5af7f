// Handlers of the mgr's remove group commands: each finds the group's member
// on this node, checks that its directory of the group's kind holds nothing
// but directories (unless `force`), and removes the group from the map
// (unless `check_only`). One answer each. Accepted only from a mgr address;
// another sender gets no answer. Run on the worker that took the command;
// no lock is held across the directory walk.
#pragma once

#include "cluster/groups/group_msgs.h"

class RemoveECGroupMsgEx : public RemoveECGroupMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class RemoveMirrorGroupMsgEx : public RemoveMirrorGroupMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class RemoveStandbyGroupMsgEx : public RemoveStandbyGroupMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
