#include "s3/s3_error.h"

#include <string_view>
#include <unordered_map>

namespace s3 {

int ErrorKindFromCode(const std::string& code) {
  static const std::unordered_map<std::string_view, int> kCodes = {
      {"IncompleteSignature", kIncompleteSignature},
      {"InternalFailure", kInternalFailure},
      {"InternalError", kInternalFailure},
      {"InvalidAction", kInvalidAction},
      {"InvalidClientTokenId", kInvalidClientTokenId},
      {"InvalidParameterCombination", kInvalidParameterCombination},
      {"InvalidQueryParameter", kInvalidQueryParameter},
      {"InvalidParameterValue", kInvalidParameterValue},
      {"MissingAction", kMissingAction},
      {"MissingAuthenticationToken", kMissingAuthenticationToken},
      {"MissingParameter", kMissingParameter},
      {"OptInRequired", kOptInRequired},
      {"RequestExpired", kRequestExpired},
      {"ServiceUnavailable", kServiceUnavailable},
      {"Throttling", kThrottling},
      {"ThrottlingException", kThrottling},
      {"ValidationError", kValidationError},
      {"AccessDenied", kAccessDenied},
      {"ResourceNotFound", kResourceNotFound},
      {"NotFound", kResourceNotFound},
      {"UnrecognizedClient", kUnrecognizedClient},
      {"MalformedQueryString", kMalformedQueryString},
      {"SlowDown", kSlowDown},
      {"RequestTimeTooSkewed", kRequestTimeTooSkewed},
      {"InvalidSignature", kInvalidSignature},
      {"SignatureDoesNotMatch", kSignatureDoesNotMatch},
      {"InvalidAccessKeyId", kInvalidAccessKeyId},
      {"RequestTimeout", kRequestTimeout},
      {"BucketAlreadyExists", kBucketAlreadyExists},
      {"BucketAlreadyOwnedByYou", kBucketAlreadyOwnedByYou},
      {"InvalidObjectState", kInvalidObjectState},
      {"NoSuchBucket", kNoSuchBucket},
      {"NoSuchKey", kNoSuchKey},
      {"NoSuchUpload", kNoSuchUpload},
      {"ObjectAlreadyInActiveTierError", kObjectAlreadyInActiveTier},
      {"ObjectNotInActiveTierError", kObjectNotInActiveTier},
  };
  auto it = kCodes.find(code);
  return it == kCodes.end() ? kUnknown : it->second;
}

bool RetryableAnswer(int http_status, const std::string& code) {
  switch (http_status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    default: break;
  }
  return code == "SlowDown" || code == "Throttling" || code == "RequestTimeout" ||
         code == "RequestTimeTooSkewed" || code == "InternalError" || code == "ServiceUnavailable";
}

S3Error ErrorFromStatusOnly(int http_status) {
  S3Error e;
  e.http_status = http_status;
  e.retryable = RetryableAnswer(http_status, "");
  if (http_status == 404) {
    e.kind = kResourceNotFound;
    e.name = "NotFound";
  } else if (http_status == 403) {
    e.kind = kAccessDenied;
    e.name = "AccessDenied";
  } else if (http_status == 503) {
    e.kind = kServiceUnavailable;
    e.name = "ServiceUnavailable";
  } else if (http_status >= 500) {
    e.kind = kInternalFailure;
    e.name = "InternalFailure";
  } else {
    e.kind = kUnknown;
    e.name = "Unknown";
  }
  e.message = "HTTP " + std::to_string(http_status);
  return e;
}

}  // namespace s3
