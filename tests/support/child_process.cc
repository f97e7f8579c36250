#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "platform/error.h"

extern char** environ;

namespace testing_support {

namespace {

// Straight system calls: this glibc's <sys/pidfd.h> lacks C++ linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The test's environment with `changes` applied, as "NAME=value" strings.
std::vector<std::string> ChildEnvironment(const ChildProcess::EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    absl::string_view entry(*e);
    absl::string_view name = entry.substr(0, entry.find('='));
    if (changes.count(std::string(name)) == 0) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value.has_value()) env.push_back(absl::StrCat(name, "=", *value));
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Appends what `fd` holds now to `out`. False at end of file.
bool ReadAvailable(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // EAGAIN: drained for now. Any other error ends the stream too.
    return errno == EAGAIN;
  }
}

// Runs the child with its pipes in place; closes every other descriptor.
absl::StatusOr<pid_t> Spawn(const std::string& path,
                            const std::vector<std::string>& args,
                            const ChildProcess::EnvChanges& env_changes,
                            int out_fd, int err_fd) {
  std::vector<std::string> argv_strings = {path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = ChildEnvironment(env_changes);
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  const int err =
      posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return platform::ErrnoError(absl::StrCat("spawn ", path), err);
  return pid;
}

}  // namespace

absl::StatusOr<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::string& path, const std::vector<std::string>& args,
    const EnvChanges& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return platform::ErrnoError("pipe", errno);
  if (pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close(out[0]);
    close(out[1]);
    return platform::ErrnoError("pipe", e);
  }
  absl::StatusOr<pid_t> pid = Spawn(path, args, env, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  int pidfd = -1;
  if (pid.ok()) {
    pidfd = PidfdOpen(*pid);
    if (pidfd < 0) {
      const int e = errno;
      // Not yet reaped, so the pid is still this child's.
      kill(*pid, SIGKILL);
      waitpid(*pid, nullptr, 0);
      pid = platform::ErrnoError("pidfd_open", e);
    }
  }
  if (!pid.ok()) {
    close(out[0]);
    close(err[0]);
    return pid.status();
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  return std::unique_ptr<ChildProcess>(new ChildProcess(*pid, pidfd, out[0], err[0]));
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, int out_fd, int err_fd)
    : pid_(pid), pidfd_(pidfd), out_fd_(out_fd), err_fd_(err_fd) {
  capture_ = std::thread([this] { Capture(); });
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(mu_);
    if (!exit_.has_value()) PidfdSignal(pidfd_, SIGKILL);
  }
  capture_.join();
  close(pidfd_);
  close(out_fd_);
  close(err_fd_);
}

void ChildProcess::Capture() {
  pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
  for (;;) {
    // No time limit: the child's end always wakes this, and the destructor
    // kills a child that would not end.
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::lock_guard lock(mu_);
    // A stream at its end is left out of the poll (a negative descriptor).
    if (fds[0].revents != 0 && !ReadAvailable(out_fd_, stdout_)) fds[0].fd = -1;
    if (fds[1].revents != 0 && !ReadAvailable(err_fd_, stderr_)) fds[1].fd = -1;
    cv_.notify_all();
    if (fds[2].revents != 0) break;
  }
  siginfo_t info{};
  while (waitid(P_PIDFD, pidfd_, &info, WEXITED) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  // What the child wrote before it ended is in the pipes now; a grandchild
  // holding them open is not waited for.
  ReadAvailable(out_fd_, stdout_);
  ReadAvailable(err_fd_, stderr_);
  Exit exit;
  exit.exited = info.si_code == CLD_EXITED;
  if (exit.exited) {
    exit.code = info.si_status;
  } else {
    exit.signal = info.si_status;
  }
  exit_ = exit;
  cv_.notify_all();
}

absl::Status ChildProcess::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (exit_.has_value()) {
    return absl::FailedPreconditionError(absl::StrCat("child ", pid_, " has ended"));
  }
  if (PidfdSignal(pidfd_, sig) != 0) {
    return platform::ErrnoError(absl::StrCat("signal child ", pid_), errno);
  }
  return absl::OkStatus();
}

ChildProcess::Exit ChildProcess::Wait(Duration limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return exit_.has_value(); })) {
    timed_out_ = true;
    PidfdSignal(pidfd_, SIGKILL);
    // SIGKILL cannot be caught, so this ends.
    cv_.wait(lock, [this] { return exit_.has_value(); });
  }
  Exit exit = *exit_;
  exit.timed_out = timed_out_;
  return exit;
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

bool ChildProcess::WaitForStderr(absl::string_view text, Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return absl::StrContains(stderr_, text) || exit_.has_value();
  }) && absl::StrContains(stderr_, text);
}

}  // namespace testing_support
