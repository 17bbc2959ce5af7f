// One flag value kept in a small file whose space is reserved at open, so it
// stays writable on a full file system. Layout (N + 1 bytes): byte 0 is 1
// once written; the one-byte form keeps the value in byte 1, the text form a
// 32-bit little-endian length, the text, a NUL and zeros. No lock of its
// own: owners serialise access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class PreallocatedFileBase {
 public:
  // Opens or creates the file (0600) and reserves N + 1 bytes; throws
  // std::system_error naming the path.
  PreallocatedFileBase(const std::string& path, size_t total);
  ~PreallocatedFileBase();
  PreallocatedFileBase(const PreallocatedFileBase&) = delete;
  PreallocatedFileBase& operator=(const PreallocatedFileBase&) = delete;

  int fd() const { return fd_; }
  // Reads up to `len` bytes from offset 0; the count read, or -1.
  ssize_t ReadRaw(char* buf, size_t len);

 protected:
  // The whole image at offset 0, then fsync; true only when both completed.
  bool WriteImage(const std::string& image);

  int fd_ = -1;
};

class PreallocatedByteFile : public PreallocatedFileBase {
 public:
  explicit PreallocatedByteFile(const std::string& path) : PreallocatedFileBase(path, 2) {}
  // False (logged) unless both bytes were written and synced; the cached
  // value then keeps its old content.
  [[nodiscard]] bool write(uint8_t value);
  std::optional<uint8_t> read();
  uint8_t cached() const { return cached_; }

 private:
  uint8_t cached_ = 0;
};

class PreallocatedTextFile : public PreallocatedFileBase {
 public:
  static constexpr size_t kArea = 4096;
  static constexpr size_t kMaxText = kArea - 5;

  explicit PreallocatedTextFile(const std::string& path) : PreallocatedFileBase(path, kArea + 1) {}
  // Throws std::runtime_error "value too large for buffer" above kMaxText
  // bytes, before writing anything.
  [[nodiscard]] bool write(const std::string& text);
  // Decodes a file image: the text, or nothing for a never-written file, a
  // short image or a length beyond the area.
  static std::optional<std::string> Decode(const char* buf, size_t len);
  const std::string& cached() const { return cached_; }
  void set_cached(std::string text) { cached_ = std::move(text); }

 private:
  std::string cached_;
};
