// A gtest main for tests that use the real kubelet paths: it moves into the
// private kubelet folder while the process still has one thread.
#include <gtest/gtest.h>

#include "tests/support/private_kubelet_dir.h"

int main(int argc, char** argv) {
  testing_support::EnterPrivateKubeletDir();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
