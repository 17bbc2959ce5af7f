// A scratch osd role directory on a real disk with its directory descriptor.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_dir.h"

class OsdDirFixture {
 public:
  OsdDirFixture() {
    root = dir.path() + "/chunks";
    mkdir(root.c_str(), 0777);
    fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  }
  ~OsdDirFixture() {
    if (fd >= 0) close(fd);
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return lstat((root + "/" + rel).c_str(), &st) == 0;
  }
  bool IsDir(const std::string& rel) const {
    struct stat st;
    return lstat((root + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  bool Touch(const std::string& rel) const {
    int f = open((root + "/" + rel).c_str(), O_CREAT | O_WRONLY, 0666);
    if (f < 0) return false;
    close(f);
    return true;
  }

  TestDir dir;
  std::string root;
  int fd = -1;
};
