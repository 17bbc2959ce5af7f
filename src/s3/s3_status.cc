#include "s3/s3_status.h"

namespace s3 {

ZarnErr S3Status::ToZarnErr() const {
  switch (value) {
    case Ok: return ZarnErr_OK;
    case LocalIoError: return ZarnErr_IoError;
    case LocalNoSpace: return ZarnErr_NoSpaceLeft;
    case S3Transient: return ZarnErr_RpcSendFailed;
    case S3Timeout: return ZarnErr_RpcTimedout;
    case TransferAborted: return ZarnErr_Interrupted;
    case EtagChanged: return ZarnErr_RemoteChanged;
    default: return ZarnErr_S3Error;
  }
}

const char* S3Status::Name() const {
  switch (value) {
    case Ok: return "Ok";
    case LocalError: return "LocalError";
    case LocalIoError: return "LocalIoError";
    case LocalNoSpace: return "LocalNoSpace";
    case S3OtherError: return "S3OtherError";
    case S3Failed: return "S3Failed";
    case S3Transient: return "S3Transient";
    case S3ServerError: return "S3ServerError";
    case S3Timeout: return "S3Timeout";
    case TransferAborted: return "TransferAborted";
    case S3NotFound: return "S3NotFound";
    case S3InvalidRange: return "S3InvalidRange";
    case EtagChanged: return "EtagChanged";
    default: return "Unknown";
  }
}

S3Status S3Status::FromAwsS3Error(const S3Error& e) {
  switch (e.kind) {
    case kIncompleteSignature:
    case kInvalidAction:
    case kInvalidClientTokenId:
    case kInvalidParameterCombination:
    case kInvalidQueryParameter:
    case kInvalidParameterValue:
    case kMissingAction:
    case kMissingAuthenticationToken:
    case kMissingParameter:
    case kOptInRequired:
    case kValidationError:
    case kAccessDenied:
    case kUnrecognizedClient:
    case kMalformedQueryString:
    case kInvalidSignature:
    case kSignatureDoesNotMatch:
    case kInvalidAccessKeyId: return S3Failed;
    case kInternalFailure:
    case kServiceUnavailable: return S3ServerError;
    case kRequestExpired:
    case kThrottling:
    case kSlowDown:
    case kRequestTimeTooSkewed:
    case kNetworkConnection: return S3Transient;
    case kResourceNotFound:
    case kNoSuchKey: return S3NotFound;
    case kRequestTimeout: return S3Timeout;
    default: return S3OtherError;
  }
}

}  // namespace s3
