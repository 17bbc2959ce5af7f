// zarn-mgr-stand-in: answers the storage daemon as a mgr would, from a small
// scenario, on loopback ports given on the command line.
//
//   zarn-mgr-stand-in --udp-port N [--tcp-port N] [--bind ADDR]
//                     [--scenario FILE] [--control FIFO] [--log FILE]
//                     [--auth-file PATH] [key=value ...]
//
// key=value arguments set scenario keys after the file (name, node_id,
// master, answer, tcp_port, silent_opcodes (a comma list of request opcodes
// that get no answer), and the keys of the answer files). --tcp-port is
// the same as tcp_port=N; without it (or with 0) the TCP
// listener takes a free port, which the heartbeat announces. The log goes to standard output without --log.
// --auth-file names the daemon's conn_auth_file: TCP channels to the
// stand-in must then authenticate first with the value derived from it,
// and the stand-in's own channels to a daemon do.
// SIGINT and SIGTERM end it. --control names a FIFO (made when missing)
// whose key=value lines change the scenario while it runs; SIGHUP reads the
// scenario file again and applies the keys whose text changed the same way.
// The keys are listed in the help text (kKeys below).
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/string_tk.h"
#include "conn_auth.h"
#include "mgr_stand_in.h"
#include "tools/common/tool_cli.h"

