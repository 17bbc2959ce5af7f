// One S3 endpoint of a bucket configuration: builds the URL (path-style
// host/bucket/key or virtual-hosted bucket.host/key), signs each request
// and sends it over its own curl handle pool. Plays the part of the SDK's S3
// client for the layer above: one object per host, shared by every request
// and transfer of that host; every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "s3/http_transport.h"
#include "s3/s3_error.h"
#include "s3/s3_xml.h"

namespace s3 {

struct S3EndpointSettings {
  std::string host;  // as written in the host list: "name", "name:port"
  bool https = true;
  bool virtual_hosted = false;
  std::string region;
  std::string access;
  std::string secret;
  uint32_t max_connections = 1;
  uint32_t request_timeout_ms = 300000;
  uint32_t connect_timeout_ms = 5000;
};

struct [[nodiscard]] S3Outcome {
  bool ok = false;
  S3Error error;
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;  // XML answers
  uint64_t body_bytes = 0;
  bool sink_overflow = false;  // the answer was longer than the target
  int local_errno = 0;  // writing the target failed
  bool upload_short = false;  // the local source held fewer bytes than sent

  std::string ETag() const;  // quotes kept
  std::map<std::string, std::string> UserMetadata() const;  // x-amz-meta-* without the prefix
};

struct S3PartRef {
  int32_t part_number = 0;
  std::string etag;
};

class S3HostClient {
 public:
  explicit S3HostClient(S3EndpointSettings s);

  const std::string& host() const { return s_.host; }
  // The scheme, authority and path of an object, for logs and tests.
  std::string Url(const std::string& bucket, const std::string& key,
                  const std::vector<std::pair<std::string, std::string>>& query) const;

  // `range` empty for none; `sink` receives a 2xx body.
  S3Outcome GetObject(const std::string& bucket, const std::string& key, const std::string& range,
                      HttpSink* sink);
  S3Outcome HeadObject(const std::string& bucket, const std::string& key);
  S3Outcome PutObject(const std::string& bucket, const std::string& key, const HttpBody& body,
                      const std::map<std::string, std::string>& metadata, const std::string& content_type);
  S3Outcome DeleteObject(const std::string& bucket, const std::string& key);
  // ListObjects version 1; `marker` empty sends none.
  S3Outcome ListObjects(const std::string& bucket, const std::string& prefix, const std::string& marker,
                        int32_t max_keys, XmlListing* out);
  S3Outcome HeadBucket(const std::string& bucket);
  S3Outcome CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                  const std::string& content_type,
                                  const std::map<std::string, std::string>& metadata, std::string* upload_id);
  // Sends Content-MD5 of the part.
  S3Outcome UploadPart(const std::string& bucket, const std::string& key, int32_t part_number,
                       const std::string& upload_id, const HttpBody& body, const std::string& content_md5);
  S3Outcome CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                    const std::string& upload_id, const std::vector<S3PartRef>& parts,
                                    std::string* etag);
  S3Outcome AbortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& upload_id);

 private:
  S3Outcome Send(const std::string& method, const std::string& bucket, const std::string& key,
                 const std::vector<std::pair<std::string, std::string>>& query,
                 std::map<std::string, std::string> headers, const HttpBody* body, HttpSink* sink);
  std::string Authority(const std::string& bucket) const;
  std::string Path(const std::string& bucket, const std::string& key) const;

  const S3EndpointSettings s_;
  std::unique_ptr<CurlHandlePool> handles_;
};

}  // namespace s3
