#include "tests/support/private_kubelet_dir.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

namespace {

bool entered = false;
std::string& Error() {
  static std::string error = "EnterPrivateKubeletDir was not called";
  return error;
}

bool IsDir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// What failed, on `path`, with errno's reason. Takes errno before anything
// can change it.
std::string Failed(const char* what, const char* path = "") {
  const int err = errno;
  return std::string(what) + path + ": " + std::strerror(err);
}

std::string Enter() {
  // Fails with EINVAL once a second thread shares the file system context.
  if (unshare(CLONE_NEWNS) != 0) return Failed("unshare(CLONE_NEWNS)");
  // Without this the tmpfs mounts below would propagate back to the host.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failed("make / a private mount");
  }
  const char* base = IsDir("/var/lib/kubelet") ? "/var/lib/kubelet" : "/var/lib";
  if (!IsDir(base)) return "neither /var/lib/kubelet nor /var/lib exists";
  if (mount("tmpfs", base, "tmpfs", 0, "mode=0755") != 0) {
    return Failed("mount tmpfs on ", base);
  }
  if (!IsDir("/var/lib/kubelet") && mkdir("/var/lib/kubelet", 0755) != 0) {
    return Failed("mkdir /var/lib/kubelet");
  }
  if (mkdir(kDevicePluginDir, 0755) != 0) {
    return Failed("mkdir ", kDevicePluginDir);
  }
  // A build tree under /tmp would vanish from view, and with it the programs
  // the tests start; then /tmp is shared with the host, like any build tree.
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  const bool built_in_tmp = n > 0 && std::string(exe, n).starts_with("/tmp/");
  if (!built_in_tmp && mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    return Failed("mount tmpfs on /tmp");
  }
  return "";
}

}  // namespace

void EnterPrivateKubeletDir() {
  Error() = Enter();
  entered = Error().empty();
}

bool InPrivateKubeletDir() { return entered; }

const std::string& PrivateKubeletDirError() { return Error(); }

}  // namespace testing_support
