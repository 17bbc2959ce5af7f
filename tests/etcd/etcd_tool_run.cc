#include "etcd_tool_run.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

EtcdToolRunner::EtcdToolRunner(std::string dir) : dir_(std::move(dir)), host_root_(dir_ + "/host") {
  mkdir(host_root_.c_str(), 0755);
  mkdir((host_root_ + "/var").c_str(), 0755);
  mkdir((host_root_ + "/var/log").c_str(), 0755);
}

std::string EtcdToolRunner::Output(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<Child> EtcdToolRunner::Start(const std::vector<std::string>& args, std::string* out_path,
                                             const std::vector<std::string>& env) {
  *out_path = dir_ + "/tool." + std::to_string(runs_++) + ".out";
  std::vector<std::string> e = {"ZARN_HOST_ROOT=" + host_root_};
  e.insert(e.end(), env.begin(), env.end());
  return std::make_unique<Child>(ZARN_ETCD_TOOL_BIN, args, e, *out_path);
}

ToolRun EtcdToolRunner::Run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                            std::chrono::milliseconds timeout) {
  std::string path;
  ToolRun r;
  {
    auto c = Start(args, &path, env);
    r.rc = c->Wait(timeout);
  }
  r.out = Output(path);
  return r;
}

int CountLines(const std::string& text, const std::string& needle) {
  std::stringstream ss(text);
  std::string line;
  int n = 0;
  while (std::getline(ss, line))
    if (line.find(needle) != std::string::npos) n++;
  return n;
}
