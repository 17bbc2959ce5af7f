#include "s3/s3_host_client.h"

#include <curl/curl.h>

#include "s3/sigv4_signer.h"

namespace s3 {

namespace {

const char kMetaPrefix[] = "x-amz-meta-";

S3Error TransportError(const HttpResponse& r) {
  S3Error e;
  if (r.curl_code == CURLE_PARTIAL_FILE) {
    e.kind = kUnknown;
    e.name = "IncompleteBody";
    e.message = "the answer's body ended before its length";
    e.retryable = false;
    return e;
  }
  e.kind = kNetworkConnection;
  e.name = "NetworkConnection";
  e.message = r.curl_text.empty() ? curl_easy_strerror(static_cast<CURLcode>(r.curl_code)) : r.curl_text;
  e.retryable = true;
  return e;
}

S3Error AnswerError(const HttpResponse& r, bool head) {
  std::string code;
  std::string message;
  if (!head && S3Xml::ParseError(r.body, &code, &message) && !code.empty()) {
    S3Error e;
    e.kind = ErrorKindFromCode(code);
    e.name = code;
    e.message = message.empty() ? code : message;
    e.http_status = r.status;
    e.retryable = RetryableAnswer(r.status, code);
    return e;
  }
  return ErrorFromStatusOnly(r.status);
}

}  // namespace

std::string S3Outcome::ETag() const {
  auto it = headers.find("etag");
  return it == headers.end() ? "" : it->second;
}

std::map<std::string, std::string> S3Outcome::UserMetadata() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : headers)
    if (k.rfind(kMetaPrefix, 0) == 0) out[k.substr(sizeof(kMetaPrefix) - 1)] = v;
  return out;
}

S3HostClient::S3HostClient(S3EndpointSettings s)
    : s_(std::move(s)),
      handles_(
          std::make_unique<CurlHandlePool>(s_.max_connections, s_.connect_timeout_ms, s_.request_timeout_ms)) {}

std::string S3HostClient::Authority(const std::string& bucket) const {
  return s_.virtual_hosted && !bucket.empty() ? bucket + "." + s_.host : s_.host;
}

std::string S3HostClient::Path(const std::string& bucket, const std::string& key) const {
  std::string p = "/";
  if (!s_.virtual_hosted && !bucket.empty()) {
    p += bucket;
    if (!key.empty()) p += "/";
  }
  return p + key;
}

std::string S3HostClient::Url(const std::string& bucket, const std::string& key,
                              const std::vector<std::pair<std::string, std::string>>& query) const {
  std::string url =
      (s_.https ? "https://" : "http://") + Authority(bucket) + SigV4Signer::UriEncode(Path(bucket, key), true);
  std::string q = SigV4Signer::CanonicalQuery(query);
  if (!q.empty()) url += "?" + q;
  return url;
}

S3Outcome S3HostClient::Send(const std::string& method, const std::string& bucket, const std::string& key,
                             const std::vector<std::pair<std::string, std::string>>& query,
                             std::map<std::string, std::string> headers, const HttpBody* body, HttpSink* sink) {
  SigningRequest sr;
  sr.method = method;
  sr.host = Authority(bucket);
  sr.path = Path(bucket, key);
  sr.query = query;
  sr.headers = headers;
  SignedHeaders sig = SigV4Signer::Sign(sr, s_.access, s_.secret, s_.region, SigV4Signer::AmzDateNow());

  HttpRequest req;
  req.method = method;
  req.url = Url(bucket, key, query);
  // curl drops a "Name:" line without a value; "Name;" sends it empty, as
  // the signature counts it.
  for (const auto& [k, v] : headers) req.headers.push_back(v.empty() ? k + ";" : k + ": " + v);
  req.headers.push_back("x-amz-date: " + sig.amz_date);
  req.headers.push_back("x-amz-content-sha256: " + sig.content_sha256);
  req.headers.push_back("Authorization: " + sig.authorization);
  if (body != nullptr) {
    req.body = *body;
    req.has_body = true;
  }
  req.sink = sink;
  HttpResponse r = handles_->Perform(req);

  S3Outcome o;
  o.status = r.status;
  o.headers = std::move(r.headers);
  o.body_bytes = r.body_bytes;
  o.upload_short = r.upload_short;
  if (auto* b = dynamic_cast<BufferSink*>(sink)) o.sink_overflow = b->overflow();
  if (auto* f = dynamic_cast<FdSink*>(sink)) {
    o.sink_overflow = f->overflow();
    o.local_errno = f->io_errno();
  }
  if (r.curl_code == CURLE_OK && r.status >= 200 && r.status < 300) {
    o.ok = true;
    o.body = std::move(r.body);
    return o;
  }
  if (o.sink_overflow || o.local_errno != 0 || o.upload_short) {
    o.error.kind = kUnknown;
    o.error.name = o.sink_overflow ? "BodyTooLong" : (o.upload_short ? "LocalFileShort" : "LocalWriteFailed");
    o.error.message = o.sink_overflow ? "the answer is longer than its target"
                                      : (o.upload_short ? "the local file holds fewer bytes than announced"
                                                        : "writing the local target failed");
    o.error.http_status = r.status;
    return o;
  }
  if (r.curl_code != CURLE_OK &&
      (r.status == 0 || r.curl_code == CURLE_PARTIAL_FILE || (r.status >= 200 && r.status < 300))) {
    o.error = TransportError(r);
    o.error.http_status = r.status;
    return o;
  }
  o.error = AnswerError(r, method == "HEAD");
  return o;
}

