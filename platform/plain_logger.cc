#include "platform/plain_logger.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "absl/strings/str_format.h"

namespace plain_log {
namespace {

// Held across the write loop, so that the rest of a short write is not
// overtaken by another thread's line.
std::mutex& WriteMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

}  // namespace

void Print(std::string_view message) {
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  bool has_newline = !message.empty() && message.back() == '\n';
  std::string line = absl::StrFormat(
      "%04d/%02d/%02d %02d:%02d:%02d %s%s", local.tm_year + 1900,
      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
      local.tm_sec, message, has_newline ? "" : "\n");
  std::lock_guard<std::mutex> lock(WriteMutex());
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Standard error is the only place to say anything, so a failure there
    // can only be dropped.
    if (n < 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Fatal(std::string_view message) {
  Print(message);
  // _exit: destructors and atexit handlers could block on threads that are
  // still running, and the line is already written.
  _exit(1);
}

}  // namespace plain_log
