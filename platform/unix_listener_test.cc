/*
 * Exercises the listener on real sockets in a temporary folder made for each test. The tests cover
 * accepting, refusing a path that is taken, removing the file on close, and waking blocked
 * threads. The helpers below connect as a client and inspect files with lstat, so that a test can
 * compare a file before and after the listener has dealt with it.
 */
#include "platform/unix_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using testing_support::TempDir;

// Returns a blocking client descriptor that the caller must close, or -1. The kernel completes the
// connection once it is queued on the listening socket, so one thread can call this first and
// Accept afterwards.
int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copy adds no terminator; the zeroed addr supplies it in the byte left over.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct stat Stat(const std::string& path) {
  struct stat st{};
  // A missing file fails the test but does not stop it, and the result is then all zeros.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(UnixListener, AcceptsConnectionsAsNonBlockingDescriptors) {
  TempDir dir;
  auto listener = UnixListener::Listen(dir.File("a.sock"));
  ASSERT_TRUE(listener.ok()) << listener.status();
  int client = Connect(dir.File("a.sock"));
  ASSERT_GE(client, 0);
  absl::StatusOr<int> conn = (*listener)->Accept();
  ASSERT_TRUE(conn.ok()) << conn.status();
  EXPECT_TRUE(fcntl(*conn, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(*conn, F_GETFD) & FD_CLOEXEC);
  close(*conn);
  close(client);
}

// The kubelet's own socket and stray files share the folder: a listener must
// refuse them and leave them exactly as they were.
TEST(UnixListener, RefusesAnExistingRegularFileAndLeavesItUntouched) {
  TempDir dir;
  const std::string path = dir.File("kubelet.sock");
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // Listen runs.
  std::ofstream(path) << "keep me";
  struct stat before = Stat(path);
  auto listener = UnixListener::Listen(path);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.status().message(),
            "listen unix " + path + ": bind: Address already in use");
  struct stat after = Stat(path);
  // The same inode and size rule out a file that was re-created or truncated.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_size, after.st_size);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep me");
}

TEST(UnixListener, RefusesALiveSocketWhichStillAnswersAfterwards) {
  TempDir dir;
  const std::string path = dir.File("kubelet.sock");
  auto owner = UnixListener::Listen(path);
  ASSERT_TRUE(owner.ok());
  struct stat before = Stat(path);
  auto second = UnixListener::Listen(path);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.status().message().find("Address already in use"),
            std::string::npos);
  struct stat after = Stat(path);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // An unchanged change time shows that not even the metadata was touched.
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
  // Connecting proves that the first listener still answers, which the file's presence alone would
  // not.
  int client = Connect(path);
  ASSERT_GE(client, 0);
  auto conn = (*owner)->Accept();
  EXPECT_TRUE(conn.ok());
  if (conn.ok()) close(*conn);
  close(client);
}

TEST(UnixListener, ListenFailsInAMissingFolder) {
  TempDir dir;
  // The folder "no" does not exist, and bind creates no folders, so it fails with ENOENT.
  auto listener = UnixListener::Listen(dir.File("no/such.sock"));
  ASSERT_FALSE(listener.ok());
  EXPECT_NE(listener.status().message().find(": bind: No such file or directory"),
            std::string::npos);
}

TEST(UnixListener, CloseRemovesItsOwnFile) {
  TempDir dir;
  auto listener = UnixListener::Listen(dir.File("a.sock"));
  ASSERT_TRUE(listener.ok());
  (*listener)->Close();
  EXPECT_FALSE(Exists(dir.File("a.sock")));
  (*listener)->Close();  // again: nothing more happens
}

// Someone else (a restarted kubelet, say) deleted our file and put theirs in
// its place: closing must leave the newcomer alone.
TEST(UnixListener, CloseLeavesAFileThatReplacedItsOwn) {
  TempDir dir;
  const std::string path = dir.File("a.sock");
  auto listener = UnixListener::Listen(path);
  ASSERT_TRUE(listener.ok());
  // Removes only the name; the first listener keeps its descriptor and still remembers the old
  // file.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The new file may get the old inode number, in which case only the change time tells the two
  // apart.
  auto newcomer = UnixListener::Listen(path);
  ASSERT_TRUE(newcomer.ok()) << newcomer.status();
  (*listener)->Close();
  EXPECT_TRUE(Exists(path));
  // Shows that the path leads to a working listener and not just to some file.
  int client = Connect(path);
  EXPECT_GE(client, 0);
  if (client >= 0) close(client);
}

TEST(UnixListener, CloseLeavesARegularFileThatReplacedItsOwn) {
  TempDir dir;
  const std::string path = dir.File("a.sock");
  auto listener = UnixListener::Listen(path);
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(unlink(path.c_str()), 0);
  std::ofstream(path) << "x";
  // Destroys the listener without calling Close, so this also covers the cleanup done by the
  // destructor.
  listener->reset();
  EXPECT_TRUE(Exists(path));
}

TEST(UnixListener, CloseWakesEveryBlockedAccept) {
  TempDir dir;
  auto listener = UnixListener::Listen(dir.File("a.sock"));
  ASSERT_TRUE(listener.ok());
  std::vector<absl::Status> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    // Each thread writes to its own element. The vector has its full size from the start, so these
    // references stay valid.
    threads.emplace_back([&] { r = (*listener)->Accept().status(); });
  }
  // Gives the threads time to block in poll. One that comes late still passes, because the eventfd
  // stays readable.
  usleep(20000);
  (*listener)->Close();
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(absl::IsFailedPrecondition(r)) << r;
  // A call made after Close must fail as well, not only those that were already waiting.
  EXPECT_TRUE(absl::IsFailedPrecondition((*listener)->Accept().status()));
}

}  // namespace
}  // namespace platform
