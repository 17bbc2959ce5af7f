// zarn-etcd: builds an etcd client and the maps' handle from its arguments
// and runs one command. Commands live in files of their own and join the
// dispatch through an EtcdCommandRegistrar at namespace scope, so adding one
// is a one-file change. Everything runs on the main thread but the client's
// control-queue workers and the optional repair thread.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "etcd/client.h"
#include "etcd/etcd_client.h"
#include "tool_app.h"

struct EtcdToolOptions {
  std::vector<std::string> endpoints;
  int timeout_sec = 3;
  int max_retry = 3;
  std::string master_key = "/zarn/oss/master";
  std::string master_value;
  bool master = false;
  bool sequential = false;
  size_t max_value_bytes = etcd::Client::kDefaultMaxValueBytes;
  std::string user;
  std::string password;
  std::vector<std::pair<std::string, std::string>> keys;  // --key NAME=VALUE
  std::string log_file;  // standard output when empty
  int log_level = 3;
  // > 0: a thread repairs a broken channel this often; 0: nobody does; -1
  // (no --repair-ms): kMasterRepairMs for a master, else 0.
  int repair_ms = -1;
};

// A master's call off the main path waits for somebody else to rebuild a
// broken channel, and the tool's main thread is the one in that call: a
// master tool without a repair thread would wait for ever once a slow etcd
// let two attempts run out of time. The client's own wait step.
constexpr int kMasterRepairMs = 1000;

class EtcdTool {
 public:
  explicit EtcdTool(EtcdToolOptions opts);
  ~EtcdTool();

  EtcdToolOptions opts;
  std::unique_ptr<ToolApp> app;
  std::shared_ptr<etcd::Client> client;
  std::shared_ptr<etcd::ETCDClient> handle;

 private:
  void RepairLoop();
  std::atomic<bool> stop_{false};
  std::thread repair_;
};

// A command's answer is its exit code: 0 for success, 1 for a failed
// operation, 2 for bad arguments.
using EtcdCommandFn = std::function<int(EtcdTool&, const std::vector<std::string>&)>;
struct EtcdCommand {
  std::string name;
  std::string usage;  // the arguments, for the help text
  EtcdCommandFn run;
};
class EtcdCommandRegistrar {
 public:
  EtcdCommandRegistrar(std::initializer_list<EtcdCommand> commands);
};
const std::map<std::string, EtcdCommand>& EtcdCommands();

// Byte strings on the command line and in the output: "\xHH" stands for any
// byte, "\\" for a backslash; output escapes every byte outside printable
// ASCII.
bool UnescapeArg(const std::string& text, std::string& out);
std::string EscapeBytes(const std::string& bytes);
// "status=CODE message=TEXT", the first line of every command's output.
void PrintStatus(const etcd::EtcdStatus& st);
// 0 for code 0, else 1.
int ExitFor(const etcd::EtcdStatus& st);
