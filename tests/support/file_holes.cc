#include "support/file_holes.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

bool KeepsHoles(const std::string& dir) {
  const std::string path = dir + "/.hole-probe";
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string run(4096, 'x');
  const bool written =
      ::pwrite(fd, run.data(), run.size(), 0) == 4096 && ::pwrite(fd, run.data(), run.size(), 8192) == 4096;
  const bool keeps = written && FirstHole(fd) == 4096;
  ::close(fd);
  ::unlink(path.c_str());
  return keeps;
}

off_t FirstHole(int fd) { return ::lseek(fd, 0, SEEK_HOLE); }
