#include "storage/osd/preallocated_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/fault_inject.h"
#include "common/logger.h"

PreallocatedFileBase::PreallocatedFileBase(const std::string& path, size_t total) {
  fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
  int r = posix_fallocate(fd_, 0, static_cast<off_t>(total));
  if (r != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(r, std::generic_category(), path);
  }
}

PreallocatedFileBase::~PreallocatedFileBase() {
  if (fd_ > 0) ::close(fd_);
}

ssize_t PreallocatedFileBase::ReadRaw(char* buf, size_t len) {
  ssize_t n;
  do {
    n = ::pread(fd_, buf, len, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0)
    ZLOG_ERR(LogTopic::General, "Failed to read preallocated file fd={} err={}", fd_,
             n < 0 ? strerror(errno) : "empty");
  return n;
}

bool PreallocatedFileBase::WriteImage(const std::string& image) {
  size_t done = 0;
  while (done < image.size()) {
    ssize_t n = FaultInject::Pwrite(fd_, image.data() + done, image.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ZLOG_ERR(LogTopic::General, "Failed to write preallocated file fd={} err={}", fd_,
               n < 0 ? strerror(errno) : "short write");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (FaultInject::Fsync(fd_) != 0) {
    ZLOG_ERR(LogTopic::General, "Failed to sync preallocated file fd={} err={}", fd_, strerror(errno));
    return false;
  }
  return true;
}

bool PreallocatedByteFile::write(uint8_t value) {
  std::string image(2, '\0');
  image[0] = 1;
  image[1] = static_cast<char>(value);
  if (!WriteImage(image)) return false;
  cached_ = value;
  return true;
}

std::optional<uint8_t> PreallocatedByteFile::read() {
  char buf[2] = {0, 0};
  ssize_t n = ReadRaw(buf, 2);
  if (n < 2 || buf[0] == 0) return std::nullopt;
  cached_ = static_cast<uint8_t>(buf[1]);
  return cached_;
}

bool PreallocatedTextFile::write(const std::string& text) {
  if (text.size() > kMaxText) throw std::runtime_error("value too large for buffer");
  std::string image(kArea + 1, '\0');
  image[0] = 1;
  auto len = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) image[1 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
  memcpy(image.data() + 5, text.data(), text.size());
  if (!WriteImage(image)) return false;
  cached_ = text;
  return true;
}

std::optional<std::string> PreallocatedTextFile::Decode(const char* buf, size_t len) {
  if (len < 5 || buf[0] == 0) return std::nullopt;
  uint32_t l = 0;
  for (int i = 3; i >= 0; --i) l = (l << 8) | static_cast<unsigned char>(buf[1 + i]);
  if (l > kMaxText || 5 + static_cast<size_t>(l) > len) return std::nullopt;
  return std::string(buf + 5, l);
}
