/*
 * Runs real programs, mostly short /bin/sh scripts, through ChildProcess and checks how they
 * ended, what they wrote and what they inherited from the test process. The scripts go through
 * Shell, which turns a failed start into a null pointer, so each test asserts on the pointer
 * before using it. Output is compared after Wait or WaitForStderr has returned, and waits carry a
 * limit, so a hang shows up as a failed expectation.
 */
#include "tests/support/child_process.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace testing_support {
namespace {

constexpr auto kLimit = std::chrono::seconds(20);

// A failed start is recorded as a non-fatal failure and gives null: ASSERT macros need a function
// returning void, so the callers have to stop on null themselves.
std::unique_ptr<ChildProcess> Shell(const std::string& script,
                                    const ChildProcess::EnvChanges& env = {}) {
  auto child = ChildProcess::Start("/bin/sh", {"-c", script}, env);
  EXPECT_TRUE(child.ok()) << child.status();
  return child.ok() ? std::move(*child) : nullptr;
}

// `kill -TERM $$` makes the shell signal itself, so no exit code exists and -1 is expected. `exec`
// puts sleep in the shell's own process, so the SIGKILL that follows the 1 ms limit ends the
// sleeper itself and leaves no orphan.
TEST(ChildProcess, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    ChildProcess::Duration limit;
    bool timed_out;
    bool exited;
    int code;
    int signal;
  } cases[] = {
      {"exit 0", kLimit, false, true, 0, 0},
      {"exit 3", kLimit, false, true, 3, 0},
      {"kill -TERM $$", kLimit, false, false, -1, SIGTERM},
      {"exec sleep 1000", std::chrono::milliseconds(1), true, false, -1, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::unique_ptr<ChildProcess> child = Shell(c.script);
    ASSERT_NE(child, nullptr);
    ChildProcess::Exit exit = child->Wait(c.limit);
    EXPECT_EQ(exit.timed_out, c.timed_out);
    EXPECT_EQ(exit.exited, c.exited);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_EQ(exit.signal, c.signal);
    // Asked again, the same answer.
    EXPECT_EQ(child->Wait(kLimit).timed_out, c.timed_out);
  }
}

// The first pipeline writes all its bytes to stderr before stdout gets any. A parent that read
// stdout to its end first would leave the child stuck on a full stderr pipe.
TEST(ChildProcess, CapturesMoreThanAPipeHoldsWithoutBlockingTheChild) {
  // Far beyond a pipe's 64 KiB on both streams.
  std::unique_ptr<ChildProcess> child = Shell(
      "head -c 1000000 /dev/zero | tr '\\0' e >&2; "
      "head -c 300000 /dev/zero | tr '\\0' o; echo end >&2");
  ASSERT_NE(child, nullptr);
  ChildProcess::Exit exit = child->Wait(kLimit);
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(child->Stderr(), std::string(1000000, 'e') + "end\n");
  EXPECT_EQ(child->Stdout(), std::string(300000, 'o'));
}

TEST(ChildProcess, GetsNullInputAndNoDescriptorOfTheTest) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // inheritable on purpose
  // `cat` ends without output only if stdin is at its end, and the test finds the descriptor only
  // if the child inherited it, so exactly "done" shows both.
  std::unique_ptr<ChildProcess> child = Shell(absl::StrCat(
      "cat; test -e /proc/self/fd/", fds[0], " && echo leaked; echo done"));
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(child->Wait(kLimit).timed_out);
  EXPECT_EQ(child->Stdout(), "done\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(ChildProcess, AppliesEnvironmentChanges) {
  ASSERT_EQ(setenv("CHILD_PROCESS_TEST_GONE", "parent", 1), 0);
  ASSERT_EQ(setenv("CHILD_PROCESS_TEST_KEPT", "parent", 1), 0);
  // `${VAR-unset}` without a colon gives "unset" only for a missing variable, which tells a
  // removed one from an empty one.
  std::unique_ptr<ChildProcess> child = Shell(
      "echo \"$CHILD_PROCESS_TEST_SET|${CHILD_PROCESS_TEST_GONE-unset}|"
      "$CHILD_PROCESS_TEST_KEPT\"",
      {{"CHILD_PROCESS_TEST_SET", "child"}, {"CHILD_PROCESS_TEST_GONE", std::nullopt}});
  ASSERT_NE(child, nullptr);
  child->Wait(kLimit);
  EXPECT_EQ(child->Stdout(), "child|unset|parent\n");
}

TEST(ChildProcess, SignalReachesTheChildAndGrandchildrenDoNotHoldWait) {
  // The background sleep keeps the pipes open after the shell has gone.
  std::unique_ptr<ChildProcess> child = Shell(
      "trap 'echo got TERM >&2; exit 7' TERM; sleep 30 & echo \"ready $!;\" >&2; wait");
  ASSERT_NE(child, nullptr);
  // The semicolon comes after the trap is set and the whole pid is written. Signalling earlier
  // could kill the shell before its trap exists.
  ASSERT_TRUE(child->WaitForStderr(";", kLimit)) << child->Stderr();
  pid_t grandchild = 0;
  ASSERT_EQ(sscanf(child->Stderr().c_str(), "ready %d;", &grandchild), 1);
  ASSERT_TRUE(child->Signal(SIGTERM).ok());
  // The sleep of 30 seconds outlasts kLimit's 20, so a Wait that held on until the pipes closed
  // would time out here.
  ChildProcess::Exit exit = child->Wait(kLimit);
  EXPECT_FALSE(exit.timed_out);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 7);
  EXPECT_TRUE(absl::StrContains(child->Stderr(), "got TERM"));
  EXPECT_FALSE(child->Signal(SIGTERM).ok());
  // This also ends the sleep, which would otherwise linger after the test.
  EXPECT_EQ(kill(grandchild, SIGKILL), 0) << "the grandchild should still run";
}

TEST(ChildProcess, WaitForStderrIsFalseWhenTheChildEndsWithoutTheText) {
  std::unique_ptr<ChildProcess> child = Shell("echo other >&2");
  ASSERT_NE(child, nullptr);
  // A wait that missed the child's end would sit out this limit.
  EXPECT_FALSE(child->WaitForStderr("missing", std::chrono::hours(1)));
}

TEST(ChildProcess, StartFailsForAProgramThatCannotRun) {
  auto child = ChildProcess::Start("/nonexistent/program", {});
  EXPECT_EQ(child.status().code(), absl::StatusCode::kNotFound) << child.status();
}

}  // namespace
}  // namespace testing_support
