// Signature Version 4 for S3 requests: the canonical request, the string to
// sign and the Authorization header, computed with OpenSSL. Payloads are
// never signed (x-amz-content-sha256: UNSIGNED-PAYLOAD). Stateless; any
// thread may call. Also the small digests the S3 layer needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace s3 {

struct SigningRequest {
  std::string method;
  std::string host;  // the Host header as sent (with ":port" when not default)
  std::string path;  // raw, unencoded: "/bucket/key" or "/key"
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values
  // Headers besides host, x-amz-date and x-amz-content-sha256, every one signed.
  std::map<std::string, std::string> headers;
  std::string payload_hash = "UNSIGNED-PAYLOAD";
};

struct SignedHeaders {
  std::string authorization;
  std::string amz_date;
  std::string content_sha256;
  std::string canonical_request;  // for tests; holds no secret
};

class SigV4Signer {
 public:
  // RFC 3986 percent-encoding (unreserved kept, upper-case hex); "/" kept
  // when `keep_slash`.
  static std::string UriEncode(const std::string& s, bool keep_slash);
  // Encoded names and values, sorted by name then value, "&"-joined.
  static std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);
  // `amz_date` as "YYYYMMDDTHHMMSSZ"; an empty region signs for us-east-1.
  static SignedHeaders Sign(const SigningRequest& req, const std::string& access, const std::string& secret,
                            const std::string& region, const std::string& amz_date);
  // The current time in the form Sign takes.
  static std::string AmzDateNow();

  static std::string Sha256Hex(const std::string& data);
  static std::string HmacSha256(const std::string& key, const std::string& data);
  static std::string Md5Base64(const char* data, size_t n);
  static std::string Hex(const std::string& bytes);
};

}  // namespace s3
