// zarn-fake-peer: the scripted peer of fake_peer.h as a program, on a
// loopback port until SIGINT or SIGTERM; the script options are described
// in kScripts (the help text's footer) and apply in command-line order.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fake_peer/fake_peer.h"
#include "tools/common/tool_cli.h"

namespace {

const char kScripts[] =
    "What answers an opcode OP (the last of these for an OP wins; an opcode\n"
    "without one gets no answer):\n"
    "  --answer OP=HEX          these bytes (a whole message, in hex)\n"
    "  --reply OP=RESP:VALUE    a plain-number answer: header with opcode RESP,\n"
    "                           then VALUE as an i64 (a chunk write's 3010\n"
    "                           result; any RESP, so a wrong opcode too)\n"
    "  --reply32 OP=RESP:VALUE  the same with an i32 value\n"
    "  --drop OP                close the connection instead of answering\n"
    "  --silent OP              read the request and answer nothing\n"
    "  --drop-first OP=N        close the connection on the first N requests\n"
    "                           of OP, then answer as scripted\n"
    "How the answer goes out:\n"
    "  --delay OP=MS            wait before answering (or closing)\n"
    "  --split OP=BYTES         two writes, the first of BYTES bytes\n"
    "  --split-pause OP=MS      the pause between them (default 50)\n"
    "  --short OP=BYTES         send only the first BYTES bytes of the answer;\n"
    "                           the connection stays open\n"
    "The data after a message (the `count` bytes of a chunk write, 3009):\n"
    "  --data OP                read the data of OP's messages before answering\n"
    "  --data-close OP=BYTES    read that much of it, then close the connection\n"
    "  --data-stop OP=BYTES     read that much of it, then stop reading and\n"
    "                           answer nothing; the connection stays open\n"
    "Holding and recording:\n"
    "  --hold N                 hold every answer until N requests in all have\n"
    "                           arrived (0: until SIGUSR1); SIGUSR1 releases\n"
    "  --record DIR             record what arrives in DIR (created if missing):\n"
    "                           <seq>.msg and <seq>.data per request, then one\n"
    "                           line \"req seq=S conn=C op=O aux16=A len=L\n"
    "                           data=D whole=0|1\" in DIR/log; \"ans seq=S\n"
    "                           bytes=N\" once its answer went out, \"close\n"
    "                           seq=S\" for a scripted close, \"eof conn=C\"\n"
    "                           when the client closed connection C\n";

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_release = 0;
void OnSignal(int) { g_stop = 1; }
void OnRelease(int) { g_release = 1; }

bool FromHex(const std::string& h, std::string* out) {
  if (h.size() % 2 != 0) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    char* end = nullptr;
    std::string two = h.substr(i, 2);
    long v = std::strtol(two.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

bool ParseU16(const std::string& s, uint16_t* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v > 0xffff) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool ParseI64(const std::string& s, int64_t* out) {
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0') return false;
  *out = v;
  return true;
}

// "OP=VALUE" into its two halves.
bool SplitArg(const std::string& a, uint16_t* op, std::string* val) {
  size_t eq = a.find('=');
  if (eq == std::string::npos || !ParseU16(a.substr(0, eq), op)) return false;
  *val = a.substr(eq + 1);
  return true;
}

struct Script {
  fakepeer::Action action;
  size_t short_len = 0;  // 0: the whole answer
  int64_t drop_first = 0;
};

// One option with its value into the scripts; false for a bad one.
bool Apply(const std::string& k, const std::string& v, std::map<uint16_t, Script>& scripts,
           std::map<uint16_t, fakepeer::DataRule>& data) {
  uint16_t op = 0;
  if (k == "--drop" || k == "--silent" || k == "--data") {
    if (!ParseU16(v, &op)) return false;
    if (k == "--drop") scripts[op].action.kind = fakepeer::Action::kClose;
    if (k == "--silent") scripts[op].action.kind = fakepeer::Action::kSilent;
    if (k == "--data") data[op];
    return true;
  }
  std::string val;
  if (!SplitArg(v, &op, &val)) return false;
  fakepeer::Action& a = scripts[op].action;
  int64_t n = 0;
  if (k == "--answer") {
    a.kind = fakepeer::Action::kReply;
    a.bytes.clear();
    return FromHex(val, &a.bytes);
  }
  if (k == "--reply" || k == "--reply32") {
    size_t colon = val.find(':');
    uint16_t resp = 0;
    if (colon == std::string::npos || !ParseU16(val.substr(0, colon), &resp) ||
        !ParseI64(val.substr(colon + 1), &n))
      return false;
    a.kind = fakepeer::Action::kReply;
    a.bytes = k == "--reply" ? fakepeer::FakePeer::Int64Answer(resp, n)
                             : fakepeer::FakePeer::Int32Answer(resp, static_cast<int32_t>(n));
    return true;
  }
  if (!ParseI64(val, &n) || n < 0) return false;
  if (k == "--delay") {
    a.delay_ms = static_cast<int>(n);
  } else if (k == "--split") {
    a.split_at = static_cast<size_t>(n);
  } else if (k == "--split-pause") {
    a.split_pause_ms = static_cast<int>(n);
  } else if (k == "--drop-first") {
    scripts[op].drop_first = n;
  } else if (k == "--short") {
    scripts[op].short_len = static_cast<size_t>(n);
  } else if (k == "--data-close") {
    data[op].close_after = n;
  } else if (k == "--data-stop") {
    data[op].stop_after = n;
  } else {
    return false;
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string bind_addr = "127.0.0.1";
  std::map<uint16_t, Script> scripts;
  std::map<uint16_t, fakepeer::DataRule> data;
  bool hold = false;
  int64_t hold_until = 0;
  std::string record;
  CLI::App app{
      "Serves the scripted stand-in of another server on a loopback port until SIGINT or SIGTERM. Prints\n"
      "the port on the first line of standard output once it listens."};
  toolcli::Setup(app, "zarn-fake-peer");
  app.footer(kScripts);
  toolcli::AddInt(app, "--port", &port, "the port (0: a free one)");
  app.add_option_function<std::string>(
         "--bind",
         [&bind_addr](const std::string& v) {
           if (v.rfind("127.", 0) != 0) throw CLI::ValidationError("--bind", "not a loopback address: " + v);
           bind_addr = v;
         },
         "the loopback address to listen on (127.0.0.1)")
      ->type_name("ADDR");
  app.add_option_function<std::string>(
         "--hold",
         [&](const std::string& v) {
           if (!ParseI64(v, &hold_until) || hold_until < 0)
             throw CLI::ValidationError("--hold", "not a count: " + v);
           hold = true;
         },
         "hold the answers (see below)")
      ->type_name("N");
  app.add_option_function<std::string>(
         "--record",
         [&record](const std::string& v) {
           record = v;
           ::mkdir(record.c_str(), 0755);
         },
         "record what arrives in DIR (see below)")
      ->type_name("DIR");
  // The scripts apply in the order given: the last one for an opcode wins.
  for (const char* k : {"--answer", "--reply", "--reply32", "--drop", "--silent", "--drop-first", "--delay",
                        "--split", "--split-pause", "--short", "--data", "--data-close", "--data-stop"}) {
    const std::string key = k;
    app.add_option_function<std::string>(
           key,
           [&scripts, &data, key](const std::string& v) {
             if (!Apply(key, v, scripts, data)) throw CLI::ValidationError(key, "bad value: " + v);
           },
           "see below")
        ->trigger_on_parse()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->group("Scripts");
  }
  if (int rc = toolcli::Parse(app, argc, argv); rc >= 0) return rc;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGUSR1, OnRelease);
  fakepeer::FakePeer peer(port, bind_addr);
  if (!record.empty()) peer.SetRecordDir(record);
  if (hold) peer.Hold(static_cast<size_t>(hold_until));
  for (auto& [op, rule] : data) peer.SetData(op, rule);
  for (auto& [op, s] : scripts) {
    if (s.short_len > 0 && s.short_len < s.action.bytes.size()) s.action.bytes.resize(s.short_len);
    peer.SetDefault(op, s.action);
    for (int64_t i = 0; i < s.drop_first; ++i) peer.Push(op, fakepeer::Action::Close());
  }
  std::printf("%u\n", peer.port());
  std::fflush(stdout);
  while (!g_stop) {
    if (g_release) {
      g_release = 0;
      peer.Release();
    }
    usleep(5000);
  }
  return 0;
}
