// Builds a Config from an argument list inside a scratch directory that holds
// a valid network-plane file, with a fixed CPU count.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "support/test_dir.h"

class ConfigFixture {
 public:
  ConfigFixture() { Write("net_plane.yaml", "net_configs: []\n"); }

  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }
  std::string Path(const std::string& name) const { return dir / name; }

  // The network-plane file of the scratch dir is named first, so a test's own
  // cidr_priority_file argument wins.
  std::unique_ptr<Config> Make(std::vector<std::string> args, int cpus = 4) const {
    std::vector<std::string> all{"zarn-oss", "cidr_priority_file=" + Path("net_plane.yaml")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    ConfigHost host;
    host.nr_online_cpu = [cpus] { return cpus; };
    host.root = host_root;
    return std::make_unique<Config>(static_cast<int>(argv.size()), argv.data(), host);
  }

  // The message of the InvalidConfigException the arguments cause, or "".
  std::string Refusal(std::vector<std::string> args) const {
    try {
      Make(std::move(args));
    } catch (const InvalidConfigException& e) {
      return e.what();
    }
    return "";
  }

  TestDir dir;
  std::string host_root;  // empty: the host's own files
};
