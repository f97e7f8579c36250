#include "platform/leveled_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"

namespace leveled_log {
namespace {

enum Level { kInfo, kWarning, kError, kFatal, kLevelCount };

constexpr std::array<const char*, kLevelCount> kLevelNames = {"INFO", "WARNING",
                                                              "ERROR", "FATAL"};
constexpr std::array<char, kLevelCount> kLevelLetters = {'I', 'W', 'E', 'F'};

// Returns 0, or the errno of the failure. Loops because a short write must
// not leave half a line behind.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void Report(std::string_view what, const std::string& path, int err) {
  // Nothing better to do if standard error is gone too.
  (void)WriteAll(STDERR_FILENO,
                 absl::StrFormat("leveled_log: cannot %s %s: %s\n", what, path,
                                 std::strerror(err)));
}

// Logging that went on after losing its file would hide everything from then
// on, so the process stops instead.
[[noreturn]] void Die(std::string_view what, const std::string& path, int err) {
  Report(what, path, err);
  _exit(2);
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "unknownhost";
  std::string host(name);
  host.resize(host.find('.') == std::string::npos ? host.size()
                                                  : host.find('.'));
  return host.empty() ? "unknownhost" : host;
}

// The name goes into file names, so anything but letters and digits is
// replaced rather than trusted.
std::string UserName() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry;
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(),
                          &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr || entry.pw_name[0] == '\0') {
    return "unknownuser";
  }
  std::string user(entry.pw_name);
  for (char& c : user) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return user;
}

class Logger {
 public:
  Logger() {
    const char* tmpdir = std::getenv("TMPDIR");
    dir_ = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
    if (dir_.back() != '/') dir_ += '/';
    name_prefix_ = absl::StrFormat(
        "%s.%s.%s.log.", program_invocation_short_name, HostName(), UserName());
  }

  // Writes `text` into the files of `level` and of every lower level,
  // creating them as needed, and to standard error from error level on.
  void Write(Level level, std::string_view text, const tm& now) {
    std::lock_guard<std::mutex> lock(mu_);
    WriteLocked(level, text, now);
  }

  // Like Write, with the stack `pcs` after `line`, then ends the process
  // while still holding the lock so that no later line slips out.
  [[noreturn]] void WriteFatal(std::string_view line, void* const* pcs,
                               int depth, const tm& now) {
    mu_.lock();
    absl::InitializeSymbolizer(program_invocation_name);
    WriteLocked(kFatal, std::string(line) + Symbolized(pcs, depth), now);
    _exit(2);
  }

 private:
  void WriteLocked(Level level, std::string_view text, const tm& now) {
    for (int l = kInfo; l <= level; ++l) {
      if (fds_[l] < 0) Open(static_cast<Level>(l), now);
      if (int err = WriteAll(fds_[l], text); err != 0) {
        Die("write log file", paths_[l], err);
      }
    }
    if (level >= kError) (void)WriteAll(STDERR_FILENO, text);
  }

  void Open(Level level, const tm& now) {
    std::string base = absl::StrFormat(
        "%s%s.%04d%02d%02d-%02d%02d%02d.%d", name_prefix_, kLevelNames[level],
        now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour,
        now.tm_min, now.tm_sec, getpid());
    paths_[level] = dir_ + base;
    // O_NOFOLLOW: the folder is shared, so a planted link must not redirect
    // what we append.
    fds_[level] =
        open(paths_[level].c_str(),
             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fds_[level] < 0) Die("create log file", paths_[level], errno);
    // The link only helps people find the newest file; logging goes on
    // without it. Renaming a fresh link over the old one never leaves the
    // name missing.
    std::string link = absl::StrFormat(
        "%s%s.%s", dir_, program_invocation_short_name, kLevelNames[level]);
    std::string staged = absl::StrFormat("%s.%d.tmp", link, getpid());
    unlink(staged.c_str());
    if (symlink(base.c_str(), staged.c_str()) != 0) {
      Report("create link", staged, errno);
    } else if (rename(staged.c_str(), link.c_str()) != 0) {
      Report("replace link", link, errno);
      unlink(staged.c_str());
    }
  }

  static std::string Symbolized(void* const* pcs, int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) {
      char symbol[1024];
      // A return address may already lie past the end of its caller (after a
      // call that never returns), so look up the byte before it.
      const char* name = absl::Symbolize(static_cast<char*>(pcs[i]) - 1, symbol,
                                         sizeof(symbol))
                             ? symbol
                             : "(unknown)";
      absl::StrAppendFormat(&out, "    @ %p  %s\n", pcs[i], name);
    }
    return out;
  }

  std::mutex mu_;
  std::string dir_;          // With a trailing slash.
  std::string name_prefix_;  // "program.host.user.log."
  std::array<int, kLevelCount> fds_ = {-1, -1, -1, -1};
  std::array<std::string, kLevelCount> paths_;
};

Logger& TheLogger() {
  // Never destroyed: other threads may still log while the process exits.
  static Logger* logger = new Logger;
  return *logger;
}

std::string FormatLine(Level level, std::string_view message,
                       const std::source_location& loc, tm* now) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  localtime_r(&ts.tv_sec, now);
  std::string_view file = loc.file_name();
  file.remove_prefix(file.rfind('/') + 1);
  bool has_newline = !message.empty() && message.back() == '\n';
  return absl::StrFormat("%c%02d%02d %02d:%02d:%02d.%06d %7d %s:%d] %s%s",
                         kLevelLetters[level], now->tm_mon + 1, now->tm_mday,
                         now->tm_hour, now->tm_min, now->tm_sec,
                         ts.tv_nsec / 1000, getpid(), file, loc.line(), message,
                         has_newline ? "" : "\n");
}

void Log(Level level, std::string_view message,
         const std::source_location& loc) {
  tm now;
  std::string line = FormatLine(level, message, loc, &now);
  TheLogger().Write(level, line, now);
}

}  // namespace

void Info(std::string_view message, std::source_location loc) {
  Log(kInfo, message, loc);
}

void Warning(std::string_view message, std::source_location loc) {
  Log(kWarning, message, loc);
}

void Error(std::string_view message, std::source_location loc) {
  Log(kError, message, loc);
}

void Fatal(std::string_view message, std::source_location loc) {
  tm now;
  std::string line = FormatLine(kFatal, message, loc, &now);
  void* pcs[64];
  int depth = absl::GetStackTrace(pcs, 64, 0);
  TheLogger().WriteFatal(line, pcs, depth, now);
}

}  // namespace leveled_log
