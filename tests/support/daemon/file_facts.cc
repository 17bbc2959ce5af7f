#include "support/daemon/file_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FileFacts FactsOf(const std::string& path) {
  constexpr int64_t kMiB = 1 << 20;
  FileFacts f;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  struct stat st;
  ::fstat(fd, &st);
  f.size = st.st_size;
  f.mode = st.st_mode;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.mtime = st.st_mtim.tv_sec;
  f.mtime_ns = st.st_mtim.tv_nsec;
  f.bytes.resize(static_cast<size_t>(st.st_size));
  if (st.st_size > 0) (void)::pread(fd, f.bytes.data(), f.bytes.size(), 0);
  for (int64_t at = 0; at < st.st_size; at += kMiB) f.data_starts.push_back(::lseek(fd, at, SEEK_DATA));
  ::close(fd);
  return f;
}
