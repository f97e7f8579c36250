/*
 * Checks from inside the process that the move into a private mount namespace took effect: the
 * namespace differs from the parent's, and the plugin folder is an empty tmpfs. The test is
 * skipped when the move failed.
 */
#include "tests/support/private_kubelet_dir.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"

namespace testing_support {
namespace {

// The link's text identifies the namespace, so two processes share one exactly when their texts
// match.
std::string MountNamespace(const std::string& pid) {
  std::error_code ec;
  return std::filesystem::read_symlink(absl::StrCat("/proc/", pid, "/ns/mnt"), ec);
}

bool OnTmpfs(const char* path) {
  struct statfs st;
  return statfs(path, &st) == 0 && st.f_type == TMPFS_MAGIC;
}

TEST(PrivateKubeletDir, FolderAndTmpAreFreshTmpfsInAMountNamespaceOfItsOwn) {
  SKIP_UNLESS_PRIVATE_KUBELET_DIR();
  EXPECT_NE(MountNamespace("self"), MountNamespace(std::to_string(getppid())));
  EXPECT_TRUE(std::filesystem::is_directory(kDevicePluginDir));
  EXPECT_TRUE(OnTmpfs(kDevicePluginDir));
  // A build tree under /tmp keeps the host's /tmp in view.
  if (!std::filesystem::read_symlink("/proc/self/exe").string().starts_with("/tmp/")) {
    EXPECT_TRUE(OnTmpfs("/tmp"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(kDevicePluginDir));
}

}  // namespace
}  // namespace testing_support
