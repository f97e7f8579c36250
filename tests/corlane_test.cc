// The real corlane binary at its real paths, inside the test's private mount
// namespace, against the stand-in kubelet.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "tests/log_files.h"
#include "tests/support/child_process.h"
#include "tests/support/private_kubelet_dir.h"
#include "tests/support/stand_in_kubelet.h"
#include "tests/support/temp_dir.h"

namespace testing_support {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// An upper bound for slow machines; the polling below returns as soon as its condition holds.
constexpr auto kLimit = std::chrono::seconds(20);
const std::string kSocket = std::string(kDevicePluginDir) + "/corlane.sock";

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Each test starts its own corlane with its own log folder, so counts of log lines cover that one
// run, including any server restarts within it.
class CorlaneTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_UNLESS_PRIVATE_KUBELET_DIR(); }

  void StartCorlane() {
    // TMPDIR sends the log files to the folder that Log reads.
    auto child = ChildProcess::Start(CORLANE_PATH, {}, {{"TMPDIR", logs_.path()}});
    ASSERT_TRUE(child.ok()) << child.status();
    corlane_ = std::move(*child);
  }

  // Gives "" for a missing file too, so an empty result means that nothing was logged at this
  // level, whether or not a file was made.
  std::string Log(const std::string& level) {
    return ReadLog(logs_.path(), "corlane", level);
  }

  // Waits until corlane has logged `message`; the kubelet's record of a
  // registration comes before corlane has its answer.
  bool WaitForInfo(const std::string& message) {
    // Reads the whole log again every 10 ms until one message equals the wanted text in full. The
    // steady clock keeps the limit right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < end) {
      std::vector<std::string> info = LogMessages(Log("INFO"));
      if (std::find(info.begin(), info.end(), message) != info.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Declared before corlane_, so it is destroyed after it and the folder outlasts the process
  // handle.
  TempDir logs_;
  std::unique_ptr<ChildProcess> corlane_;
};

// Follows one healthy run from registration through the device list to an allocation, then checks
// what was logged on the way.
TEST_F(CorlaneTest, RegistersAndServesTheKubelet) {
  StandInKubelet kubelet;
  ASSERT_TRUE(kubelet.Start().ok());
  StartCorlane();
  ASSERT_TRUE(kubelet.WaitForRegistrations(1, kLimit)) << corlane_->Stderr();
  // Index 0 is the first registration. Its device list must have arrived before the record is
  // copied below.
  ASSERT_TRUE(kubelet.WaitForDevices(0, kLimit));

  StandInKubelet::Registration r = kubelet.Registrations()[0];
  EXPECT_EQ(r.request.version(), "v1beta1");
  EXPECT_EQ(r.request.endpoint(), "corlane.sock");
  EXPECT_EQ(r.request.resource_name(), "corlane.example/gpu");
  EXPECT_FALSE(r.request.has_options());
  EXPECT_TRUE(r.answer.ok()) << r.answer.error_message();
  EXPECT_EQ(r.socket_path, kSocket);
  ASSERT_TRUE(r.plugin_options.has_value());
  EXPECT_FALSE(r.plugin_options->pre_start_required());
  EXPECT_FALSE(r.plugin_options->get_preferred_allocation_available());
  // The IDs checked at both ends fit 100 vcore devices at 0 to 99 followed by 64 vmemory devices
  // at 100 to 163, together 164.
  ASSERT_EQ(r.devices.size(), 164u);
  EXPECT_EQ(r.devices[0].id(), "mps.corlane.example/vcore-0");
  EXPECT_EQ(r.devices[163].id(), "mps.corlane.example/vmemory-63");
  EXPECT_EQ(r.lists_received, 1);

  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(r.devices[i].id());
  // Asks for three containers in one call, with 50 IDs, none and one. The empty one must still get
  // an answer, at its own position.
  auto answer = kubelet.Allocate(kSocket, {fifty, {}, {r.devices[100].id()}});
  ASSERT_TRUE(answer.ok()) << answer.status();
  ASSERT_EQ(answer->container_responses_size(), 3);
  // The thread percentage is the number of IDs asked for, whatever their kind: the single ID at
  // index 100 gives "1".
  const char* want[] = {"50", "0", "1"};
  for (int i = 0; i < 3; ++i) {
    const auto& c = answer->container_responses(i);
    EXPECT_EQ(c.envs().at("CUDA_MPS_ACTIVE_THREAD_PERCENTAGE"), want[i]);
    // The memory limit is the same for all three containers and does not follow the request.
    EXPECT_EQ(c.envs().at("CUDA_MPS_PINNED_DEVICE_MEM_LIMIT"), "0=2G");
    ASSERT_EQ(c.mounts_size(), 1);
    EXPECT_EQ(c.mounts(0).host_path(), "/usr/local/nvidia");
    EXPECT_TRUE(c.mounts(0).read_only());
  }

  std::vector<std::string> info = LogMessages(Log("INFO"));
  // A superset match allows further lines, such as those for allocations, and does not check the
  // order.
  EXPECT_THAT(info, IsSupersetOf({"Starting MPS GPU Manager",
                                  "device-plugin server started serving",
                                  "device plugin registered with kubelet",
                                  "Successfully sent the list of devices ..."}));
  // The line is logged once per container, not once per call: one call with three containers gives
  // 3.
  EXPECT_EQ(std::count(info.begin(), info.end(), "Successfully allocated the devices ..."), 3);
  EXPECT_EQ(Log("ERROR"), "");
  EXPECT_EQ(corlane_->Stderr(), "");
}

TEST_F(CorlaneTest, WithoutAKubeletEndsWithTheRegistrationErrorAndNoSocket) {
  StartCorlane();
  ChildProcess::Exit exit = corlane_->Wait(kLimit);
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 2);
  const std::string fatal = "device plugin cannot register to kubelet service: ";
  EXPECT_THAT(corlane_->Stderr(), HasSubstr(fatal));
  // Demands exactly these messages in this order: the server stops before the fatal line, which is
  // written to the INFO log as well. Only the start of that line is fixed, as the cause follows
  // it.
  EXPECT_THAT(LogMessages(Log("INFO")),
              ElementsAre("Starting MPS GPU Manager",
                          "device-plugin server started serving",
                          "device-plugin server stopped serving: <nil>",
                          testing::StartsWith(fatal)));
  EXPECT_THAT(Log("FATAL"), HasSubstr(fatal));
  // Dying of a fatal error must not leave a socket file that would block the next start.
  EXPECT_FALSE(Exists(kSocket));
}

