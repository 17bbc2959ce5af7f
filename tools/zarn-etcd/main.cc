// zarn-etcd [OPTIONS] COMMAND [ARGS] [--then COMMAND [ARGS]]...
// Runs commands against an etcd cluster through the daemon's etcd client,
// one after another on one client (so that a test can act between them).
// The password is read from --etcd-password-file or the environment
// variable ZARN_ETCD_PASSWORD, never from the command line. A master tool
// rebuilds a broken channel on a thread of its own every second unless
// --repair-ms names another period (0: never).
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/logger.h"
#include "common/string_tk.h"
#include "etcd/grpc_log.h"
#include "etcd_tool.h"
#include "tools/common/tool_cli.h"

namespace {

// The key names and the commands, for the help text.
std::string Listing() {
  std::string t = "key names (--key):";
  for (const auto& k : etcd::ETCDClient::KeyTable()) t += " " + std::string(k.name);
  t += "\ncommands:\n";
  for (const auto& [name, c] : EtcdCommands()) t += "  " + name + " " + c.usage + "\n";
  return t;
}

bool ReadPasswordFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  EtcdToolOptions o;
  std::string password_file;
  CLI::App app{
      "Runs commands against an etcd cluster through the daemon's etcd client, one after another on\n"
      "one client: COMMAND [ARGS] [--then COMMAND [ARGS]]..."};
  toolcli::Setup(app, "zarn-etcd");
  app.footer(Listing());
  // The first word that is no option starts the commands, which parse their
  // own arguments.
  app.prefix_command();
  app.add_option_function<std::string>(
         "--endpoints", [&o](const std::string& v) { StringTk::explodeEx(v, ',', true, &o.endpoints); },
         "the etcd members, URI[,URI...]")
      ->required();
  toolcli::AddInt(app, "--timeout-sec", &o.timeout_sec, "a call's time-out (3)", 0);
  toolcli::AddInt(app, "--max-retry", &o.max_retry, "retries of a call (3)");
  app.add_option("--master-key", o.master_key, "the key of the master election")->capture_default_str();
  app.add_option("--master-value", o.master_value, "this tool's value in it");
  app.add_flag("--master", o.master, "act as the master");
  app.add_flag("--sequential", o.sequential, "search the leader one member after the other");
  app.add_option_function<std::vector<std::string>>(
         "--key",
         [&o](const std::vector<std::string>& all) {
           for (const std::string& v : all) {
             const auto eq = v.find('=');
             if (eq == std::string::npos) throw CLI::ValidationError("--key", "not NAME=VALUE: " + v);
             const std::string name = v.substr(0, eq);
             bool known = false;
             for (const auto& k : etcd::ETCDClient::KeyTable()) known = known || name == k.name;
             if (!known) throw CLI::ValidationError("--key", "no key named " + name);
             o.keys.emplace_back(name, v.substr(eq + 1));
           }
         },
         "a key name of the maps' handle and its value (repeatable)")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--etcd-user,--etcd_user_name", o.user, "the etcd user");
  app.add_option("--etcd-password-file", password_file, "a file whose first line is the password");
  // Refused by name: a password on the command line is seen by every user.
  for (const char* name : {"--etcd-password", "--etcd_user_password"})
    app.add_option_function<std::string>(
           name,
           [](const std::string&) {
             throw CLI::ValidationError(
                 "the password is never taken from the command line; use "
                 "--etcd-password-file or ZARN_ETCD_PASSWORD");
           },
           "refused")
        ->group("");
  toolcli::AddInt(app, "--max-value-bytes", &o.max_value_bytes, "the largest value written", 1);
  app.add_option("--log-file", o.log_file, "the log (standard output by default)");
  toolcli::AddInt(app, "--log-level", &o.log_level, "its level (3)");
  toolcli::AddInt(app, "--repair-ms", &o.repair_ms, "a master's channel repair period (0: never)", 0);
  if (int rc = toolcli::Parse(app, argc, argv); rc >= 0) return rc;
  const std::vector<std::string> rest = app.remaining();

  // COMMAND [ARGS] groups, split at --then.
  std::vector<std::vector<std::string>> runs(1);
  for (const std::string& a : rest) {
    if (a == "--then") {
      runs.emplace_back();
    } else {
      runs.back().push_back(a);
    }
  }
  for (const auto& r : runs) {
    if (r.empty()) return toolcli::UsageError("zarn-etcd", "no command (see --help)");
    if (EtcdCommands().count(r[0]) == 0) return toolcli::UsageError("zarn-etcd", "unknown command " + r[0]);
  }
  if (o.endpoints.empty()) return toolcli::UsageError("zarn-etcd", "--endpoints names no member");

  if (!password_file.empty()) {
    if (!ReadPasswordFile(password_file, o.password)) {
      std::cerr << "zarn-etcd: cannot read the password file" << std::endl;
      return 2;
    }
  } else if (const char* env = std::getenv("ZARN_ETCD_PASSWORD"); env != nullptr) {
    o.password = env;
  }

  try {
    Logger::logger_ = std::make_unique<Logger>(o.log_level, o.log_file);
  } catch (std::exception& e) {
    std::cerr << "zarn-etcd: " << e.what() << std::endl;
    return 2;
  }
  etcd::SetGrpcLog();

  int rc = 0;
  {
    EtcdTool tool(std::move(o));
    for (const auto& r : runs) {
      std::vector<std::string> args(r.begin() + 1, r.end());
      int one = EtcdCommands().at(r[0]).run(tool, args);
      if (one == 2) {
        std::cerr << "zarn-etcd: bad arguments for " << r[0] << ": " << EtcdCommands().at(r[0]).usage
                  << std::endl;
        return 2;
      }
      rc = std::max(rc, one);
    }
  }
  Logger::logger_.reset();
  return rc;
}
