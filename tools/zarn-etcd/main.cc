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

namespace {

void Usage() {
  std::cerr << "usage: zarn-etcd --endpoints URI[,URI...] [--timeout-sec N] [--max-retry N]\n"
               "         [--master-key KEY] [--master-value VALUE] [--master] [--sequential]\n"
               "         [--key NAME=VALUE]... [--etcd-user|--etcd_user_name NAME] [--etcd-password-file PATH]\n"
               "         [--max-value-bytes N] [--log-file PATH] [--log-level N] [--repair-ms N]\n"
               "         COMMAND [ARGS] [--then COMMAND [ARGS]]...\n"
               "key names (--key):";
  for (const auto& k : etcd::ETCDClient::KeyTable()) std::cerr << " " << k.name;
  std::cerr << "\ncommands:\n";
  for (const auto& [name, c] : EtcdCommands()) std::cerr << "  " << name << " " << c.usage << "\n";
}

bool ReadPasswordFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, out);
  return true;
}

bool ToInt(const std::string& s, long& v) {
  try {
    size_t used = 0;
    v = std::stol(s, &used);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  EtcdToolOptions o;
  std::string password_file;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) break;
    if (a == "--master") {
      o.master = true;
      continue;
    }
    if (a == "--sequential") {
      o.sequential = true;
      continue;
    }
    if (a == "--etcd-password" || a.rfind("--etcd-password=", 0) == 0 ||
        a.rfind("--etcd_user_password", 0) == 0) {
      std::cerr << "zarn-etcd: the password is never taken from the command line; use --etcd-password-file or "
                   "ZARN_ETCD_PASSWORD"
                << std::endl;
      return 2;
    }
    if (i + 1 >= argc) {
      std::cerr << "zarn-etcd: " << a << " needs a value" << std::endl;
      return 2;
    }
    std::string v = argv[++i];
    long n = 0;
    bool ok = true;
    if (a == "--endpoints") {
      StringTk::explodeEx(v, ',', true, &o.endpoints);
    } else if (a == "--timeout-sec") {
      ok = ToInt(v, n) && n >= 0;
      o.timeout_sec = static_cast<int>(n);
    } else if (a == "--max-retry") {
      ok = ToInt(v, n);
      o.max_retry = static_cast<int>(n);
    } else if (a == "--master-key") {
      o.master_key = v;
    } else if (a == "--master-value") {
      o.master_value = v;
    } else if (a == "--key") {
      auto eq = v.find('=');
      ok = eq != std::string::npos;
      if (ok) {
        std::string name = v.substr(0, eq);
        bool known = false;
        for (const auto& k : etcd::ETCDClient::KeyTable()) known = known || name == k.name;
        if (!known) {
          std::cerr << "zarn-etcd: no key named " << name << std::endl;
          return 2;
        }
        o.keys.emplace_back(name, v.substr(eq + 1));
      }
    } else if (a == "--etcd-user" || a == "--etcd_user_name") {
      o.user = v;
    } else if (a == "--etcd-password-file") {
      password_file = v;
    } else if (a == "--max-value-bytes") {
      ok = ToInt(v, n) && n > 0;
      o.max_value_bytes = static_cast<size_t>(n);
    } else if (a == "--log-file") {
      o.log_file = v;
    } else if (a == "--log-level") {
      ok = ToInt(v, n);
      o.log_level = static_cast<int>(n);
    } else if (a == "--repair-ms") {
      ok = ToInt(v, n) && n >= 0;
      o.repair_ms = static_cast<int>(n);
    } else {
      std::cerr << "zarn-etcd: unknown option " << a << std::endl;
      Usage();
      return 2;
    }
    if (!ok) {
      std::cerr << "zarn-etcd: bad value for " << a << std::endl;
      return 2;
    }
  }

  // COMMAND [ARGS] groups, split at --then.
  std::vector<std::vector<std::string>> runs(1);
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--then") {
      runs.emplace_back();
    } else {
      runs.back().push_back(a);
    }
  }
  for (const auto& r : runs) {
    if (r.empty() || EtcdCommands().count(r[0]) == 0) {
      if (!r.empty()) std::cerr << "zarn-etcd: unknown command " << r[0] << std::endl;
      Usage();
      return 2;
    }
  }
  if (o.endpoints.empty()) {
    std::cerr << "zarn-etcd: --endpoints is required" << std::endl;
    return 2;
  }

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
