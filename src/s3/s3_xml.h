// The XML answers of the S3 requests this layer sends, parsed with expat:
// the error body (Code, Message), the listing (ListObjects version 1), the
// upload id of a new multipart upload and the ETag of a completion. Parsers
// answer false for a body that is no well-formed XML; stateless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace s3 {

struct XmlListedObject {
  std::string key;
  int64_t size = 0;
  std::string last_modified;
  std::string etag;
};

struct XmlListing {
  std::vector<XmlListedObject> objects;
  std::string next_marker;
  bool truncated = false;
};

class S3Xml {
 public:
  // The root element is Error; code and message from its children.
  static bool ParseError(const std::string& body, std::string* code, std::string* message);
  static bool ParseListing(const std::string& body, XmlListing* out);
  static bool ParseUploadId(const std::string& body, std::string* upload_id);
  // A completion answers 200 with either CompleteMultipartUploadResult or
  // Error; `is_error` tells which.
  static bool ParseCompletion(const std::string& body, std::string* etag, bool* is_error, std::string* code,
                              std::string* message);
  // "2013-05-24T00:00:00.000Z" or an RFC 1123 date to ms since the epoch; 0
  // when unreadable.
  static int64_t TimeToMs(const std::string& text);
};

}  // namespace s3
