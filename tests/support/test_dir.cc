#include "support/test_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

TestDir::TestDir() {
  const char* base = getenv("ZARN_TEST_TMPDIR");
  if (base == nullptr || *base == '\0') base = getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/var/tmp";
  std::filesystem::create_directories(base);
  std::string tmpl = std::string(base) + "/zarn-test-XXXXXX";
  char* p = mkdtemp(tmpl.data());
  if (p == nullptr) {
    ADD_FAILURE() << "mkdtemp failed under " << base;
    return;
  }
  path_ = p;
}

TestDir::~TestDir() {
  // ZARN_KEEP_TEST_DIRS=1 leaves the tree (logs of the daemons a test ran)
  // for a look after a failure that only shows under load.
  const char* keep = getenv("ZARN_KEEP_TEST_DIRS");
  if (keep != nullptr && *keep == '1') return;
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string ReadFileText(const std::string& path, const std::string& missing) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return missing;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
