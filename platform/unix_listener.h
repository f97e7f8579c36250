#ifndef PLATFORM_UNIX_LISTENER_H_
#define PLATFORM_UNIX_LISTENER_H_

#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace platform {

// A listening Unix stream socket at a path in the file system. It never takes
// over or removes a file that it did not create itself: these plugins share
// their folder with the kubelet, whose own socket must survive them.
class UnixListener {
 public:
  // Binds and listens at `path`. Fails, leaving the file alone, when any file
  // of that name already exists; the error reads
  // "listen unix PATH: bind: <cause>".
  static absl::StatusOr<std::unique_ptr<UnixListener>> Listen(
      const std::string& path);

  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Closes the listener (see Close) and releases its descriptors. Every
  // thread blocked in Accept must have returned first.
  ~UnixListener();

  // Waits for the next connection and returns its descriptor, non-blocking
  // and close-on-exec, owned by the caller. Safe from several threads at
  // once. After Close, returns a FailedPrecondition error at once. A shortage
  // of descriptors or memory is a ResourceExhausted error, which may pass.
  absl::StatusOr<int> Accept();

  // Stops accepting, wakes every Accept, and removes the socket file if the
  // file at the path is still the one this listener created. Idempotent and
  // safe from any thread.
  void Close();

  // True once Close has run.
  bool closed() const { return closed_.load(); }

  const std::string& path() const { return path_; }

 private:
  UnixListener(std::string path, int fd, int wake_fd, dev_t dev, ino_t ino,
               timespec ctime);

  const std::string path_;
  const int fd_;
  // An eventfd that Close makes readable for good, waking all acceptors.
  const int wake_fd_;
  // The identity of the file that bind created.
  const dev_t dev_;
  const ino_t ino_;
  const timespec ctime_;
  std::atomic<bool> closed_{false};
};

}  // namespace platform

#endif  // PLATFORM_UNIX_LISTENER_H_
