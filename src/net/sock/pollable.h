// Roots of everything that has a file descriptor: Pollable, the plain
// FileDescriptor wrapper (with an optional mutex for shared writers) and the
// Channel layer. A FileDescriptor never closes its descriptor; its owner does.
#pragma once

#include <mutex>

class Pollable {
 public:
  virtual ~Pollable() = default;
  virtual int GetFD() const = 0;
};

class FileDescriptor : public Pollable {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  int GetFD() const override { return fd_; }
  // Writers that share the descriptor (a listener's pipe write end) hold it
  // around each write.
  std::mutex& mutex() { return mutex_; }

 private:
  int fd_;
  std::mutex mutex_;
};

class Channel : public Pollable {};