S3Outcome S3HostClient::GetObject(const std::string& bucket, const std::string& key, const std::string& range,
                                  HttpSink* sink) {
  std::map<std::string, std::string> h;
  if (!range.empty()) h["Range"] = range;
  return Send("GET", bucket, key, {}, h, nullptr, sink);
}

S3Outcome S3HostClient::HeadObject(const std::string& bucket, const std::string& key) {
  return Send("HEAD", bucket, key, {}, {}, nullptr, nullptr);
}

S3Outcome S3HostClient::PutObject(const std::string& bucket, const std::string& key, const HttpBody& body,
                                  const std::map<std::string, std::string>& metadata,
                                  const std::string& content_type) {
  std::map<std::string, std::string> h;
  for (const auto& [k, v] : metadata) h[kMetaPrefix + k] = v;
  if (!content_type.empty()) h["Content-Type"] = content_type;
  return Send("PUT", bucket, key, {}, h, &body, nullptr);
}

S3Outcome S3HostClient::DeleteObject(const std::string& bucket, const std::string& key) {
  return Send("DELETE", bucket, key, {}, {}, nullptr, nullptr);
}

S3Outcome S3HostClient::ListObjects(const std::string& bucket, const std::string& prefix,
                                    const std::string& marker, int32_t max_keys, XmlListing* out) {
  std::vector<std::pair<std::string, std::string>> q = {{"max-keys", std::to_string(max_keys)},
                                                        {"prefix", prefix}};
  if (!marker.empty()) q.emplace_back("marker", marker);
  S3Outcome o = Send("GET", bucket, "", q, {}, nullptr, nullptr);
  if (o.ok && !S3Xml::ParseListing(o.body, out)) {
    o.ok = false;
    o.error = S3Error{kUnknown, "MalformedAnswer", "the listing answer is no listing XML", o.status, false};
  }
  return o;
}

S3Outcome S3HostClient::HeadBucket(const std::string& bucket) {
  return Send("HEAD", bucket, "", {}, {}, nullptr, nullptr);
}

S3Outcome S3HostClient::CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                              const std::string& content_type,
                                              const std::map<std::string, std::string>& metadata,
                                              std::string* upload_id) {
  std::map<std::string, std::string> h;
  for (const auto& [k, v] : metadata) h[kMetaPrefix + k] = v;
  if (!content_type.empty()) h["Content-Type"] = content_type;
  HttpBody empty;
  S3Outcome o = Send("POST", bucket, key, {{"uploads", ""}}, h, &empty, nullptr);
  if (o.ok && !S3Xml::ParseUploadId(o.body, upload_id)) {
    o.ok = false;
    o.error = S3Error{kUnknown, "MalformedAnswer", "the answer carries no upload id", o.status, false};
  }
  return o;
}

S3Outcome S3HostClient::UploadPart(const std::string& bucket, const std::string& key, int32_t part_number,
                                   const std::string& upload_id, const HttpBody& body,
                                   const std::string& content_md5) {
  std::map<std::string, std::string> h;
  if (!content_md5.empty()) h["Content-MD5"] = content_md5;
  return Send("PUT", bucket, key, {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}}, h,
              &body, nullptr);
}

S3Outcome S3HostClient::CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                                const std::string& upload_id, const std::vector<S3PartRef>& parts,
                                                std::string* etag) {
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& p : parts) {
    std::string e = p.etag;
    // The ETag travels as text inside the document: escape what XML needs.
    std::string esc;
    for (char c : e) {
      if (c == '&')
        esc += "&amp;";
      else if (c == '<')
        esc += "&lt;";
      else if (c == '>')
        esc += "&gt;";
      else if (c == '"')
        esc += "&quot;";
      else
        esc.push_back(c);
    }
    xml += "<Part><PartNumber>" + std::to_string(p.part_number) + "</PartNumber><ETag>" + esc + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  HttpBody body;
  body.data = xml.data();
  body.len = xml.size();
  S3Outcome o =
      Send("POST", bucket, key, {{"uploadId", upload_id}}, {{"Content-Type", "application/xml"}}, &body, nullptr);
  if (!o.ok) return o;
  bool is_error = false;
  std::string code;
  std::string message;
  if (!S3Xml::ParseCompletion(o.body, etag, &is_error, &code, &message)) {
    o.ok = false;
    o.error = S3Error{kUnknown, "MalformedAnswer", "the completion answer is no XML", o.status, false};
  } else if (is_error) {
    // A completion can fail after its 200 status line.
    o.ok = false;
    o.error = S3Error{ErrorKindFromCode(code), code, message.empty() ? code : message, o.status,
                      RetryableAnswer(0, code)};
  }
  return o;
}

S3Outcome S3HostClient::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                             const std::string& upload_id) {
  return Send("DELETE", bucket, key, {{"uploadId", upload_id}}, {}, nullptr, nullptr);
}

}  // namespace s3
