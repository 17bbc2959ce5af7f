#include "support/built_paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "built_paths: %s\n", why.c_str());
  std::abort();
}

struct Folders {
  fs::path build, source;
};

Folders Find() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) Fail("no /proc/self/exe: " + ec.message());
  Folders f;
  for (fs::path d = self.parent_path(); !d.empty(); d = d.parent_path()) {
    if (fs::exists(d / "CMakeCache.txt")) {
      f.build = d;
      break;
    }
    if (d == d.root_path()) break;
  }
  if (f.build.empty()) Fail("no CMakeCache.txt above " + self.string());
  std::ifstream cache(f.build / "CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(key, 0) == 0) f.source = line.substr(key.size());
  if (f.source.empty()) Fail("no " + key + " in " + (f.build / "CMakeCache.txt").string());
  return f;
}

// The paths handed out live as long as the process: callers keep the
// pointer as they kept the literal it stands for.
const char* Under(bool build, const char* rel) {
  static const Folders folders = Find();
  static std::mutex mutex;
  static std::map<std::pair<bool, std::string>, std::string> paths;
  std::lock_guard<std::mutex> lk(mutex);
  auto [it, fresh] = paths.try_emplace({build, rel});
  if (fresh) {
    const fs::path& top = build ? folders.build : folders.source;
    it->second = *rel ? (top / rel).string() : top.string();
  }
  return it->second.c_str();
}

}  // namespace

const char* ZarnBuildPath(const char* rel) { return Under(true, rel); }
const char* ZarnSourcePath(const char* rel) { return Under(false, rel); }
