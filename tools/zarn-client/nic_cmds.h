// zarn-client's NIC status dump: sends 1228 for a node type and prints both
// NIC lists and the unreachable marks as a table. Single-threaded tool.
//
//   nic dump [type=0|1|2|4|N]   (0 all server types, 1 mds, 2 oss, 4 mgr)
//
// Output: "op=N (Name)", "result=R", one line per NIC record
// "local|sync name=N ip=A type=T state=up|down protocol=P", then
// "node pool peer local age" and one row per mark
// ("<node id> conn|sync <peer address> <local address> <seconds>");
// "no answer" and exit code 3 when nothing came.
#pragma once

#include <string>
#include <vector>

#include "tools/common/client_conn.h"

int RunNicCommand(const ClientConnOptions& conn, int timeout_ms, const std::vector<std::string>& words);
