/*
 * Checks the dialing and the status conversion together on a failed call, then the conversion
 * alone on fixed statuses.
 */
#include "platform/unix_client.h"

#include <gtest/gtest.h>

#include "absl/strings/match.h"

#include "api.grpc.pb.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

TEST(UnixClient, CallFailsAtOnceWhenNothingListens) {
  testing_support::TempDir dir;
  // The folder is new and holds no such socket, so the connection attempt itself fails.
  auto stub = v1beta1::Registration::NewStub(DialUnix(dir.File("none.sock")));
  grpc::ClientContext ctx;  // no deadline: only fail-fast can end this call
  v1beta1::RegisterRequest req;
  v1beta1::Empty resp;
  grpc::Status s = stub->Register(&ctx, req, &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  absl::Status e = FromRpcStatus(s);
  // Only the start is compared, since the description after it is gRPC's own wording.
  EXPECT_TRUE(absl::StartsWith(e.message(), "rpc error: code = Unavailable desc = "))
      << e.message();
}

TEST(UnixClient, RpcStatusText) {
  struct Case {
    grpc::Status in;
    std::string text;
  } cases[] = {
      {grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad version"),
       "rpc error: code = InvalidArgument desc = bad version"},
      {grpc::Status(grpc::StatusCode::CANCELLED, ""),
       "rpc error: code = Canceled desc = "},
      {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"),
       "rpc error: code = DeadlineExceeded desc = late"},
  };
  for (const auto& c : cases) {
    absl::Status s = FromRpcStatus(c.in);
    EXPECT_EQ(s.message(), c.text);
    // The codes belong to two different enum types, so they are compared as integers.
    EXPECT_EQ(static_cast<int>(s.code()), static_cast<int>(c.in.error_code()));
  }
  // OK is tested apart from the table because it has no error text.
  EXPECT_TRUE(FromRpcStatus(grpc::Status::OK).ok());
}

}  // namespace
}  // namespace platform
