// The stop handshake between Stop and Serve, in this process, at the real
// paths of the test's private mount namespace.
#include "mps_sharing/mps_gpu_manager.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.grpc.pb.h"
#include "platform/rpc_server.h"
#include "platform/unix_listener.h"
#include "tests/log_files.h"
#include "tests/support/private_kubelet_dir.h"
#include "tests/support/stand_in_kubelet.h"
#include "tests/support/temp_dir.h"

namespace mps_sharing {
namespace {

using ::testing::Contains;
using ::testing::Not;
using testing_support::LogMessages;

constexpr auto kLimit = std::chrono::seconds(20);
constexpr char kSocket[] = "/var/lib/kubelet/device-plugins/corlane.sock";

bool Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

class StopHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_KUBELET_DIR();
    // The logger opens its files at the first line, after this.
    setenv("TMPDIR", logs_.path().c_str(), 1);
  }

  std::vector<std::string> Info() {
    return LogMessages(testing_support::ReadLog(logs_.path(), program_invocation_short_name, "INFO"));
  }

  testing_support::TempDir logs_;
  std::unique_ptr<mpsGPUManager> manager_ = NewMpsGPUManager(1, 256);
};

// No kubelet runs here: a registration would end the whole test process.
TEST_F(StopHandshakeTest, AStopWaitingBeforeTheFirstPassEndsServeUnserved) {
  std::thread stopper([&] { manager_->Stop(); });
  // Stop finds no server yet and waits on the channel.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  manager_->Serve();
  stopper.join();
  EXPECT_EQ(manager_->socket, kSocket);
  EXPECT_FALSE(Exists(kSocket));
  std::vector<std::string> info = Info();
  EXPECT_THAT(info, Not(Contains("device-plugin server started serving")));
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), "MPS GPU Manager stopped");
}

TEST_F(StopHandshakeTest, StopFromAnotherThreadWhileServing) {
  testing_support::StandInKubelet kubelet;
  ASSERT_TRUE(kubelet.Start().ok());
  std::thread serving([&] { manager_->Serve(); });
  ASSERT_TRUE(kubelet.WaitForRegistrations(1, kLimit));
  ASSERT_TRUE(kubelet.WaitForDevices(0, kLimit));
  manager_->Stop();
  serving.join();
  EXPECT_FALSE(Exists(kSocket));
  // The kubelet's stream ended with the server.
  EXPECT_TRUE(kubelet.WaitUntil(
      [](const auto& rs) { return rs[0].stream_end.has_value(); }, kLimit));
  std::vector<std::string> info = Info();
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), "MPS GPU Manager stopped");
  EXPECT_THAT(info, Contains("device-plugin server stopped serving: <nil>"));
  EXPECT_EQ(kubelet.Registrations().size(), 1u);

  // The entry point's closing Stop, with Serve gone, waits for nothing.
  manager_->Stop();
}

// Holds every Register call until it is cancelled.
class Unanswered final : public grpc::ServerUnaryReactor {
 public:
  void OnCancel() override { Finish(grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }
};

class SilentRegistration final : public v1beta1::Registration::CallbackService {
 public:
  grpc::ServerUnaryReactor* Register(grpc::CallbackServerContext*,
                                     const v1beta1::RegisterRequest*,
                                     v1beta1::Empty*) override {
    return new Unanswered;
  }
};

// A kubelet that takes the call and never answers: only Stop can end the
// registration, and then Serve ends without a fatal line.
TEST_F(StopHandshakeTest, StopEndsARegistrationThatIsNeverAnswered) {
  auto listener = platform::UnixListener::Listen("/var/lib/kubelet/device-plugins/kubelet.sock");
  ASSERT_TRUE(listener.ok()) << listener.status();
  SilentRegistration service;
  platform::RpcServer kubelet;
  kubelet.RegisterService("v1beta1.Registration", &service);
  std::thread kubelet_serving([&] { kubelet.Serve(listener->get()).IgnoreError(); });
  std::thread serving([&] { manager_->Serve(); });
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < end &&
         !testing::Value(Info(), Contains("device-plugin server started serving"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Give the call time to reach the kubelet and wait there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  manager_->Stop();
  serving.join();
  std::vector<std::string> info = Info();
  EXPECT_THAT(info, Contains("device-plugin server started serving"));
  EXPECT_THAT(info, Not(Contains("device plugin registered with kubelet")));
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), "MPS GPU Manager stopped");
  EXPECT_FALSE(Exists(kSocket));
  kubelet.Stop();
  kubelet_serving.join();
}

}  // namespace
}  // namespace mps_sharing
