#include "platform/rpc_server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <grpcpp/server_posix.h>

#include "absl/cleanup/cleanup.h"

namespace platform {

RpcServer::~RpcServer() { Stop(); }

void RpcServer::RegisterService(std::string name, grpc::Service* service) {
  std::lock_guard lock(mu_);
  if (server_ != nullptr || stopped_) return;
  services_.push_back(service);
  service_names_.push_back(std::move(name));
}

std::vector<std::string> RpcServer::ServiceNames() const {
  std::lock_guard lock(mu_);
  return service_names_;
}

absl::Status RpcServer::StartLocked() {
  if (server_ != nullptr) return absl::OkStatus();
  grpc::ServerBuilder builder;
  // A Unix socket has no bandwidth-delay product to learn: the probe's pings
  // and their timer only cost wake-ups (and a thread: 28 instead of 29 idle).
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  for (grpc::Service* s : services_) builder.RegisterService(s);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr) return absl::InternalError("rpc server failed to start");
  return absl::OkStatus();
}

absl::Status RpcServer::Serve(UnixListener* listener) {
  {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      listener->Close();
      return absl::OkStatus();
    }
    if (absl::Status s = StartLocked(); !s.ok()) return s;
    listeners_.push_back(listener);
  }
  // The owner may destroy the listener once Serve returns, so Stop must no
  // longer reach it from then on.
  absl::Cleanup forget = [&] {
    std::lock_guard lock(mu_);
    listeners_.erase(std::find(listeners_.begin(), listeners_.end(), listener));
  };
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    absl::StatusOr<int> conn = listener->Accept();
    std::unique_lock lock(mu_);
    if (stopped_) {
      if (conn.ok()) close(*conn);
      return absl::OkStatus();
    }
    if (!conn.ok()) {
      if (!absl::IsResourceExhausted(conn.status())) return conn.status();
      // Wait out the shortage, but leave at once when stopped.
      stop_cv_.wait_for(lock, backoff, [&] { return stopped_; });
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    // Under the lock, so Stop never shuts down a server that is taking a
    // connection; gRPC owns the descriptor from here.
    grpc::AddInsecureChannelFromFd(server_.get(), *conn);
  }
}

void RpcServer::Stop() {
  {
    // Under the lock, so no Serve returns, and lets its listener go, while
    // the listener is being closed.
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (UnixListener* l : listeners_) l->Close();
    stop_cv_.notify_all();
  }
  // Concurrent callers wait here until the first has finished the shutdown.
  std::call_once(shutdown_once_, [this] {
    grpc::Server* server;
    {
      std::lock_guard lock(mu_);
      server = server_.get();
    }
    if (server == nullptr) return;
    // A deadline of now cancels every call that is still open.
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
  });
}

bool RpcServer::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace platform
