/*
 * Pins down the exact texts and the status codes that the error helpers produce.
 */
#include "platform/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Error, ErrnoErrorReadsContextThenCause) {
  absl::Status s = ErrnoError("listen unix /x: bind", EADDRINUSE);
  EXPECT_EQ(s.message(), "listen unix /x: bind: Address already in use");
  // The code comes from absl's errno table, which files an address in use under failed
  // preconditions.
  EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
  // A server waits out these codes rather than stop serving.
  EXPECT_TRUE(absl::IsResourceExhausted(ErrnoError("accept", EMFILE)));
  EXPECT_TRUE(absl::IsResourceExhausted(ErrnoError("accept", ENOMEM)));
}

TEST(Error, NoErrorPrintsAsNil) {
  // An OK status has an empty message, so this text must come from ErrorText.
  EXPECT_EQ(ErrorText(absl::OkStatus()), "<nil>");
  EXPECT_EQ(ErrorText(absl::InternalError("boom")), "boom");
}

TEST(Error, WrapKeepsCodeAndAppendsCauseText) {
  absl::Status s = Wrap("cannot register: ", absl::UnavailableError("gone"));
  EXPECT_EQ(s.message(), "cannot register: gone");
  EXPECT_EQ(s.code(), absl::StatusCode::kUnavailable);
}

}  // namespace
}  // namespace platform
