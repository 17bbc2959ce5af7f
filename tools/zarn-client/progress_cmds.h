// zarn-client's progress queries of long work, decoded field by field:
//
//   resync-status OSD          the mirror resync of one osd (2093 -> 2094)
//   resync-status OSD PEER     the EC resync of the pair master osd OSD and
//                              peer osd PEER (2201 -> 2202)
//   migrate-status             the bytes of migrations left per osd (2211 -> 2212)
//
// One line per answer (the EC and mirror records: "osd=..." and every field
// as name=value, the status by name and number; the migration answer:
// "migrations=N", then "osd=O remaining_bytes=B" per osd). --watch SECONDS
// asks again every SECONDS on the same connection, a "time=..." line before
// each round, until interrupted or --count rounds are done. Exit code 0
// when every round was answered; 1 for a refusal or an undecodable answer;
// 3 when nothing came. Single-threaded tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/client_conn.h"

namespace CLI {
class App;
}

struct ProgressArgs {
  std::vector<uint16_t> osds;  // resync-status: OSD [PEER]
  double watch_seconds = 0;  // 0: once
  int64_t count = 0;  // with --watch: rounds (0: until interrupted)
};

// Adds resync-status and migrate-status to `app`.
void AddProgressCommands(CLI::App& app, ProgressArgs* a);
bool IsProgressCommand(const std::string& word);
int RunProgressCommand(const ClientConnOptions& conn, int timeout_ms, const std::string& command,
                       const ProgressArgs& a);

// The lines of one answer (no trailing newline), as the commands print them.
struct OssResyncJobStats;
struct OssECResyncJobStats;
class MigrateOsdInfoRespMsg;
std::string ResyncStatsText(uint16_t osd, const OssResyncJobStats& s);
std::string ECResyncStatsText(uint16_t master, uint16_t peer, const OssECResyncJobStats& s);
std::string MigrateInfoText(const MigrateOsdInfoRespMsg& m);
