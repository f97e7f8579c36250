/*
 * Builds absl::Status values from errno codes and from other statuses, with the context in front
 * of the cause.
 */
#include "platform/error.h"

#include <cstring>

#include "absl/strings/str_cat.h"

namespace platform {

absl::Status ErrnoError(absl::string_view context, int err) {
  return absl::Status(absl::ErrnoToStatusCode(err),
                      absl::StrCat(context, ": ", std::strerror(err)));
}

std::string ErrorText(const absl::Status& status) {
  if (status.ok()) return "<nil>";
  return std::string(status.message());
}

absl::Status Wrap(absl::string_view prefix, const absl::Status& cause) {
  // An OK cause stays OK, since absl::Status drops the message then.
  return absl::Status(cause.code(), absl::StrCat(prefix, ErrorText(cause)));
}

}  // namespace platform
