#ifndef PLATFORM_RPC_SERVER_H_
#define PLATFORM_RPC_SERVER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "absl/status/status.h"
#include "platform/unix_listener.h"

namespace platform {

// A gRPC server, plaintext HTTP/2, with default settings but for no BDP
// probing, that serves the connections of a UnixListener. gRPC never listens
// itself: its own Unix listener silently replaces a file left at the path.
class RpcServer {
 public:
  RpcServer() = default;
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Stops the server (see Stop).
  ~RpcServer();

  // Adds `service`, whose full name is `name` (e.g. "v1beta1.DevicePlugin");
  // it must outlive the server. Only before the first Serve; later calls are
  // ignored.
  void RegisterService(std::string name, grpc::Service* service);

  // The names of the registered services, in the order they were added.
  std::vector<std::string> ServiceNames() const;

  // Accepts connections from `listener` and serves them until the server is
  // stopped or the listener fails. Several threads may serve at once, on one
  // listener or on several. Returns no error after Stop, and the listener's
  // error when it fails; a shortage of descriptors or memory is waited out
  // instead. A Serve after Stop closes `listener` and returns at once.
  absl::Status Serve(UnixListener* listener);

  // Stops at once: closes every listener that a Serve is serving (their
  // socket files go with them), cancels every call, streaming ones included, closes every
  // connection, and returns once every call has ended. Safe from any thread
  // but a call handler's, at any time, and more than once.
  void Stop();

  // True once Stop has begun.
  bool stopped() const;

 private:
  // Builds the gRPC server on first use. Needs mu_ held.
  absl::Status StartLocked();

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<grpc::Service*> services_;
  std::vector<std::string> service_names_;
  // One entry for each Serve under way.
  std::vector<UnixListener*> listeners_;
  std::unique_ptr<grpc::Server> server_;
  bool stopped_ = false;
  std::once_flag shutdown_once_;
};

}  // namespace platform

#endif  // PLATFORM_RPC_SERVER_H_
