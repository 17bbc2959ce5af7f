// The outcome of one request to an S3 store: the error kind (one numbering
// for the whole tiering layer, so a kind in a log line or a status reads the
// same everywhere: 99 no connection was made, 100 the catch-all, 129-136 the
// S3 ones), the error's name (the answer's Code, or
// "IncompleteBody" for a body shorter than its length), its message and
// whether the store or the transport marks it retryable. Value type.
#pragma once

#include <cstdint>
#include <string>

namespace s3 {

enum S3ErrorKind : int {
  kIncompleteSignature = 0,
  kInternalFailure = 1,
  kInvalidAction = 2,
  kInvalidClientTokenId = 3,
  kInvalidParameterCombination = 4,
  kInvalidQueryParameter = 5,
  kInvalidParameterValue = 6,
  kMissingAction = 7,
  kMissingAuthenticationToken = 8,
  kMissingParameter = 9,
  kOptInRequired = 10,
  kRequestExpired = 11,
  kServiceUnavailable = 12,
  kThrottling = 13,
  kValidationError = 14,
  kAccessDenied = 15,
  kResourceNotFound = 16,
  kUnrecognizedClient = 17,
  kMalformedQueryString = 18,
  kSlowDown = 19,
  kRequestTimeTooSkewed = 20,
  kInvalidSignature = 21,
  kSignatureDoesNotMatch = 22,
  kInvalidAccessKeyId = 23,
  kRequestTimeout = 24,
  kNetworkConnection = 99,
  kUnknown = 100,
  kBucketAlreadyExists = 129,
  kBucketAlreadyOwnedByYou = 130,
  kInvalidObjectState = 131,
  kNoSuchBucket = 132,
  kNoSuchKey = 133,
  kNoSuchUpload = 134,
  kObjectAlreadyInActiveTier = 135,
  kObjectNotInActiveTier = 136,
};

struct S3Error {
  int kind = kUnknown;
  std::string name;  // the answer's Code, "IncompleteBody", or the transport's text
  std::string message;  // safe to log: never the answer's body
  int http_status = 0;  // 0 when no answer came
  bool retryable = false;
};

// The kind of an answer's Code; kUnknown for codes outside the table.
int ErrorKindFromCode(const std::string& code);
// Retryable by the answer: HTTP 500, 502, 503, 504, 429 and the codes
// SlowDown, Throttling, RequestTimeout, RequestTimeTooSkewed, InternalError,
// ServiceUnavailable.
bool RetryableAnswer(int http_status, const std::string& code);
// An answer without a usable body (a HEAD, a body that is no XML): 404 →
// ResourceNotFound, 403 → AccessDenied, 503 → ServiceUnavailable, other 5xx
// → InternalFailure, anything else the catch-all.
S3Error ErrorFromStatusOnly(int http_status);

}  // namespace s3
