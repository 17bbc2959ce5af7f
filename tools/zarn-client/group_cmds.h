// zarn-client's group commands: builds the mgr's set and remove group
// commands from key=value words, sends one over the stream connection or as
// a datagram, and prints the answer. Single-threaded tool.
//
//   group set-ec      gid=G k=K m=M master=O osds=O1/O2/... [update=0|1] [ack=ID]
//   group set-mirror  gid=G master=O slave=O [node_type=2] [update=0|1] [ack=ID]
//   group set-standby gid=G master=O standby=O [update=0|1] [ack=ID]
//   group rm-ec|rm-mirror gid=G [node_type=2] [check=0|1] [force=0|1]
//   group rm-standby  gid=G [check=0|1] [force=0|1]
//
// Output: "op=N (Name)", then "result=Name(R) group_id=G" (set answers),
// "result=Name(R)" (remove answers) or "ack=ID" (AckMsg); exit code 1 for
// a result other than 0; "no answer" and exit code 3 when nothing came
// within the time-out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/message/net_message.h"
#include "tools/common/client_conn.h"

struct GroupCommand {
  std::unique_ptr<NetMessage> msg;
  std::string ack_id;  // the message's ack id points here
};

// The command the words describe; false with `err` set for a bad word.
bool BuildGroupCommand(const std::vector<std::string>& words, GroupCommand* out, std::string* err);

// Sends the command (as a datagram to the port when `udp`) and prints the
// answer; the process exit code.
int RunGroupCommand(const ClientConnOptions& conn, bool udp, int timeout_ms,
                    const std::vector<std::string>& words);