TEST_F(CorlaneTest, AFileLeftAtItsSocketEndsItAndStaysUntouched) {
  { std::ofstream(kSocket) << "left behind"; }
  StandInKubelet kubelet;
  ASSERT_TRUE(kubelet.Start().ok());
  StartCorlane();
  ChildProcess::Exit exit = corlane_->Wait(kLimit);
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 2);
  // With exactly two messages, "started serving" is absent: the failure comes before the server
  // runs.
  EXPECT_THAT(LogMessages(Log("INFO")),
              ElementsAre("Starting MPS GPU Manager",
                          "starting device plugin server failed : listen unix " + kSocket +
                              ": bind: Address already in use"));
  EXPECT_THAT(corlane_->Stderr(), HasSubstr("starting device plugin server failed : "));
  // Reading the text back shows that the file was neither replaced nor emptied.
  std::ifstream in(kSocket);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "left behind");
  // A kubelet was available, so an empty record means that corlane never tried to register.
  EXPECT_TRUE(kubelet.Registrations().empty());
}

TEST_F(CorlaneTest, AKubeletRefusalIsFatal) {
  StandInKubelet kubelet;
  ASSERT_TRUE(kubelet.Start().ok());
  // Set before corlane starts, so that its first registration already meets the refusal.
  kubelet.AnswerRegisterWith(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no"));
  StartCorlane();
  ChildProcess::Exit exit = corlane_->Wait(kLimit);
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 2);
  // The fatal line carries both the name of the code and the kubelet's own text, "no".
  EXPECT_THAT(corlane_->Stderr(),
              HasSubstr("device plugin cannot register to kubelet service: "
                        "rpc error: code = InvalidArgument desc = no"));
  EXPECT_FALSE(Exists(kSocket));
}

// A restarted kubelet has deleted corlane's socket and knows nothing of it:
// corlane registers again, is refused, and exits for its supervisor to
// start it afresh.
TEST_F(CorlaneTest, RegistersAgainWhenTheKubeletRestarts) {
  StandInKubelet kubelet;
  ASSERT_TRUE(kubelet.Start().ok());
  StartCorlane();
  // Waits for corlane's own log line, because a restart any earlier could cut off the answer to
  // the first registration.
  ASSERT_TRUE(WaitForInfo("device plugin registered with kubelet")) << corlane_->Stderr();
  ASSERT_TRUE(kubelet.Restart().ok());
  ASSERT_TRUE(kubelet.WaitForRegistrations(2, kLimit)) << corlane_->Stderr();
  ChildProcess::Exit exit = corlane_->Wait(kLimit);
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 2);
  EXPECT_THAT(corlane_->Stderr(), HasSubstr("device plugin cannot register to kubelet service: "));
  std::vector<StandInKubelet::Registration> rs = kubelet.Registrations();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_TRUE(rs[0].answer.ok());
  // The second registration reached the kubelet and was refused, which is what ends the process
  // with code 2.
  EXPECT_FALSE(rs[1].answer.ok());
  EXPECT_EQ(rs[1].generation, 1);
  std::vector<std::string> info = LogMessages(Log("INFO"));
  // Two starts but one success: corlane was serving again before its second registration was
  // turned down.
  EXPECT_EQ(std::count(info.begin(), info.end(), "device-plugin server started serving"), 2);
  EXPECT_EQ(std::count(info.begin(), info.end(), "device plugin registered with kubelet"), 1);
}

// A kubelet that stays up gets one registration, however long corlane runs.
TEST_F(CorlaneTest, RegistersOnceWhileTheKubeletStays) {
  StandInKubelet kubelet;
  ASSERT_TRUE(kubelet.Start().ok());
  StartCorlane();
  ASSERT_TRUE(kubelet.WaitForRegistrations(1, kLimit));
  // This wait is meant to run out, so a passing run spends the full 2.5 seconds here.
  EXPECT_FALSE(kubelet.WaitForRegistrations(2, std::chrono::milliseconds(2500)));
  std::vector<std::string> info = LogMessages(Log("INFO"));
  // Also rules out a server that was restarted without registering again.
  EXPECT_EQ(std::count(info.begin(), info.end(), "device-plugin server started serving"), 1);
}

}  // namespace
}  // namespace testing_support
