// HTTP for the S3 layer over libcurl: one pool of reusable easy handles per
// endpoint (at most `max_handles` in use at once; a caller beyond that waits
// for one to come back), the request time-out of the pool, a 5000 ms
// connect time-out, and the bodies read from memory or a file and written to
// a bounded buffer, a file or a string. curl's verbose output is never on.
// Perform may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace s3 {

// Where a 2xx body goes. Write answers false to stop the transfer.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  virtual bool Write(const char* data, size_t n) = 0;
};

// The caller's buffer: never written past `cap`; more bytes fail the sink.
class BufferSink : public HttpSink {
 public:
  BufferSink(char* buf, size_t cap) : buf_(buf), cap_(cap) {}
  bool Write(const char* data, size_t n) override;
  size_t written() const { return written_; }
  bool overflow() const { return overflow_; }

 private:
  char* buf_;
  size_t cap_;
  size_t written_ = 0;
  bool overflow_ = false;
};

// A file at an offset, bounded by `limit` bytes when it is not 0.
class FdSink : public HttpSink {
 public:
  FdSink(int fd, uint64_t off, uint64_t limit) : fd_(fd), off_(off), limit_(limit) {}
  bool Write(const char* data, size_t n) override;
  uint64_t written() const { return written_; }
  bool overflow() const { return overflow_; }
  int io_errno() const { return errno_; }

 private:
  int fd_;
  uint64_t off_;
  uint64_t limit_;
  uint64_t written_ = 0;
  bool overflow_ = false;
  int errno_ = 0;
};

struct HttpBody {
  const char* data = nullptr;  // memory, or
  int fd = -1;  // a file read from file_off
  uint64_t file_off = 0;
  uint64_t len = 0;
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  HttpBody body;
  bool has_body = false;
  HttpSink* sink = nullptr;  // 2xx body; a string in the response when null
};

struct HttpResponse {
  int curl_code = 0;
  std::string curl_text;  // curl's error text, never a header or body
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;  // 2xx body without a sink, or the error body (bounded)
  uint64_t body_bytes = 0;
  bool upload_short = false;  // the body source held fewer bytes than announced
};

class CurlHandlePool {
 public:
  CurlHandlePool(uint32_t max_handles, uint32_t connect_timeout_ms, uint32_t request_timeout_ms);
  ~CurlHandlePool();
  CurlHandlePool(const CurlHandlePool&) = delete;
  CurlHandlePool& operator=(const CurlHandlePool&) = delete;

  HttpResponse Perform(const HttpRequest& req);

  // Test seam: "name:port:address" entries every handle resolves by
  // (CURLOPT_RESOLVE), e.g. a virtual-hosted bucket name pinned to 127.0.0.1.
  static void SetResolvePins(const std::vector<std::string>& pins);

  // curl_global_init / curl_global_cleanup.
  static void GlobalInit();
  static void GlobalCleanup();

 private:
  void* Take();
  void Give(void* h);

  const uint32_t max_handles_;
  const uint32_t connect_timeout_ms_;
  const uint32_t request_timeout_ms_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<void*> free_;
  uint32_t made_ = 0;
};

}  // namespace s3