namespace {

MgrStandIn* g_stand_in = nullptr;

void OnSignal(int) {
  if (g_stand_in != nullptr) g_stand_in->Stop();
}

void OnHangUp(int) {
  if (g_stand_in != nullptr) g_stand_in->Reload();
}

const char kKeys[] =
    "Scenario keys (key=value arguments win over the file):\n"
    "  name, node_id, master, answer, tcp_port   this mgr (fixed at start)\n"
    "  grant_node_id=N        first node id granted to a node that brings none (21); one\n"
    "                         record per node name, later names get N+1, N+2, ...\n"
    "  first_osd_id=N         first id granted to a new osd name (101)\n"
    "  refuse_osd=N           MapOsds refuses this osd\n"
    "  fail_downloads=N       the first N node downloads answer try-again\n"
    "  peer_oss_id=N          an oss node peer<N> on ports 1/1 in the node list (77; 0: none)\n"
    "  extra_oss=node:port:osd,...  more oss nodes on 127.0.0.1:port (UDP and TCP)\n"
    "                         holding these osds (a tools/fake_peer, say)\n"
    "  osd_states=osd:reach:consistency,...   the state table (\"1:0:0,2:0:0\")\n"
    "  osd_states_default=reach:consistency   every mapped osd the table leaves out\n"
    "  mirror_groups=gid:master:slave,...      data mirror groups (1047 type oss, 1054)\n"
    "  meta_mirror_groups=gid:master:slave,... mds mirror groups (1047 type mds)\n"
    "  standby_groups=gid:master:standby,...   standby groups (1079)\n"
    "  ec_groups=gid:k:m:master:osd/osd/...,... EC groups (1214), sent as given\n"
    "  needs_resync_result=N  the answer to a needs-resync announcement (1055; 0)\n"
    "  needs_resync_script=a,b,...  answers taken in order first: numbers or none\n"
    "                         (no answer); then needs_resync_result\n"
    "  publish_result=N, publish_script=a,b,...   the same for state publications (1057)\n"
    "  set_ec_group_script, set_mirror_group_script, set_standby_group_script=a,b,...\n"
    "                         answers to the set-group commands (1212, 1045, 1077) in\n"
    "                         order, numbers or none; then set_group_result (0)\n"
    "  first_group_id=N       the id given to a group set with id 0 (1001, counting up)\n"
    "  oss_servers=node:server,...  these oss nodes are named server<server>\n"
    "  oss_hosts=node:n,...   these oss nodes are reached at 127.0.0.n\n"
    "  pools=pool:osd/osd/...,...   the pools of the pool download (1066)\n"
    "  capacity_result=N, capacity_script=a,b,... the same for capacity reports (2099)\n"
    "  down_osd_result=N, down_osd_script=a,b,... the same for a stopping node's down-osd\n"
    "                         request (1135)\n"
    "  groups_snapshot=gid:master:slave,...  the group snapshot download (1111)\n"
    "  recycles=key:path:expire_time,...  the recycle settings download (1198)\n"
    "  all_mgr_ips=ADDR,...   answer a mgr address request (1173) with this list (1174)\n"
    "  ack_pools_refresh=0    leave the pools refresh (1035) unacknowledged\n"
    "  real_masters=a,b|all|none  the blocked masters confirmed (1083); none: no answer\n"
    "  silent_opcodes=a,b     requests taken in and never answered\n"
    "  refuse_opcodes=a,b     requests answered at once with a failure (1079, 1057, ...)\n"
    "  mgr_nics=ADDR,...      the NIC list of this mgr's heartbeat (run with --bind 0.0.0.0)\n"
    "  self_nics=ADDR/STATE,...  every daemon's NICs and states in the oss node list\n"
    "  publish_by_net=FROM:ANSWER:DELAY_MS,...  publications (1057) from the daemon address\n"
    "                         FROM answered ANSWER (none: not at all) after DELAY_MS\n"
    "  push_refresh_nics=TYPE:COUNT[:FROM]  each new value sends COUNT refresh orders (1052)\n"
    "                         for node type TYPE to every daemon (from address FROM)\n"
    "  nic_report_script=a,b,...  answers to the NIC state reports (1224), then 0;\n"
    "                         none: no answer, drop: the connection closed unanswered\n"
    "  ack_registration, push_remove_node, push_from, config_file, fail_config, clients,\n"
    "  s3_bucket_id, s3_access, s3_secret, s3_buckets, blocked_links, quota_*, over_quota_projects\n"
    "\n"
    "Control lines (FIFO or SIGHUP): key=value as above, except the fixed keys, and\n"
    "  osd_state=osd:reach:consistency   one row of the state table\n"
    "Each change is logged and pushes RefreshOsdStates (1051) to every registered daemon;\n"
    "a line that does not parse is logged and changes nothing. An accepted 1055 or 1057\n"
    "writes its states into the state table.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string bind = "127.0.0.1";
  std::string scenario_path;
  std::string log_path;
  std::string control_path;
  std::string auth_path;
  uint16_t port = 0;
  StandInScenario scenario;
  std::vector<std::string> sets;
  CLI::App app{"Answers the storage daemon as a mgr would, from a small scenario, on loopback ports."};
  toolcli::Setup(app, "zarn-mgr-stand-in");
  app.footer(kKeys);
  toolcli::AddInt(app, "--udp-port", &port, "the UDP port")->required();
  app.add_option_function<std::string>(
      "--tcp-port", [&sets](const std::string& v) { sets.push_back("tcp_port=" + v); },
      "the TCP port (tcp_port=N; 0 or none: a free one)");
  app.add_option("--bind", bind, "the address to listen on")->capture_default_str();
  app.add_option("--scenario", scenario_path, "a file of key=value lines")->type_name("FILE");
  app.add_option("--control", control_path, "a FIFO of key=value lines (made when missing)")->type_name("FIFO");
  app.add_option("--log", log_path, "the log (standard output by default)")->type_name("FILE");
  app.add_option("--auth-file", auth_path, "the daemon's conn_auth_file")->type_name("PATH");
  app.add_option_function<std::vector<std::string>>(
         "SETTINGS",
         [&sets](const std::vector<std::string>& v) {
           for (const std::string& w : v) {
             if (w.find('=') == std::string::npos || w[0] == '=')
               throw CLI::ValidationError("SETTINGS", "not a scenario setting (key=value): " + w);
             sets.push_back(w);
           }
         },
         "scenario settings key=value, after the file")
      ->expected(0, 1 << 20)
      ->type_name("KEY=VALUE");
  if (int rc = toolcli::Parse(app, argc, argv); rc >= 0) return rc;
  std::string err;
  if (!auth_path.empty() && !LoadStandInConnAuth(auth_path, &err)) {
    return toolcli::UsageError("zarn-mgr-stand-in", "--auth-file: " + err);
  }
  if (!scenario_path.empty() && !scenario.Load(scenario_path, &err))
    return toolcli::UsageError("zarn-mgr-stand-in", err);
  for (const auto& s : sets) {
    size_t eq = s.find('=');
    if (!scenario.Set(s.substr(0, eq), s.substr(eq + 1))) {
      return toolcli::UsageError("zarn-mgr-stand-in", "bad scenario setting: " + s);
    }
  }
  // The keys that came with the several-daemon form are checked whole at
  // start as on the control input; the older ones keep skipping bad rows.
  for (const char* key :
       {"extra_oss", "standby_groups", "ec_groups", "needs_resync_script", "needs_resync_result",
        "publish_script", "refuse_opcodes", "capacity_script", "down_osd_script"}) {
    std::string why;
    if (scenario.Has(key) && !StandInScenario::CheckValue(key, scenario.Str(key), &why)) {
      return toolcli::UsageError("zarn-mgr-stand-in", "bad scenario setting: " + std::string(key) + "=" +
                                                          scenario.Str(key) + " (" + why + ")");
    }
  }
  FILE* log = stdout;
  if (!log_path.empty()) {
    log = fopen(log_path.c_str(), "a");
    if (log == nullptr) {
      fprintf(stderr, "cannot open log %s: %s\n", log_path.c_str(), strerror(errno));
      return 2;
    }
  }
  MgrStandIn stand_in(scenario, bind, port, log);
  stand_in.SetControl(control_path);
  stand_in.SetScenarioPath(scenario_path);
  g_stand_in = &stand_in;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = &OnHangUp;
  sigaction(SIGHUP, &sa, nullptr);
  try {
    stand_in.Open();
    stand_in.Run();
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  g_stand_in = nullptr;
  if (log != stdout) fclose(log);
  return 0;
}
