#ifndef PLATFORM_UNIX_CLIENT_H_
#define PLATFORM_UNIX_CLIENT_H_

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "absl/status/status.h"

namespace platform {

// A plaintext gRPC client connection to the Unix socket at `path`. Returns at
// once and connects on first use; a call without wait-for-ready then fails at
// once when the connection attempt fails. The connection is its own, shared
// with no other channel, and closes when the last reference goes.
std::shared_ptr<grpc::Channel> DialUnix(const std::string& path);

// A gRPC status as an error value whose text reads as such errors
// conventionally do: "rpc error: code = Unavailable desc = ...". OK stays OK.
absl::Status FromRpcStatus(const grpc::Status& status);

}  // namespace platform

#endif  // PLATFORM_UNIX_CLIENT_H_
