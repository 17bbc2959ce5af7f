#include "s3/http_transport.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace s3 {

namespace {

constexpr size_t kMaxErrorBody = 64 * 1024;

std::mutex g_pin_lock;
std::vector<std::string> g_pins;

struct Transfer {
  const HttpRequest* req;
  HttpResponse* resp;
  uint64_t sent = 0;
  bool sink_refused = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue, say) starts a new header set.
    t->resp->headers.clear();
    size_t sp = line.find(' ');
    t->resp->status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return len;
  std::string name = line.substr(0, colon);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t v = line.find_first_not_of(" \t", colon + 1);
  t->resp->headers[name] = v == std::string::npos ? "" : line.substr(v);
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  const bool good = t->resp->status >= 200 && t->resp->status < 300;
  if (good && t->req->sink != nullptr) {
    if (!t->req->sink->Write(data, len)) {
      t->sink_refused = true;
      return 0;
    }
  } else if (good) {
    t->resp->body.append(data, len);
  } else if (t->resp->body.size() < kMaxErrorBody) {
    t->resp->body.append(data, std::min(len, kMaxErrorBody - t->resp->body.size()));
  }
  t->resp->body_bytes += len;
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const HttpBody& b = t->req->body;
  const uint64_t left = b.len - t->sent;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * n));
  if (want == 0) return 0;
  if (b.data != nullptr) {
    std::memcpy(buf, b.data + t->sent, want);
    t->sent += want;
    return want;
  }
  ssize_t got = pread(b.fd, buf, want, static_cast<off_t>(b.file_off + t->sent));
  if (got <= 0) {
    // Fewer bytes than announced: the request must not go out as complete.
    t->resp->upload_short = true;
    return CURL_READFUNC_ABORT;
  }
  t->sent += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

}  // namespace

bool BufferSink::Write(const char* data, size_t n) {
  if (n > cap_ - written_) {
    overflow_ = true;
    return false;
  }
  std::memcpy(buf_ + written_, data, n);
  written_ += n;
  return true;
}

bool FdSink::Write(const char* data, size_t n) {
  if (limit_ != 0 && n > limit_ - written_) {
    overflow_ = true;
    return false;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(fd_, data + done, n - done, static_cast<off_t>(off_ + written_ + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      errno_ = w < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  written_ += n;
  return true;
}

CurlHandlePool::CurlHandlePool(uint32_t max_handles, uint32_t connect_timeout_ms, uint32_t request_timeout_ms)
    : max_handles_(std::max<uint32_t>(1, max_handles)),
      connect_timeout_ms_(connect_timeout_ms),
      request_timeout_ms_(request_timeout_ms) {}

CurlHandlePool::~CurlHandlePool() {
  for (void* h : free_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void CurlHandlePool::SetResolvePins(const std::vector<std::string>& pins) {
  std::lock_guard g(g_pin_lock);
  g_pins = pins;
}

void CurlHandlePool::GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
void CurlHandlePool::GlobalCleanup() { curl_global_cleanup(); }

void* CurlHandlePool::Take() {
  std::unique_lock g(lock_);
  cond_.wait(g, [this] { return !free_.empty() || made_ < max_handles_; });
  if (!free_.empty()) {
    void* h = free_.back();
    free_.pop_back();
    return h;
  }
  ++made_;
  g.unlock();
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    g.lock();
    --made_;
    cond_.notify_one();
  }
  return h;
}

void CurlHandlePool::Give(void* h) {
  std::lock_guard g(lock_);
  free_.push_back(h);
  cond_.notify_one();
}

HttpResponse CurlHandlePool::Perform(const HttpRequest& req) {
  HttpResponse resp;
  CURL* h = static_cast<CURL*>(Take());
  if (h == nullptr) {
    resp.curl_code = CURLE_FAILED_INIT;
    resp.curl_text = "no curl handle";
    return resp;
  }
  // A reset keeps the handle's connection cache: the point of reusing it.
  curl_easy_reset(h);
  Transfer t{&req, &resp};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_ms_));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout_ms_));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_slist* headers = nullptr;
  for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());
  // No 100-continue round trip: the signature covers what is sent at once.
  headers = curl_slist_append(headers, "Expect:");
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.has_body ? req.body.len : 0));
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.has_body ? req.body.len : 0));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.method == "PUT" || req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_slist* pins = nullptr;
  {
    std::lock_guard g(g_pin_lock);
    for (const auto& p : g_pins) pins = curl_slist_append(pins, p.c_str());
  }
  if (pins != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, pins);

  CURLcode rc = curl_easy_perform(h);
  resp.curl_code = rc;
  if (rc != CURLE_OK) resp.curl_text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(pins);
  Give(h);
  return resp;
}

}  // namespace s3
