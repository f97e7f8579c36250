#ifndef PLATFORM_LEVELED_LOGGER_H_
#define PLATFORM_LEVELED_LOGGER_H_

#include <source_location>
#include <string_view>

// Leveled logging into per-level files in the temporary folder ($TMPDIR when
// set and not empty, else /tmp). A line of one level goes into the file of
// that level and of every lower level; error and fatal lines also go to
// standard error. Each line is in its files before the call returns, so a
// killed process loses nothing it had logged. All functions are thread-safe.
//
// A log file that cannot be created or written is reported on standard error
// and ends the process with exit status 2.
namespace leveled_log {

// Logs `message` at info level, stamped with the call site `loc`.
void Info(std::string_view message,
          std::source_location loc = std::source_location::current());

// Logs `message` at warning level, stamped with the call site `loc`.
void Warning(std::string_view message,
             std::source_location loc = std::source_location::current());

// Logs `message` at error level, stamped with the call site `loc`; the line
// also goes to standard error.
void Error(std::string_view message,
           std::source_location loc = std::source_location::current());

// Logs `message` at fatal level, stamped with the call site `loc`, followed by
// the calling thread's stack, into every log file and standard error, then
// ends the process with exit status 2. No other line is logged after it.
[[noreturn]] void Fatal(
    std::string_view message,
    std::source_location loc = std::source_location::current());

}  // namespace leveled_log

#endif  // PLATFORM_LEVELED_LOGGER_H_
