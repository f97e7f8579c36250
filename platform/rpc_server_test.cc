/*
 * Runs RpcServer on a real Unix socket and checks how serving starts and ends. The fixture listens
 * and registers the plugin, StartServing runs Serve on a second thread, and the tests call in
 * through DialUnix. The plugin counts its open streams, which shows from outside whether the
 * server has let go of them. serve_result_ is written by the serving thread, so tests read it only
 * after joining that thread.
 */
#include "platform/rpc_server.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "api.grpc.pb.h"
#include "platform/unix_client.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using testing_support::TempDir;

// Streams one empty list and then holds the stream until it is cancelled,
// as a device plugin does.
class HoldingStream final
    : public grpc::ServerWriteReactor<v1beta1::ListAndWatchResponse> {
 public:
  explicit HoldingStream(std::atomic<int>* open) : open_(open) {
    ++*open_;
    // The write is asynchronous, so the message is a member: it has to live until OnWriteDone.
    StartWrite(&response_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "send failed"));
  }
  void OnCancel() override { Finish(grpc::Status::CANCELLED); }
  // gRPC makes no further call on the reactor after OnDone, so the object, which nothing else
  // owns, can delete itself here.
  void OnDone() override {
    --*open_;
    delete this;
  }

 private:
  std::atomic<int>* open_;
  v1beta1::ListAndWatchResponse response_;
};

class TestPlugin final : public v1beta1::DevicePlugin::CallbackService {
 public:
  grpc::ServerUnaryReactor* PreStartContainer(
      grpc::CallbackServerContext* ctx, const v1beta1::PreStartContainerRequest*,
      v1beta1::PreStartContainerResponse*) override {
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  grpc::ServerWriteReactor<v1beta1::ListAndWatchResponse>* ListAndWatch(
      grpc::CallbackServerContext*, const v1beta1::Empty*) override {
    return new HoldingStream(&open_streams);
  }
  // Raised and lowered from gRPC's threads and read by the tests, hence atomic.
  std::atomic<int> open_streams{0};
};

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = UnixListener::Listen(dir_.File("p.sock"));
    ASSERT_TRUE(l.ok()) << l.status();
    listener_ = std::move(*l);
    server_.RegisterService("v1beta1.DevicePlugin", &plugin_);
  }

  void StartServing() {
    serving_ = std::thread([this] { serve_result_ = server_.Serve(listener_.get()); });
  }

  // Stop comes first, since Serve would otherwise keep the join waiting. A test that joined the
  // thread itself, or never started it, leaves it not joinable.
  void TearDown() override {
    server_.Stop();
    if (serving_.joinable()) serving_.join();
  }

  bool SocketExists() {
    struct stat st;
    return lstat(dir_.File("p.sock").c_str(), &st) == 0;
  }

  grpc::Status CallPreStart(const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = v1beta1::DevicePlugin::NewStub(channel);
    grpc::ClientContext ctx;
    v1beta1::PreStartContainerRequest req;
    v1beta1::PreStartContainerResponse resp;
    return stub->PreStartContainer(&ctx, req, &resp);
  }

  // Members are destroyed from the bottom up, so the server goes before the plugin it points to,
  // and the listener before its directory.
  TempDir dir_;
  std::unique_ptr<UnixListener> listener_;
  TestPlugin plugin_;
  RpcServer server_;
  std::thread serving_;
  // Starts as an error, so an OK result can only have come from Serve.
  absl::Status serve_result_ = absl::UnknownError("not served");
};

TEST_F(RpcServerTest, ListsRegisteredServices) {
  EXPECT_EQ(server_.ServiceNames(), std::vector<std::string>{"v1beta1.DevicePlugin"});
}

TEST_F(RpcServerTest, ServesCallsOverTheListener) {
  StartServing();
  grpc::Status s = CallPreStart(DialUnix(dir_.File("p.sock")));
  EXPECT_TRUE(s.ok()) << s.error_message();
}

