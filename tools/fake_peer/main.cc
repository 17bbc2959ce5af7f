// zarn-fake-peer: serves the scripted stand-in on a loopback port until
// SIGINT or SIGTERM. Usage:
//   zarn-fake-peer [--port N] [--answer OP=HEX]... [--delay OP=MS]...
//                  [--drop OP]... [--split OP=BYTES]...
// --answer sets the bytes (whole message, hex) answered to opcode OP;
// --delay, --split and --drop change how that answer goes out. Prints the
// port on the first line of standard output.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fake_peer/fake_peer.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::string FromHex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

bool SplitArg(const char* a, uint16_t* op, std::string* val) {
  const char* eq = std::strchr(a, '=');
  if (!eq) return false;
  *op = static_cast<uint16_t>(std::strtoul(a, nullptr, 10));
  *val = eq + 1;
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::map<uint16_t, fakepeer::Action> actions;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    uint16_t op = 0;
    std::string v;
    if (k == "--port") {
      port = static_cast<uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (k == "--drop") {
      actions[static_cast<uint16_t>(std::strtoul(argv[i + 1], nullptr, 10))] = fakepeer::Action::Close();
    } else if (SplitArg(argv[i + 1], &op, &v)) {
      if (k == "--answer") actions[op].bytes = FromHex(v);
      if (k == "--delay") actions[op].delay_ms = std::atoi(v.c_str());
      if (k == "--split") actions[op].split_at = std::strtoul(v.c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr, "bad argument %s\n", argv[i]);
      return 2;
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  fakepeer::FakePeer peer(port);
  for (auto& [op, a] : actions) peer.SetDefault(op, a);
  std::printf("%u\n", peer.port());
  std::fflush(stdout);
  while (!g_stop) pause();
  return 0;
}
