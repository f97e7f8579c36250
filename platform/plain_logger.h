#ifndef PLATFORM_PLAIN_LOGGER_H_
#define PLATFORM_PLAIN_LOGGER_H_

#include <string_view>

// Timestamped lines on standard error, nothing more. Thread-safe: concurrent
// lines never mix.
namespace plain_log {

// Writes "YYYY/MM/DD HH:MM:SS <message>" in local time to standard error,
// ending it with a newline unless `message` already ends with one.
void Print(std::string_view message);

// Prints `message` like Print, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace plain_log

#endif  // PLATFORM_PLAIN_LOGGER_H_
