#include "etcd/socket_mutator.h"

#include <sys/socket.h>

#include <grpc/support/sync.h>

// gRPC installs the C socket-mutator interface only inside its core tree;
// these are its declarations as libgrpc exports them (C++ linkage).
enum grpc_fd_usage {
  GRPC_FD_CLIENT_CONNECTION_USAGE,
  GRPC_FD_SERVER_LISTENER_USAGE,
  GRPC_FD_SERVER_CONNECTION_USAGE,
};
struct grpc_mutate_socket_info {
  int fd;
  grpc_fd_usage usage;
};
struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};
struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};
void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);

namespace etcd {
namespace {

// The gRPC record first, so that a record pointer is a mutator pointer.
struct DeviceMutator {
  grpc_socket_mutator base;
  std::string* device;
};

bool MutateFd2Hook(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator) {
  return MyMutateFd2(info->fd, mutator);
}

const grpc_socket_mutator_vtable kVtable = {
    nullptr,  // the fd-only form is not used once mutate_fd_2 is set
    MyMutateCompare,
    MyMutateDestroy,
    MutateFd2Hook,
};

}  // namespace

grpc_socket_mutator* NewDeviceMutator(const std::string& device) {
  auto* m = new DeviceMutator;
  m->device = new std::string(device);
  grpc_socket_mutator_init(&m->base, &kVtable);
  return &m->base;
}

bool MyMutateFd2(int fd, grpc_socket_mutator* mutator) {
  const std::string& dev = *reinterpret_cast<DeviceMutator*>(mutator)->device;
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.data(), static_cast<socklen_t>(dev.size())) == 0;
}

int MyMutateCompare(grpc_socket_mutator*, grpc_socket_mutator*) { return 0; }

void MyMutateDestroy(grpc_socket_mutator* mutator) {
  if (mutator == nullptr) return;
  auto* m = reinterpret_cast<DeviceMutator*>(mutator);
  delete m->device;
  delete m;
}

std::string MutatorDevice(grpc_socket_mutator* mutator) {
  return *reinterpret_cast<DeviceMutator*>(mutator)->device;
}

}  // namespace etcd
