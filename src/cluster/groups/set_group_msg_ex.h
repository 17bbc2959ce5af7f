// Handlers of the mgr's set group commands: each enters one group into the
// daemon's map of its kind and answers once, with an AckMsg when the command
// carries an ack id, else with the kind's answer. Accepted only from a mgr
// address; another sender gets no answer. Run on the worker (or the UDP
// server's thread) that took the command; the maps lock themselves.
#pragma once

#include "cluster/groups/group_msgs.h"

class SetECGroupMsgEx : public SetECGroupMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class SetMirrorGroupMsgEx : public SetMirrorGroupMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class SetStandbyGroupMsgEx : public SetStandbyGroupMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
