// gRPC's own log records, sent to a file of their own rather than to stderr.
// SetGrpcLog once per process, before the first channel; the sink may then be
// called from any gRPC thread.
#pragma once

#include <string>

#include <grpc/support/log.h>

namespace etcd {

// "/var/log/grpc_default.log", below ZARN_HOST_ROOT when that is set.
std::string GrpcLogPath();
// Debug verbosity, CustomLogFunction as the sink.
void SetGrpcLog();
// "file:line severity: tid: message" a line; the file opened on the first
// record, for appending.
void CustomLogFunction(gpr_log_func_args* args);

}  // namespace etcd
