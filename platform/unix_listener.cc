/*
 * Runs a listening Unix socket that can be closed while other threads wait on it. Listen binds the
 * path, records the identity of the new file, and only then starts listening and makes the
 * eventfd. Accept polls both descriptors, so the write in Close wakes it. Close leaves the
 * descriptors open until the destructor, so no waiting thread can poll a number that has been
 * reused.
 */
#include "platform/unix_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "platform/error.h"

namespace platform {

namespace {

// A chmod or chown moves the change time too, after which the file no longer counts as ours and
// stays in place.
bool SameFile(const struct stat& st, dev_t dev, ino_t ino, timespec ctime) {
  // The inode number alone can come back for a new file at once, so the
  // change time tells a re-created file from the one we made.
  return S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino &&
         st.st_ctim.tv_sec == ctime.tv_sec &&
         st.st_ctim.tv_nsec == ctime.tv_nsec;
}

}  // namespace

absl::StatusOr<std::unique_ptr<UnixListener>> UnixListener::Listen(
    const std::string& path) {
  const std::string context = absl::StrCat("listen unix ", path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a final zero byte: with the 108 bytes of Linux, 107 is the
  // longest. An empty path would name an abstract socket, which has no file.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return ErrnoError(absl::StrCat(context, ": bind"), EINVAL);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(absl::StrCat(context, ": socket"), errno);
  // bind never replaces an existing file: it fails with EADDRINUSE instead.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    return ErrnoError(absl::StrCat(context, ": bind"), err);
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    int err = errno;
    close(fd);
    return ErrnoError(absl::StrCat(context, ": stat"), err);
  }
  const timespec ctime = st.st_ctim;
  // Undoes the bind on a later failure. The error number arrives by value, so the calls in here
  // cannot change it.
  auto fail_after_bind = [&](absl::string_view step, int err) {
    close(fd);
    struct stat now;
    if (lstat(path.c_str(), &now) == 0 &&
        SameFile(now, st.st_dev, st.st_ino, ctime)) {
      unlink(path.c_str());
    }
    return ErrnoError(absl::StrCat(context, ": ", step), err);
  };
  if (listen(fd, SOMAXCONN) != 0) return fail_after_bind("listen", errno);
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail_after_bind("eventfd", errno);
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<UnixListener>(
      new UnixListener(path, fd, wake_fd, st.st_dev, st.st_ino, ctime));
}

UnixListener::UnixListener(std::string path, int fd, int wake_fd, dev_t dev,
                           ino_t ino, timespec ctime)
    : path_(std::move(path)),
      fd_(fd),
      wake_fd_(wake_fd),
      dev_(dev),
      ino_(ino),
      ctime_(ctime) {}

UnixListener::~UnixListener() {
  // Must come first, as Close still writes to wake_fd_.
  Close();
  close(fd_);
  close(wake_fd_);
}

absl::StatusOr<int> UnixListener::Accept() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(absl::StrCat("accept unix ", path_, ": poll"), errno);
    }
    // Checked before the socket, so after Close even a connection already queued is not accepted.
    // Nobody reads the eventfd, so it stays readable for every acceptor.
    if (fds[1].revents != 0) {
      return absl::FailedPreconditionError(
          absl::StrCat("accept unix ", path_, ": use of closed listener"));
    }
    // Several threads can wake for one connection. As fd_ is non-blocking, the losers get EAGAIN
    // and poll again, instead of blocking here where the eventfd could not wake them.
    int conn = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) return conn;
    // Another acceptor took it, or this one connection failed on its way in.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
        errno == ECONNABORTED || errno == EPROTO) {
      continue;
    }
    return ErrnoError(absl::StrCat("accept unix ", path_, ": accept"), errno);
  }
}

void UnixListener::Close() {
  // Only the first caller goes on, so the file is checked and removed at most once.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  // Fails only on counter overflow, and then the eventfd is readable anyway.
  (void)!write(wake_fd_, &one, sizeof(one));
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && SameFile(st, dev_, ino_, ctime_)) {
    unlink(path_.c_str());
  }
}

}  // namespace platform
