// The socket mutator that binds every connection of a gRPC channel to one
// network device (SO_BINDTODEVICE). gRPC owns a mutator once it is set on
// the channel arguments and destroys it with the last channel that holds it.
#pragma once

#include <string>

#include <grpc/grpc.h>

namespace etcd {

// A new mutator holding `device`, with a reference for the caller to pass to
// grpc::ChannelArguments::SetSocketMutator.
grpc_socket_mutator* NewDeviceMutator(const std::string& device);

// The hooks, exposed for the tests: bind, compare (always equal), destroy
// (a null mutator is ignored).
bool MyMutateFd2(int fd, grpc_socket_mutator* mutator);
int MyMutateCompare(grpc_socket_mutator* a, grpc_socket_mutator* b);
void MyMutateDestroy(grpc_socket_mutator* mutator);
// The device a mutator of NewDeviceMutator holds.
std::string MutatorDevice(grpc_socket_mutator* mutator);

}  // namespace etcd