TEST_F(RpcServerTest, StopEndsFiftyOpenStreamsServingAndTheSocketFile) {
  StartServing();
  auto channel = DialUnix(dir_.File("p.sock"));
  auto stub = v1beta1::DevicePlugin::NewStub(channel);
  // The context must outlive its reader, so it is declared first and destroyed last. It cannot be
  // moved either, so each Stream lives on the heap.
  struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<v1beta1::ListAndWatchResponse>> reader;
  };
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 50; ++i) {
    auto s = std::make_unique<Stream>();
    v1beta1::Empty req;
    s->reader = stub->ListAndWatch(&s->ctx, req);
    v1beta1::ListAndWatchResponse first;
    // A message received proves that the server has created the stream's reactor, so the count
    // below is exactly 50 without waiting.
    ASSERT_TRUE(s->reader->Read(&first));
    streams.push_back(std::move(s));
  }
  EXPECT_EQ(plugin_.open_streams.load(), 50);
  server_.Stop();
  serving_.join();
  EXPECT_TRUE(serve_result_.ok()) << serve_result_;
  // Not polled: Stop is to return only once every call has ended.
  EXPECT_EQ(plugin_.open_streams.load(), 0);
  EXPECT_FALSE(SocketExists());
  for (auto& s : streams) {
    v1beta1::ListAndWatchResponse more;
    EXPECT_FALSE(s->reader->Read(&more));
    EXPECT_FALSE(s->reader->Finish().ok());
  }
}

TEST_F(RpcServerTest, CancelledStreamsEndOnTheServer) {
  StartServing();
  auto stub = v1beta1::DevicePlugin::NewStub(DialUnix(dir_.File("p.sock")));
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext ctx;
    v1beta1::Empty req;
    auto reader = stub->ListAndWatch(&ctx, req);
    v1beta1::ListAndWatchResponse first;
    ASSERT_TRUE(reader->Read(&first));
    ctx.TryCancel();
    reader->Finish();
  }
  // The client's Finish does not wait for the server's OnDone, so the count is polled, for 2000
  // sleeps of 1 ms or about two seconds.
  for (int i = 0; i < 2000 && plugin_.open_streams.load() != 0; ++i) usleep(1000);
  EXPECT_EQ(plugin_.open_streams.load(), 0);
}

TEST_F(RpcServerTest, SeveralServingThreadsOnOneListenerAllEndOnStop) {
  StartServing();
  absl::Status second;
  std::thread more([&] { second = server_.Serve(listener_.get()); });
  EXPECT_TRUE(CallPreStart(DialUnix(dir_.File("p.sock"))).ok());
  // Should the second Serve get going only after this Stop, it still returns OK, by the early exit
  // for a stopped server.
  server_.Stop();
  more.join();
  EXPECT_TRUE(second.ok()) << second;
}

// An owner lets its listener go once Serve has returned; a later Stop must
// not reach for it.
TEST_F(RpcServerTest, StopAfterServeReturnedLeavesTheListenerAlone) {
  StartServing();
  // The finished call shows that Serve had taken up the listener, so the Stop below does close one
  // that is being served.
  ASSERT_TRUE(CallPreStart(DialUnix(dir_.File("p.sock"))).ok());
  server_.Stop();
  serving_.join();
  listener_.reset();
  // Serve removed its entry from the server's list on return, so this call and the one in TearDown
  // find no pointer to the destroyed listener.
  server_.Stop();
}

TEST_F(RpcServerTest, ServeAfterStopClosesTheListenerAndReturns) {
  server_.Stop();
  // Runs on the test's own thread: a Serve that failed to return would hang here.
  EXPECT_TRUE(server_.Serve(listener_.get()).ok());
  EXPECT_TRUE(listener_->closed());
  EXPECT_FALSE(SocketExists());
}

TEST_F(RpcServerTest, StopIsSafeTwiceAndFromSeveralThreads) {
  StartServing();
  std::vector<std::thread> stoppers;
  // One caller performs the shutdown while the others wait for it, so each returns to a server
  // that is fully down.
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { server_.Stop(); });
  for (auto& t : stoppers) t.join();
  server_.Stop();
  serving_.join();
  EXPECT_TRUE(serve_result_.ok());
}

TEST_F(RpcServerTest, ServeReturnsTheErrorOfAFailedListener) {
  StartServing();
  EXPECT_TRUE(CallPreStart(DialUnix(dir_.File("p.sock"))).ok());
  listener_->Close();  // fails under the server, which is not stopped
  // Returns without a Stop, because Serve passes on a listener error other than a resource
  // shortage. The gRPC server itself stays up until TearDown.
  serving_.join();
  EXPECT_FALSE(serve_result_.ok());
  EXPECT_NE(serve_result_.message().find("use of closed listener"), std::string::npos);
}

}  // namespace
}  // namespace platform
