// zarn-mgr-stand-in: answers the storage daemon as a mgr would, from a small
// scenario, on loopback ports given on the command line.
//
//   zarn-mgr-stand-in --udp-port N [--tcp-port N] [--bind ADDR]
//                     [--scenario FILE] [--log FILE] [key=value ...]
//
// key=value arguments set scenario keys after the file (name, node_id,
// master, answer, tcp_port, silent_opcodes (a comma list of request opcodes
// that get no answer), and the keys of the answer files). --tcp-port is
// the same as tcp_port=N; without it (or with 0) the TCP
// listener takes a free port, which the heartbeat announces. The log goes to standard output without --log.
// SIGINT and SIGTERM end it.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/string_tk.h"
#include "mgr_stand_in.h"

namespace {

MgrStandIn* g_stand_in = nullptr;

void OnSignal(int) {
  if (g_stand_in != nullptr) g_stand_in->Stop();
}

int Usage() {
  fprintf(stderr,
          "Usage: zarn-mgr-stand-in --udp-port N [--tcp-port N] [--bind ADDR] [--scenario FILE] [--log FILE] "
          "[key=value ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bind = "127.0.0.1";
  std::string scenario_path;
  std::string log_path;
  long port = -1;
  StandInScenario scenario;
  std::vector<std::string> sets;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool has_next = i + 1 < argc;
    if (a == "--udp-port" && has_next) {
      std::string v = argv[++i];
      if (!StringTk::IsValidUint16(v)) return Usage();
      port = static_cast<long>(StringTk::StrToUInt(v.c_str()));
    } else if (a == "--tcp-port" && has_next) {
      sets.push_back(std::string("tcp_port=") + argv[++i]);
    } else if (a == "--bind" && has_next) {
      bind = argv[++i];
    } else if (a == "--scenario" && has_next) {
      scenario_path = argv[++i];
    } else if (a == "--log" && has_next) {
      log_path = argv[++i];
    } else if (a.find('=') != std::string::npos && a[0] != '-') {
      sets.push_back(a);
    } else {
      return Usage();
    }
  }
  if (port < 0) return Usage();
  std::string err;
  if (!scenario_path.empty() && !scenario.Load(scenario_path, &err)) {
    fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  for (const auto& s : sets) {
    size_t eq = s.find('=');
    if (!scenario.Set(s.substr(0, eq), s.substr(eq + 1))) {
      fprintf(stderr, "bad scenario setting: %s\n", s.c_str());
      return 2;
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
  MgrStandIn stand_in(scenario, bind, static_cast<uint16_t>(port), log);
  g_stand_in = &stand_in;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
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
