#ifndef TESTS_SUPPORT_PRIVATE_KUBELET_DIR_H_
#define TESTS_SUPPORT_PRIVATE_KUBELET_DIR_H_

#include <string>

#include <gtest/gtest.h>

namespace testing_support {

// The device plugin folder at its real path, as a test sees it inside its
// private mount namespace.
inline constexpr char kDevicePluginDir[] = "/var/lib/kubelet/device-plugins";

// Moves the process into a mount namespace of its own, with fresh tmpfs
// mounts over the kubelet's folder (over /var/lib when /var/lib/kubelet does
// not exist, so nothing is created on the host) and over /tmp unless the
// test program itself lives there, then creates kDevicePluginDir. Nothing
// done here reaches the host's file system, and what the host keeps under
// the mounts is hidden from then on. Must run before the process has
// a second thread; call it once, first thing in main. Records the outcome
// instead of failing.
void EnterPrivateKubeletDir();

// True when EnterPrivateKubeletDir succeeded.
bool InPrivateKubeletDir();

// Why EnterPrivateKubeletDir failed, or did not run; empty on success.
const std::string& PrivateKubeletDirError();

}  // namespace testing_support

// Skips the current test, with the reason, unless the process is in its
// private kubelet folder. For tests that touch the real paths.
#define SKIP_UNLESS_PRIVATE_KUBELET_DIR()                              \
  do {                                                                 \
    if (!::testing_support::InPrivateKubeletDir()) {                   \
      GTEST_SKIP() << "no private kubelet folder: "                    \
                   << ::testing_support::PrivateKubeletDirError();     \
    }                                                                  \
  } while (0)

#endif  // TESTS_SUPPORT_PRIVATE_KUBELET_DIR_H_
