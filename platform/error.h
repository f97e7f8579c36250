#ifndef PLATFORM_ERROR_H_
#define PLATFORM_ERROR_H_

#include <string>
#include "absl/strings/string_view.h"

#include "absl/status/status.h"

namespace platform {

// A failed system call as an error value: "`context`: <strerror(err)>", with
// the status code that fits errno `err`. The one place errno becomes a status.
absl::Status ErrnoError(absl::string_view context, int err);

// The text an error value prints as: its message, or "<nil>" for no error.
std::string ErrorText(const absl::Status& status);

// `cause` wrapped in a fixed text: `prefix` followed by the cause's text,
// keeping the cause's code.
absl::Status Wrap(absl::string_view prefix, const absl::Status& cause);

}  // namespace platform

#endif  // PLATFORM_ERROR_H_
