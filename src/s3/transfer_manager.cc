#include "s3/transfer_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "s3/s3_alloc.h"

namespace s3 {

namespace {

// Runs `work(i)` for each index in `todo` on `exec`, at most `width` at a
// time, and returns once every one ended.
void RunParallel(ThreadExecutor& exec, const std::vector<size_t>& todo, uint32_t width,
                 const std::function<void(size_t)>& work) {
  if (todo.empty()) return;
  struct Shared {
    std::mutex lock;
    std::condition_variable cond;
    size_t next = 0;
    uint32_t running = 0;
  };
  auto sh = std::make_shared<Shared>();
  const uint32_t runners = static_cast<uint32_t>(std::min<size_t>(std::max<uint32_t>(1, width), todo.size()));
  sh->running = runners;
  for (uint32_t r = 0; r < runners; ++r) {
    exec.Submit([sh, &todo, &work] {
      for (;;) {
        size_t i;
        {
          std::lock_guard g(sh->lock);
          if (sh->next >= todo.size()) break;
          i = todo[sh->next++];
        }
        work(i);
      }
      std::lock_guard g(sh->lock);
      if (--sh->running == 0) sh->cond.notify_all();
    });
  }
  std::unique_lock g(sh->lock);
  sh->cond.wait(g, [&] { return sh->running == 0; });
}

S3Error LocalError(const char* name, const char* message) { return S3Error{kUnknown, name, message, 0, false}; }

}  // namespace

S3Error TransferHandle::last_error() const {
  std::lock_guard g(lock_);
  return last_error_;
}

std::map<std::string, std::string> TransferHandle::metadata() const {
  std::lock_guard g(lock_);
  return metadata_;
}

void TransferHandle::WaitUntilFinished() const {
  std::unique_lock g(lock_);
  cond_.wait(g, [this] {
    TransferStatus s = status_.load();
    return s != TransferStatus::NOT_STARTED && s != TransferStatus::IN_PROGRESS;
  });
}

void TransferHandle::Finish(TransferStatus s) {
  std::lock_guard g(lock_);
  status_.store(s);
  cond_.notify_all();
}

TransferManager::TransferManager(std::shared_ptr<S3HostClient> client, std::shared_ptr<ThreadExecutor> executor,
                                 uint64_t buffer_size, uint64_t max_heap, ProgressCallback upload_progress)
    : client_(std::move(client)),
      executor_(std::move(executor)),
      buffer_size_(std::max<uint64_t>(1, buffer_size)),
      max_heap_(std::max<uint64_t>(buffer_size_, max_heap)),
      upload_progress_(std::move(upload_progress)) {}

uint32_t TransferManager::PartsInFlight() const {
  return static_cast<uint32_t>(std::min<uint64_t>(max_heap_ / buffer_size_, executor_->threads()));
}

std::shared_ptr<TransferHandle> TransferManager::DownloadFile(const std::string& bucket, const std::string& key,
                                                              uint64_t s3_off, uint64_t len, int fd,
                                                              uint64_t local_off, char* buffer) {
  auto h = std::make_shared<TransferHandle>();
  h->bucket_ = bucket;
  h->key_ = key;
  h->fd_ = fd;
  h->local_off_ = local_off;
  h->buffer_ = buffer;
  h->s3_off_ = s3_off;
  h->total_ = len;
  h->status_.store(TransferStatus::IN_PROGRESS);
  RetryDownload(h);
  return h;
}

void TransferManager::RetryDownload(const std::shared_ptr<TransferHandle>& h) {
  h->status_.store(TransferStatus::IN_PROGRESS);
  if (h->parts_.empty()) {
    // The size, version and metadata come first; the parts follow.
    S3Outcome head = client_->HeadObject(h->bucket_, h->key_);
    if (!head.ok) {
      {
        std::lock_guard g(h->lock_);
        h->last_error_ = head.error;
      }
      h->Finish(TransferStatus::FAILED);
      return;
    }
    uint64_t size = 0;
    if (auto it = head.headers.find("content-length"); it != head.headers.end())
      size = std::strtoull(it->second.c_str(), nullptr, 10);
    {
      std::lock_guard g(h->lock_);
      h->metadata_ = head.UserMetadata();
      h->metadata_["ETag"] = head.ETag();
    }
    if (h->s3_off_ >= size && !(size == 0 && h->s3_off_ == 0)) {
      {
        std::lock_guard g(h->lock_);
        h->last_error_ = S3Error{kUnknown, "InvalidRange", "The requested range is not satisfiable", 416, false};
      }
      h->Finish(TransferStatus::FAILED);
      return;
    }
    const uint64_t avail = size - h->s3_off_;
    if (h->total_ == 0) h->total_ = avail;
    const uint64_t want = std::min(h->total_, avail);
    for (uint64_t off = 0; off < want; off += buffer_size_) {
      TransferHandle::Part p;
      p.off = h->s3_off_ + off;
      p.len = std::min(buffer_size_, want - off);
      p.number = static_cast<int32_t>(h->parts_.size() + 1);
      h->parts_.push_back(p);
    }
  }
  RunDownloadParts(h);
}

void TransferManager::RunDownloadParts(const std::shared_ptr<TransferHandle>& h) {
  std::vector<size_t> todo;
  for (size_t i = 0; i < h->parts_.size(); ++i)
    if (!h->parts_[i].done) todo.push_back(i);
  std::atomic<bool> failed{false};
  RunParallel(*executor_, todo, PartsInFlight(), [&](size_t i) {
    TransferHandle::Part& p = h->parts_[i];
    if (h->cancel_.load() || failed.load()) return;
    const uint64_t rel = p.off - h->s3_off_;
    const std::string range = "bytes=" + std::to_string(p.off) + "-" + std::to_string(p.off + p.len - 1);
    S3Outcome o;
    if (h->buffer_ != nullptr) {
      BufferSink sink(h->buffer_ + rel, p.len);
      o = client_->GetObject(h->bucket_, h->key_, range, &sink);
    } else {
      FdSink sink(h->fd_, h->local_off_ + rel, p.len);
      o = client_->GetObject(h->bucket_, h->key_, range, &sink);
    }
    if (!o.ok) {
      failed.store(true);
      std::lock_guard g(h->lock_);
      h->last_error_ = o.error;
      return;
    }
    p.done = true;
    h->transferred_.fetch_add(o.body_bytes);
  });
  if (h->cancel_.load()) return h->Finish(TransferStatus::CANCELED);
  h->Finish(failed.load() ? TransferStatus::FAILED : TransferStatus::COMPLETED);
}

std::shared_ptr<TransferHandle> TransferManager::UploadFile(const std::string& local_file,
                                                            const std::string& bucket, const std::string& key,
                                                            const std::string& content_type,
                                                            const std::map<std::string, std::string>& metadata,
                                                            std::shared_ptr<const AsyncCallerContext> context) {
  auto h = std::make_shared<TransferHandle>();
  h->upload_ = true;
  h->bucket_ = bucket;
  h->key_ = key;
  h->content_type_ = content_type;
  h->user_metadata_ = metadata;
  h->context_ = std::move(context);
  h->status_.store(TransferStatus::IN_PROGRESS);
  RetryUpload(local_file, h);
  return h;
}

void TransferManager::RetryUpload(const std::string& local_file, const std::shared_ptr<TransferHandle>& h) {
  if (h->abort_.load()) return h->Finish(TransferStatus::ABORTED);
  h->status_.store(TransferStatus::IN_PROGRESS);
  int fd = open(local_file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    {
      std::lock_guard g(h->lock_);
      h->last_error_ = LocalError("LocalFileOpen", "the local file cannot be opened");
    }
    return h->Finish(TransferStatus::FAILED);
  }
  if (h->parts_.empty()) {
    h->total_ = static_cast<uint64_t>(st.st_size);
    h->single_put_ = h->total_ <= buffer_size_;
    for (uint64_t off = 0; off < h->total_ || (off == 0 && h->total_ == 0); off += buffer_size_) {
      TransferHandle::Part p;
      p.off = off;
      p.len = std::min(buffer_size_, h->total_ - off);
      p.number = static_cast<int32_t>(h->parts_.size() + 1);
      h->parts_.push_back(p);
      if (h->total_ == 0) break;
    }
  } else if (static_cast<uint64_t>(st.st_size) < h->total_) {
    close(fd);
    {
      std::lock_guard g(h->lock_);
      h->last_error_ = LocalError("LocalFileShort", "the local file shrank during the upload");
    }
    return h->Finish(TransferStatus::FAILED);
  }
  RunUploadParts(h, fd);
  close(fd);
}

void TransferManager::RunUploadParts(const std::shared_ptr<TransferHandle>& h, int fd) {
  auto fail = [&](const S3Error& e) {
    std::lock_guard g(h->lock_);
    h->last_error_ = e;
  };
  if (!h->single_put_ && h->upload_id_.empty()) {
    S3Outcome o =
        client_->CreateMultipartUpload(h->bucket_, h->key_, h->content_type_, h->user_metadata_, &h->upload_id_);
    if (!o.ok) {
      fail(o.error);
      return h->Finish(TransferStatus::FAILED);
    }
  }
  std::vector<size_t> todo;
  for (size_t i = 0; i < h->parts_.size(); ++i)
    if (!h->parts_[i].done) todo.push_back(i);
  std::atomic<bool> failed{false};
  RunParallel(*executor_, todo, PartsInFlight(), [&](size_t i) {
    TransferHandle::Part& p = h->parts_[i];
    if (h->abort_.load() || h->cancel_.load() || failed.load()) return;
    char* buf = S3Alloc::Malloc(S3Alloc::kAllocationTag, p.len);
    uint64_t got = 0;
    while (got < p.len) {
      ssize_t r = pread(fd, buf + got, p.len - got, static_cast<off_t>(p.off + got));
      if (r <= 0) break;
      got += static_cast<uint64_t>(r);
    }
    if (got != p.len) {
      S3Alloc::Free(buf);
      failed.store(true);
      fail(LocalError("LocalFileShort", "the local file holds fewer bytes than its size"));
      return;
    }
    HttpBody body;
    body.data = buf;
    body.len = p.len;
    S3Outcome o = h->single_put_
                      ? client_->PutObject(h->bucket_, h->key_, body, h->user_metadata_, h->content_type_)
                      : client_->UploadPart(h->bucket_, h->key_, p.number, h->upload_id_, body, "");
    S3Alloc::Free(buf);
    if (!o.ok) {
      failed.store(true);
      fail(o.error);
      return;
    }
    p.etag = o.ETag();
    p.done = true;
    h->transferred_.fetch_add(p.len);
    if (upload_progress_) upload_progress_(this, h);
  });
  if (h->abort_.load()) return h->Finish(TransferStatus::ABORTED);
  if (h->cancel_.load()) return h->Finish(TransferStatus::CANCELED);
  if (failed.load()) return h->Finish(TransferStatus::FAILED);
  std::string etag;
  if (h->single_put_) {
    etag = h->parts_.front().etag;
  } else {
    std::vector<S3PartRef> parts;
    for (const auto& p : h->parts_) parts.push_back({p.number, p.etag});
    S3Outcome o = client_->CompleteMultipartUpload(h->bucket_, h->key_, h->upload_id_, parts, &etag);
    if (!o.ok) {
      fail(o.error);
      return h->Finish(TransferStatus::FAILED);
    }
  }
  {
    std::lock_guard g(h->lock_);
    h->metadata_["ETag"] = etag;
  }
  h->Finish(TransferStatus::COMPLETED);
}

void TransferManager::AbortMultipartUpload(const std::shared_ptr<TransferHandle>& h) {
  if (h->abort_.exchange(true)) return;
  // Best effort.
  if (!h->upload_id_.empty()) (void)client_->AbortMultipartUpload(h->bucket_, h->key_, h->upload_id_);
}

}  // namespace s3
