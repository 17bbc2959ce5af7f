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
// "no answer" and exit code 3 when nothing came; 1 for an undecodable one,
// and for a debug answer that says the console refused the words (an
// unknown word, "Failed: ...", "Invalid or missing ...").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/client_conn.h"

namespace CLI {
class App;
}

// The options of the queries, as the command line leaves them.
struct StatsFlags {
  bool by_user = false, cidrs = false, keys = false, all = false;
  std::string cursor;
  uint64_t since = 0;
  std::string cidr_list;  // highres and ossdata: --cidrs LIST
  bool has_cidr_list = false;
  std::vector<std::string> words;  // debug: the console's words
};

// Adds debug, clientstats, highres, ossdata and nodeinfo to `app`, their
// options bound into *f.
void AddStatsCommands(CLI::App& app, StatsFlags* f);
bool IsStatsCommand(const std::string& word);
// Whether a debug answer is one of the console's refusals.
bool DebugAnswerFailed(const std::string& text);
int RunStatsCommand(ClientConnOptions conn, int timeout_ms, const std::string& command, const StatsFlags& f);
