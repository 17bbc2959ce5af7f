// Scratch directories for tests on a real file system. ZARN_TEST_TMPDIR (set by
// scripts/test to a folder under the build tree) wins over TMPDIR, since /tmp
// may be a tmpfs without direct I/O or user xattrs.
#pragma once

#include <string>

class TestDir {
 public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file; `missing` when it cannot be opened (a test that must
// tell an absent file from an empty one passes a text no file holds).
std::string ReadFileText(const std::string& path, const std::string& missing = {});
