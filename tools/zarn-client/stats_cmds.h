// zarn-client's statistics and debug queries: sends one query to the running
// daemon and prints the answer readably. Single-threaded tool.
//
//   debug TEXT...                     the output text as it is (words joined by spaces)
//   clientstats [--by-user] [--cidrs] [--keys] [--all] [--cursor C]
//                                     "more=M rows=N", then one line per row:
//                                     "key=K ips=A cidr=C" and the 24 counters by name
//                                     (name=value); --all pages with the cursor
//                                     until value 1 is 0 ("pages=P" at the end)
//   highres [--since MS] [--cidrs a,b]
//                                     "status=S" when present, then per group
//                                     "group=G samples=N" and one line per sample
//   ossdata [--since MS] [--cidrs a,b] node, NICs, works, space, sessions, osds, samples
//   nodeinfo                          sent as an agent (type 5) unless --peer says
//                                     otherwise
//
// "no answer" and exit code 3 when nothing came; 1 for an undecodable one.
#pragma once

#include <string>
#include <vector>

#include "tools/common/client_conn.h"

bool IsStatsCommand(const std::string& word);
int RunStatsCommand(ClientConnOptions conn, int timeout_ms, const std::vector<std::string>& words);
