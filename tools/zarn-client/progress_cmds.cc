#include "tools/zarn-client/progress_cmds.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "net/message/catalogue/ec_resync_msgs.h"
#include "net/message/migrate_msgs.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/message/special_resp_msg.h"
#include "net/sock/standard_socket.h"
#include "resync/resync_job_state.h"
#include "tools/common/tool_cli.h"

namespace {

std::string Status(int32_t s) { return fmt::format("{}({})", ResyncJobStateToStr(s), s); }

// Sends `req` and decodes the answer into `answer`: 0, 1 (a refusal or an
// undecodable answer, said on standard output) or 3 (nothing came).
int Exchange(StandardSocket& s, int timeout_ms, const NetMessage& req, NetMessage* answer) {
  SendMsg(s, req);
  const std::string wire = RecvWholeMessage(s, timeout_ms);
  NetMessageHeader h;
  if (wire.size() < NetMessageHeader::kLength || !NetMessageHeader::Parse(wire.data(), wire.size(), &h)) {
    printf("no answer\n");
    return 3;
  }
  const char* payload = wire.data() + NetMessageHeader::kLength;
  const size_t len = wire.size() - NetMessageHeader::kLength;
  if (h.opcode == SpecialRespMsg::kOpcode) {
    SpecialRespMsg r;
    r.header = h;
    if (r.DecodePayload(payload, len))
      printf("refused: special=%d text=\"%s\"\n", r.value, std::string(r.text, r.text_len).c_str());
    else
      printf("refused: undecodable control answer\n");
    return 1;
  }
  answer->header = h;
  if (h.opcode != answer->opcode() || !answer->DecodePayload(payload, len)) {
    printf("undecodable answer op=%u (%s)\n", h.opcode, OpCodes::ToStr(h.opcode).c_str());
    return 1;
  }
  return 0;
}

int Once(StandardSocket& s, int timeout_ms, const std::string& command, const ProgressArgs& a) {
  if (command == "migrate-status") {
    MigrateOsdInfoMsg req;
    MigrateOsdInfoRespMsg r;
    if (int rc = Exchange(s, timeout_ms, req, &r); rc != 0) return rc;
    printf("%s\n", MigrateInfoText(r).c_str());
    return 0;
  }
  if (a.osds.size() == 2) {
    GetOssECResyncStatsMsg req(a.osds[0], a.osds[1]);
    GetOssECResyncStatsRespMsg r;
    if (int rc = Exchange(s, timeout_ms, req, &r); rc != 0) return rc;
    printf("%s\n", ECResyncStatsText(a.osds[0], a.osds[1], r.stats).c_str());
    return 0;
  }
  GetOssResyncStatsMsg req(a.osds.at(0));
  GetOssResyncStatsRespMsg r;
  if (int rc = Exchange(s, timeout_ms, req, &r); rc != 0) return rc;
  printf("%s\n", ResyncStatsText(a.osds[0], r.stats).c_str());
  return 0;
}

std::string Now() {
  const time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

}  // namespace

std::string ResyncStatsText(uint16_t osd, const OssResyncJobStats& s) {
  return fmt::format(
      "osd={} status={} start_time={} end_time={} discovered_files={} discovered_dirs={} queued_files={} "
      "queued_dirs={} synced_files={} synced_dirs={} failed_files={} failed_dirs={} kv_fetched={} kv_synced={} "
      "kv_failed={} resync_start_ts={} is_fullresync={}",
      osd, Status(s.status), s.start_time, s.end_time, s.discovered_files, s.discovered_dirs, s.queued_files,
      s.queued_dirs, s.synced_files, s.synced_dirs, s.failed_files, s.failed_dirs, s.kv_fetched, s.kv_synced,
      s.kv_failed, s.resync_start_ts, s.is_fullresync ? 1 : 0);
}

std::string ECResyncStatsText(uint16_t master, uint16_t peer, const OssECResyncJobStats& s) {
  return fmt::format(
      "osd={} peer={} status={} start_time={} end_time={} discovered_files={} discovered_dirs={} "
      "queued_files={} queued_dirs={} synced_files={} synced_dirs={} failed_files={} failed_dirs={} "
      "resync_start_ts={} is_fullresync={}",
      master, peer, Status(s.status), s.start_time, s.end_time, s.discovered_files, s.discovered_dirs,
      s.queued_files, s.queued_dirs, s.synced_files, s.synced_dirs, s.failed_files, s.failed_dirs,
      s.resync_start_ts, s.is_fullresync ? 1 : 0);
}

std::string MigrateInfoText(const MigrateOsdInfoRespMsg& m) {
  std::string out = fmt::format("migrations={}", m.osd_ids.size());
  for (size_t i = 0; i < m.osd_ids.size(); ++i)
    out += fmt::format("\nosd={} remaining_bytes={}", m.osd_ids[i], i < m.remaining.size() ? m.remaining[i] : 0);
  return out;
}

void AddProgressCommands(CLI::App& app, ProgressArgs* a) {
  CLI::App* resync = app.add_subcommand("resync-status",
                                        "the progress of an osd's mirror resync, or with PEER "
                                        "of the EC resync of the pair (OSD the master)");
  resync
      ->add_option_function<std::vector<std::string>>(
          "OSD",
          [a](const std::vector<std::string>& v) {
            for (const std::string& w : v) {
              uint64_t n = 0;
              if (!toolcli::ParseUint(w, UINT16_MAX, &n))
                throw CLI::ValidationError("OSD", "not an osd id: " + w);
              a->osds.push_back(static_cast<uint16_t>(n));
            }
          },
          "OSD, or OSD PEER")
      ->required()
      ->expected(1, 2)
      ->type_name("OSD");
  CLI::App* migrate = app.add_subcommand("migrate-status", "the bytes of chunk migrations left per osd");
  for (CLI::App* sub : {resync, migrate}) {
    sub->add_option_function<std::string>(
           "--watch",
           [a](const std::string& v) {
             int64_t ms = 0;
             if (!toolcli::ParseInt(v, 1, 86400, &ms))
               throw CLI::ValidationError("--watch", "not a number of seconds in [1, 86400]: " + v);
             a->watch_seconds = static_cast<double>(ms);
           },
           "ask again every SECONDS")
        ->type_name("SECONDS");
    toolcli::AddInt(*sub, "--count", &a->count, "with --watch: stop after this many rounds", 1);
  }
}

bool IsProgressCommand(const std::string& word) { return word == "resync-status" || word == "migrate-status"; }

int RunProgressCommand(const ClientConnOptions& conn, int timeout_ms, const std::string& command,
                       const ProgressArgs& a) {
  try {
    std::unique_ptr<StandardSocket> sock = OpenChannel(conn, false);
    for (int64_t round = 1;; ++round) {
      if (a.watch_seconds > 0) printf("time=%s\n", Now().c_str());
      const int rc = Once(*sock, timeout_ms, command, a);
      fflush(stdout);
      if (rc != 0 || a.watch_seconds <= 0 || (a.count > 0 && round >= a.count)) return rc;
      std::this_thread::sleep_for(std::chrono::duration<double>(a.watch_seconds));
    }
  } catch (const SocketException& e) {
    printf("no answer\n");
    fprintf(stderr, "%s: %s\n", e.name().c_str(), e.what());
    return 3;
  }
}
