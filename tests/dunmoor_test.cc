// The real dunmoor binary at its real path, inside the test's private mount
// namespace. Its socket path is the kubelet's own registration socket.
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.grpc.pb.h"
#include "platform/unix_client.h"
#include "tests/support/child_process.h"
#include "tests/support/private_kubelet_dir.h"
#include "tests/support/stand_in_kubelet.h"

namespace testing_support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLimit = std::chrono::seconds(20);
const std::string kSocket = std::string(kDevicePluginDir) + "/kubelet.sock";
constexpr char kStarting[] = "Starting GPU Device plugin server ...";

struct stat Stat(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return st;
}

class DunmoorTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_UNLESS_PRIVATE_KUBELET_DIR(); }

  void StartDunmoor() {
    auto child = ChildProcess::Start(DUNMOOR_PATH, {});
    ASSERT_TRUE(child.ok()) << child.status();
    dunmoor_ = std::move(*child);
  }

  // Starts dunmoor with a file already at its path: it must refuse to start
  // and leave that file as it was.
  void ExpectRefusedStartLeavingTheFile() {
    struct stat before = Stat(kSocket);
    StartDunmoor();
    ChildProcess::Exit exit = dunmoor_->Wait(kLimit);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 1);
    std::string err = dunmoor_->Stderr();
    EXPECT_TRUE(std::regex_match(
        err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error starting the device plugin : )"
                        R"(listen unix \S+kubelet.sock: bind: Address already in use\n)")))
        << err;
    EXPECT_THAT(err, Not(HasSubstr(kStarting)));
    struct stat after = Stat(kSocket);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
  }

  std::unique_ptr<ChildProcess> dunmoor_;
};

TEST_F(DunmoorTest, ServesDevicesAndAllocationsOnAFreePath) {
  StartDunmoor();
  ASSERT_TRUE(dunmoor_->WaitForStderr(kStarting, kLimit));
  EXPECT_TRUE(std::regex_match(
      dunmoor_->Stderr(),
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting GPU Device plugin server \.\.\.\n)")))
      << dunmoor_->Stderr();

  auto plugin = v1beta1::DevicePlugin::NewStub(platform::DialUnix(kSocket));
  grpc::ClientContext stream_ctx;
  auto stream = plugin->ListAndWatch(&stream_ctx, v1beta1::Empty());
  v1beta1::ListAndWatchResponse list;
  ASSERT_TRUE(stream->Read(&list));
  ASSERT_GE(list.devices_size(), 11);
  EXPECT_EQ(list.devices(0).id(), "gpu-vcore-0");
  EXPECT_EQ(list.devices(10).id(), "gpu-vcore-10");
  for (const auto& d : list.devices()) {
    EXPECT_EQ(d.health(), "Healthy");
    EXPECT_FALSE(d.has_topology());
  }

  StandInKubelet client;  // only for its Allocate helper; never started
  auto answer = client.Allocate(kSocket, {{"gpu-vcore-0", "gpu-vcore-1"}, {}});
  ASSERT_TRUE(answer.ok()) << answer.status();
  ASSERT_EQ(answer->container_responses_size(), 2);
  EXPECT_EQ(answer->container_responses(0).envs().at("CUDA_MPS_ACTIVE_THREAD_PERCENTAGE"), "2");
  EXPECT_EQ(answer->container_responses(1).envs().at("CUDA_MPS_ACTIVE_THREAD_PERCENTAGE"), "0");
  EXPECT_EQ(answer->container_responses(0).envs().at("CUDA_MPS_PINNED_DEVICE_MEM_LIMIT"), "0=2G");
  EXPECT_TRUE(answer->container_responses(0).mounts(0).read_only());

  grpc::ClientContext options_ctx;
  v1beta1::DevicePluginOptions options;
  ASSERT_TRUE(plugin->GetDevicePluginOptions(&options_ctx, v1beta1::Empty(), &options).ok());
  EXPECT_FALSE(options.pre_start_required());
  EXPECT_FALSE(options.get_preferred_allocation_available());

  // The stream stays open after its one list; only the allocation wrote
  // nothing either.
  stream_ctx.TryCancel();
  stream->Finish();
  EXPECT_EQ(dunmoor_->Stderr().find('\n'), dunmoor_->Stderr().size() - 1);
}

TEST_F(DunmoorTest, ARegularFileAtThePathEndsItUntouched) {
  { std::ofstream(kSocket) << "keep"; }
  ExpectRefusedStartLeavingTheFile();
  std::ifstream in(kSocket);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep");
}

// The case that matters most: a running kubelet's socket survives dunmoor.
TEST_F(DunmoorTest, ALiveKubeletSocketIsLeftServing) {
  StandInKubelet kubelet;
  ASSERT_TRUE(kubelet.Start().ok());
  ExpectRefusedStartLeavingTheFile();

  auto registration = v1beta1::Registration::NewStub(platform::DialUnix(kSocket));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kLimit);
  v1beta1::RegisterRequest request;
  request.set_version("v1beta1");
  request.set_endpoint("none.sock");
  request.set_resource_name("example.test/gpu");
  v1beta1::Empty reply;
  grpc::Status s = registration->Register(&ctx, request, &reply);
  // The kubelet answered (refusing a plugin it cannot dial): it is alive.
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN) << s.error_message();
  ASSERT_EQ(kubelet.Registrations().size(), 1u);
}

}  // namespace
}  // namespace testing_support
