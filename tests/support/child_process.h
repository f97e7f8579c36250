#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace testing_support {

// A program run as a child of the test, with standard input from /dev/null
// and standard output and error captured by a thread of its own, so the child
// never blocks on a full pipe. The child gets no other descriptor of the
// test's, and default signal handling with nothing blocked. All methods are
// thread-safe.
class ChildProcess {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Changes to the test's environment for the child: a value sets the
  // variable, nullopt removes it.
  using EnvChanges = std::map<std::string, std::optional<std::string>>;

  // How the child ended.
  struct Exit {
    // It was still running at Wait's limit, and was killed then.
    bool timed_out = false;
    // It called exit; its status is in `code`, else `signal` ended it.
    bool exited = false;
    int code = -1;
    int signal = 0;
  };

  // Starts `path` (no search of PATH) with arguments `args` (without the
  // program's name) and the test's environment changed by `env`. Fails when
  // the program cannot be run.
  static absl::StatusOr<std::unique_ptr<ChildProcess>> Start(
      const std::string& path, const std::vector<std::string>& args,
      const EnvChanges& env = {});

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Kills the child with SIGKILL if it still runs, and reaps it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Sends `sig` to the child. Fails once the child has ended.
  absl::Status Signal(int sig);

  // Waits at most `limit` for the child to end; if it has not, kills it with
  // SIGKILL and reports timed_out. Once it has ended, returns the same result
  // at once.
  Exit Wait(Duration limit);

  // Everything the child has written to standard output, or error, so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits at most `limit` until the child's standard error holds `text`.
  // False when it did not, including when the child ended without it.
  bool WaitForStderr(absl::string_view text, Duration limit);

 private:
  ChildProcess(pid_t pid, int pidfd, int out_fd, int err_fd);

  // Reads both pipes until the child ends, then reaps it and takes what the
  // pipes still hold.
  void Capture();

  const pid_t pid_;
  // Refers to this child even after it is reaped, so no signal can reach a
  // process that took over its pid.
  const int pidfd_;
  const int out_fd_;
  const int err_fd_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string stdout_;
  std::string stderr_;
  std::optional<Exit> exit_;
  bool timed_out_ = false;
  std::thread capture_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
