/*
 * Opens gRPC channels to Unix sockets and turns a gRPC call status into an absl error. The two
 * functions share no state. A caller builds a stub on the dialed channel, makes a call, then hands
 * its status to the converter for logging or returning.
 */
#include "platform/unix_client.h"

#include "absl/strings/str_cat.h"

namespace platform {

namespace {

// Spellings are part of the error text, so CANCELLED gives "Canceled" with one l. A value outside
// the enumerators gives null, which the caller must handle.
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return nullptr;
  }
}

}  // namespace

std::shared_ptr<grpc::Channel> DialUnix(const std::string& path) {
  grpc::ChannelArguments args;
  // Without this, channels to one address share a connection process-wide.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(absl::StrCat("unix:", path),
                                   grpc::InsecureChannelCredentials(), args);
}

absl::Status FromRpcStatus(const grpc::Status& status) {
  // Returns early because an OK status in absl carries no message.
  if (status.ok()) return absl::OkStatus();
  const int code = static_cast<int>(status.error_code());
  const char* name = CodeName(status.error_code());
  // An unnamed code still shows its number: 42 gives "Code(42)".
  std::string code_text = name != nullptr ? name : absl::StrCat("Code(", code, ")");
  // The cast works because both enums number their codes alike: UNAVAILABLE is 14 in each.
  return absl::Status(static_cast<absl::StatusCode>(code),
                      absl::StrCat("rpc error: code = ", code_text,
                                   " desc = ", status.error_message()));
}

}  // namespace platform
