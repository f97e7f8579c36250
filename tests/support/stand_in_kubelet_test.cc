/*
 * Tests a simulated kubelet from both sides: in-process plugins on Unix sockets register with it
 * over gRPC, and its command-line tool runs as a child process. A test starts a FakePlugin first
 * and then calls Register, because the kubelet dials the plugin back for its options before it
 * answers. Device lists follow on a ListAndWatch stream of their own, so tests wait for the
 * kubelet's records to fill before reading them. Fixture tests share one fixed folder, while the
 * signal and time limit test gives the tool a temporary one.
 */
#include "tests/support/stand_in_kubelet.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "api.grpc.pb.h"
#include "platform/rpc_server.h"
#include "platform/unix_client.h"
#include "platform/unix_listener.h"
#include "tests/support/child_process.h"
#include "tests/support/private_kubelet_dir.h"
#include "tests/support/temp_dir.h"

namespace testing_support {
namespace {

// Bounds Register calls and waits on the kubelet and the tool, so a lost answer fails the test
// rather than hanging it.
constexpr auto kLimit = std::chrono::seconds(20);

v1beta1::Device MakeDevice(const std::string& id, const std::string& health) {
  v1beta1::Device d;
  d.set_id(id);
  d.set_health(health);
  return d;
}

// Streams the plugin's lists in order, then holds the stream open until it
// is cancelled, as a device plugin does.
class ListStream final : public grpc::ServerWriteReactor<v1beta1::ListAndWatchResponse> {
 public:
  // The first write starts before gRPC has been handed the reactor, which the callback API allows:
  // it holds the operation until the reactor is bound to the call.
  explicit ListStream(std::vector<v1beta1::ListAndWatchResponse> lists)
      : lists_(std::move(lists)) {
    std::lock_guard lock(mu_);
    WriteNextLocked();
  }
  // Only one write may be outstanding, so each completion starts the next. A failed write, or a
  // cancel that came during it, ends the stream instead.
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    // Cleared first, as WriteNextLocked sets it again only if a list is left. With two lists,
    // next_ is 2 after the first completion, and the second leaves the flag false.
    writing_ = false;
    if (!ok || cancelled_) {
      FinishLocked();
      return;
    }
    WriteNextLocked();
  }
  void OnCancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // With a write outstanding, its completion finishes.
    if (!writing_) FinishLocked();
  }
  // gRPC calls this last, after Finish and any started write are over, so nothing else still uses
  // the object.
  void OnDone() override { delete this; }

 private:
  void WriteNextLocked() {
    // Returning without Finish is what keeps the stream open and idle. An empty lists_ gets here
    // straight from the constructor.
    if (next_ == lists_.size()) return;
    writing_ = true;
    // gRPC reads the message until OnWriteDone, so it must stay put: lists_ is not changed after
    // construction.
    StartWrite(&lists_[next_++]);
  }
  // A reactor may be finished only once. A failed write finishes and leaves writing_ false, so an
  // OnCancel that follows gets here too.
  void FinishLocked() {
    if (finished_) return;
    finished_ = true;
    Finish(grpc::Status::CANCELLED);
  }

  // Guards the fields below, since gRPC may run OnCancel on one thread while OnWriteDone runs on
  // another.
  std::mutex mu_;
  std::vector<v1beta1::ListAndWatchResponse> lists_;
  size_t next_ = 0;
  bool writing_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

// A device plugin's server side, with what the kubelet calls, on a socket.
class FakePlugin final : public v1beta1::DevicePlugin::CallbackService {
 public:
  // The socket is opened on the caller's thread and only Serve runs on the new one, so a test can
  // register as soon as the constructor returns.
  FakePlugin(std::string socket_path, std::vector<std::vector<v1beta1::Device>> lists,
             v1beta1::DevicePluginOptions options = {})
      : options_(std::move(options)) {
    for (auto& devices : lists) {
      lists_.emplace_back().mutable_devices()->Add(devices.begin(), devices.end());
    }
    auto l = platform::UnixListener::Listen(socket_path);
    EXPECT_TRUE(l.ok()) << l.status();
    // The failure is already reported; the object stays without a thread, which the destructor
    // allows for.
    if (!l.ok()) return;
    listener_ = std::move(*l);
    server_.RegisterService("v1beta1.DevicePlugin", this);
    thread_ = std::thread([this] { server_.Serve(listener_.get()).IgnoreError(); });
  }
  ~FakePlugin() override {
    // Stop comes before join, which would otherwise wait on a thread that is still serving. The
    // join must end before the members that thread uses are destroyed.
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  int options_calls() const { return options_calls_.load(); }
  std::vector<v1beta1::AllocateRequest> allocations() const {
    std::lock_guard lock(mu_);
    return allocations_;
  }

  grpc::ServerUnaryReactor* GetDevicePluginOptions(
      grpc::CallbackServerContext* ctx, const v1beta1::Empty*,
      v1beta1::DevicePluginOptions* out) override {
    // Shows tests whether the kubelet dialed back: a registration refused beforehand must leave
    // the count unchanged.
    ++options_calls_;
    *out = options_;
    // The context owns the default reactor, so nothing is deleted here, and it may be finished
    // before it is returned.
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  grpc::ServerWriteReactor<v1beta1::ListAndWatchResponse>* ListAndWatch(
      grpc::CallbackServerContext*, const v1beta1::Empty*) override {
    // Each call copies the lists and starts from the first one. The reactor deletes itself in
    // OnDone.
    return new ListStream(lists_);
  }
  // Answers each container with its IDs, joined, and a sample of the rest.
  grpc::ServerUnaryReactor* Allocate(grpc::CallbackServerContext* ctx,
                                     const v1beta1::AllocateRequest* request,
                                     v1beta1::AllocateResponse* response) override {
    {
      // Handlers run on gRPC's threads while allocations() is read from the test's. The request is
      // copied because it does not outlive the call.
      std::lock_guard lock(mu_);
      allocations_.push_back(*request);
    }
    for (const auto& c : request->container_requests()) {
      // One response per container, in request order, even for one without IDs: that one gets
      // IDS="" and COUNT=0.
      auto* r = response->add_container_responses();
      (*r->mutable_envs())["IDS"] = absl::StrJoin(c.devices_ids(), ",");
      (*r->mutable_envs())["COUNT"] = absl::StrCat(c.devices_ids_size());
      auto* m = r->add_mounts();
      // The tool test looks for these fixed values in the printed output, so change both together.
      m->set_host_path("/host/lib");
      m->set_container_path("/lib/x");
      m->set_read_only(true);
      auto* d = r->add_devices();
      d->set_host_path("/dev/null");
      d->set_container_path("/dev/gpu0");
      d->set_permissions("rw");
      (*r->mutable_annotations())["example.com/note"] = "yes";
    }
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  const v1beta1::DevicePluginOptions options_;
  std::vector<v1beta1::ListAndWatchResponse> lists_;
  std::atomic<int> options_calls_{0};
  // Guards allocations_ alone, and is mutable so the const getter can lock it. options_ and lists_
  // are fixed once serving starts and are read without it.
  mutable std::mutex mu_;
  std::vector<v1beta1::AllocateRequest> allocations_;
  std::unique_ptr<platform::UnixListener> listener_;
  platform::RpcServer server_;
  std::thread thread_;
};

// The defaults make a valid registration, so a test names just the part it breaks. Options stay
// unset, and has_options() false, until a caller touches mutable_options().
v1beta1::RegisterRequest Request(const std::string& endpoint,
                                 const std::string& resource = "example.com/gpu",
                                 const std::string& version = "v1beta1") {
  v1beta1::RegisterRequest r;
  r.set_version(version);
  r.set_endpoint(endpoint);
  r.set_resource_name(resource);
  return r;
}

// Registers the way a plugin does, over a connection of its own.
grpc::Status Register(const std::string& kubelet_socket,
                      const v1beta1::RegisterRequest& request) {
  auto stub = v1beta1::Registration::NewStub(platform::DialUnix(kubelet_socket));
  grpc::ClientContext ctx;
  // Covers the kubelet's call back to the plugin too, as that happens before the answer.
  ctx.set_deadline(std::chrono::system_clock::now() + kLimit);
  v1beta1::Empty response;
  return stub->Register(&ctx, request, &response);
}

// lstat does not follow links, so a dangling symlink counts as existing. Any lstat failure, not
// just a missing file, reads as false.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// An absolute name is appended, not taken as a replacement as std::filesystem's operator/ would
// do. Surplus ".." is dropped at the root but kept in a relative path: "/a/b" with "../../../x"
// gives "/x", "a/b" gives "../x".
TEST(JoinPath, JoinsAsGoFilepathJoin) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"/dir", "x.sock", "/dir/x.sock"},
      {"/dir", "/var/x.sock", "/dir/var/x.sock"},
      {"/dir//", "./x.sock", "/dir/x.sock"},
      {"/dir/", "", "/dir"},
      {"", "x.sock", "x.sock"},
      {"", "", ""},
      {"/a/b", "../../../x", "/x"},
      {"a/b", "../../../x", "../x"},
      {"a", "..", "."},
      {"/a", "..", "/"},
      {"/a/./b", "c/.//d/", "/a/b/c/d"},
      {"/a", "b/../../c", "/c"},
      {"..", "../a", "../../a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
  }
}

// kubernetes.io is refused along with its subdomains, matched at a dot, so "xkubernetes.io"
// passes. Capitals and underscores are accepted after the slash, but the name may not start or end
// with punctuation.
TEST(IsExtendedResourceName, AcceptsOnlyDomainSlashName) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"example.com/gpu", true},
      {"nvidia.com/gpu.shared", true},
      {"a-b.c/G_p-u.1", true},
      {"kubernetes-io.example/gpu", true},
      {"xkubernetes.io/gpu", true},
      {"gpu", false},
      {"kubernetes.io/gpu", false},
      {"node.kubernetes.io/gpu", false},
      {"example.com/", false},
      {"/gpu", false},
      {"Example.com/gpu", false},
      {"-example.com/gpu", false},
      {"example..com/gpu", false},
      {"example.com/a/b", false},
      {"example.com/-gpu", false},
      {"example.com/gpu_", false},
      {"example.com/gpu x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsExtendedResourceName(c.name), c.ok) << c.name;
  }
  // The part after the slash may have 63 characters; the 64th makes it invalid.
  const std::string longest(63, 'g');
  EXPECT_TRUE(IsExtendedResourceName(absl::StrCat("example.com/", longest)));
  EXPECT_FALSE(IsExtendedResourceName(absl::StrCat("example.com/", longest, "g")));
}

// On the real folder, inside the test's private mount namespace.
class StandInKubeletTest : public ::testing::Test {
 protected:
  // The skip comes before Start, so no kubelet is started without the private folder.
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_KUBELET_DIR();
    ASSERT_TRUE(kubelet_.Start().ok());
  }
  void TearDown() override {
    kubelet_.Stop();
    // The folder is the test's own tmpfs: leave it empty for the next test.
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(kDevicePluginDir, ignored)) {
      std::filesystem::remove_all(e.path(), ignored);
    }
  }

  std::string InFolder(const std::string& name) {
    return absl::StrCat(kDevicePluginDir, "/", name);
  }

  StandInKubelet kubelet_;
};

// The plugin streams two lists, and the record must hold just the second: a-0 turned unhealthy and
// a-1 added.
TEST_F(StandInKubeletTest, RecordsRegistrationOptionsAndLatestDeviceList) {
  v1beta1::DevicePluginOptions options;
  options.set_pre_start_required(true);
  FakePlugin plugin(InFolder("p.sock"),
                    {{MakeDevice("a-0", "Healthy")},
                     {MakeDevice("a-0", "Unhealthy"), MakeDevice("a-1", "Healthy")}},
                    options);
  v1beta1::RegisterRequest request = Request("p.sock");
  request.mutable_options()->set_get_preferred_allocation_available(true);
  grpc::Status s = Register(kubelet_.socket_path(), request);
  ASSERT_TRUE(s.ok()) << s.error_message();

  // Asks for two lists on registration 0. Waiting for one could catch the record while it still
  // shows the first list.
  ASSERT_TRUE(kubelet_.WaitForDevices(0, kLimit, 2));
  std::vector<StandInKubelet::Registration> all = kubelet_.Registrations();
  ASSERT_EQ(all.size(), 1u);
  const StandInKubelet::Registration& r = all[0];
  EXPECT_EQ(r.request.resource_name(), "example.com/gpu");
  EXPECT_TRUE(r.request.has_options());
  EXPECT_TRUE(r.request.options().get_preferred_allocation_available());
  EXPECT_EQ(r.socket_path, InFolder("p.sock"));
  EXPECT_TRUE(r.answer.ok());
  // No restart has happened yet; a registration made after the first Restart has generation 1.
  EXPECT_EQ(r.generation, 0);
  ASSERT_TRUE(r.plugin_options.has_value());
  EXPECT_TRUE(r.plugin_options->pre_start_required());
  EXPECT_EQ(r.lists_received, 2);
  ASSERT_EQ(r.devices.size(), 2u);
  EXPECT_EQ(r.devices[0].id(), "a-0");
  EXPECT_EQ(r.devices[0].health(), "Unhealthy");
  EXPECT_EQ(r.devices[1].id(), "a-1");
  // ListStream stays open after its last list, so no end is recorded while the plugin lives.
  EXPECT_FALSE(r.stream_end.has_value());
}

TEST_F(StandInKubeletTest, RegistrationWithoutOptionsIsRecordedAsSuch) {
  FakePlugin plugin(InFolder("p.sock"), {{MakeDevice("a-0", "Healthy")}});
  ASSERT_TRUE(Register(kubelet_.socket_path(), Request("p.sock")).ok());
  ASSERT_TRUE(kubelet_.WaitForRegistrations(1, kLimit));
  // Unset options and empty ones read as the same values, so presence is what must be recorded.
  EXPECT_FALSE(kubelet_.Registrations()[0].request.has_options());
}

// The endpoint is always taken relative to the folder: "/p.sock" still reaches the plugin, while
// its full path gets the folder put in front twice.
TEST_F(StandInKubeletTest, DialsTheFolderJoinedWithTheEndpoint) {
  FakePlugin plugin(InFolder("p.sock"), {{MakeDevice("a-0", "Healthy")}});
  struct Case {
    std::string endpoint;
    bool ok;
  } cases[] = {
      {"p.sock", true},
      {"./p.sock", true},
      {"/p.sock", true},
      {"../device-plugins/p.sock", true},
      // Joined, the full path names a socket that does not exist.
      {InFolder("p.sock"), false},
      {"q.sock", false},
  };
  // options_calls() adds up over the cases, so this keeps the expected total: it reaches 4 with
  // the good endpoints and must stay there for the last two.
  int dialed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const std::string joined = JoinPath(kDevicePluginDir, c.endpoint);
    grpc::Status s = Register(kubelet_.socket_path(), Request(c.endpoint));
    if (c.ok) {
      EXPECT_TRUE(s.ok()) << s.error_message();
      ++dialed;
    } else {
      // A failed dial is answered UNKNOWN and names the joined path, unlike the INVALID_ARGUMENT
      // given to a malformed request.
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_TRUE(absl::StrContains(s.error_message(), joined)) << s.error_message();
    }
    EXPECT_EQ(plugin.options_calls(), dialed);
    // Failed registrations are recorded as well, so the last record belongs to this case.
    std::vector<StandInKubelet::Registration> all = kubelet_.Registrations();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().socket_path, joined);
    EXPECT_EQ(all.back().answer.error_code(), s.error_code());
  }
}

// The plugin does listen at p.sock, so an options count of 0 shows the kubelet refused before
// dialing, not that a dial failed.
TEST_F(StandInKubeletTest, RejectsBadVersionOrResourceNameWithoutDialing) {
  FakePlugin plugin(InFolder("p.sock"), {{MakeDevice("a-0", "Healthy")}});
  const v1beta1::RegisterRequest cases[] = {
      Request("p.sock", "example.com/gpu", "v1alpha"),
      Request("p.sock", "example.com/gpu", ""),
      Request("p.sock", "gpu"),
      Request("p.sock", "kubernetes.io/gpu"),
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request.ShortDebugString());
    grpc::Status s = Register(kubelet_.socket_path(), request);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
    EXPECT_EQ(kubelet_.Registrations().back().answer.error_code(),
              grpc::StatusCode::INVALID_ARGUMENT);
  }
  EXPECT_EQ(plugin.options_calls(), 0);
}

TEST_F(StandInKubeletTest, AnswersTheChosenErrorUntilToldOtherwise) {
  FakePlugin plugin(InFolder("p.sock"), {{MakeDevice("a-0", "Healthy")}});
  // The chosen error replaces the normal handling, so even a valid request gets it and the plugin
  // is not dialed.
  kubelet_.AnswerRegisterWith(grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy"));
  grpc::Status s = Register(kubelet_.socket_path(), Request("p.sock"));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "busy");
  EXPECT_EQ(plugin.options_calls(), 0);

  // OK lifts the override rather than forcing success; both attempts stay recorded in order.
  kubelet_.AnswerRegisterWith(grpc::Status::OK);
  EXPECT_TRUE(Register(kubelet_.socket_path(), Request("p.sock")).ok());
  std::vector<StandInKubelet::Registration> all = kubelet_.Registrations();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].answer.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(all[1].answer.ok());
}

// Allocate dials the given socket directly, with no registration needed. IDs must keep their order
// ("a-1,a-0", unsorted), and the empty middle container must still get a response.
TEST_F(StandInKubeletTest, AllocatesForEachContainer) {
  FakePlugin plugin(InFolder("p.sock"), {});
  absl::StatusOr<v1beta1::AllocateResponse> r =
      kubelet_.Allocate(InFolder("p.sock"), {{"a-1", "a-0"}, {}, {"b-2"}});
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ(r->container_responses_size(), 3);
  EXPECT_EQ(r->container_responses(0).envs().at("IDS"), "a-1,a-0");
  EXPECT_EQ(r->container_responses(1).envs().at("IDS"), "");
  EXPECT_EQ(r->container_responses(2).envs().at("IDS"), "b-2");

  absl::StatusOr<v1beta1::AllocateResponse> none =
      kubelet_.Allocate(InFolder("none.sock"), {{"a-0"}});
  EXPECT_EQ(none.status().code(), absl::StatusCode::kUnavailable);
}

// Covers what a plugin sees of a restart: its socket file is deleted, its stream ends, and the
// kubelet's socket is a new one at the same path.
TEST_F(StandInKubeletTest, RestartDeletesFilesNotFoldersAndServesANewSocket) {
  auto plugin = std::make_unique<FakePlugin>(InFolder("p.sock"),
                                             std::vector<std::vector<v1beta1::Device>>{
                                                 {MakeDevice("a-0", "Healthy")}});
  ASSERT_TRUE(Register(kubelet_.socket_path(), Request("p.sock")).ok());
  ASSERT_TRUE(kubelet_.WaitForDevices(0, kLimit));
  std::ofstream(InFolder("stray")) << "x";
  ASSERT_TRUE(std::filesystem::create_directory(InFolder("sub")));
  std::ofstream(InFolder("sub/kept")) << "x";
  // The path stays the same, so file identity must be compared to tell the new socket from the
  // old.
  struct stat before;
  ASSERT_EQ(stat(kubelet_.socket_path().c_str(), &before), 0);

  ASSERT_TRUE(kubelet_.Restart().ok());

  EXPECT_FALSE(Exists(InFolder("p.sock")));
  EXPECT_FALSE(Exists(InFolder("stray")));
  EXPECT_TRUE(Exists(InFolder("sub/kept")));
  struct stat after;
  ASSERT_EQ(stat(kubelet_.socket_path().c_str(), &after), 0);
  EXPECT_TRUE(S_ISSOCK(after.st_mode));
  // A freed inode number can be reused at once, so the change time counts too; either difference
  // proves a new file.
  EXPECT_TRUE(after.st_ino != before.st_ino ||
              after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
              after.st_ctim.tv_nsec != before.st_ctim.tv_nsec);
  // Records survive the restart, so index 0 is still the old plugin's. The wait avoids relying on
  // the stream's end being recorded by the time Restart returns.
  ASSERT_TRUE(kubelet_.WaitUntil(
      [](const auto& r) { return r[0].stream_end.has_value(); }, kLimit));
  EXPECT_EQ(kubelet_.Registrations()[0].stream_end->error_code(),
            grpc::StatusCode::CANCELLED);

  // The old plugin's socket is gone; a new one registers with the new kubelet.
  plugin.reset();
  FakePlugin again(InFolder("p2.sock"), {{MakeDevice("b-0", "Healthy")}});
  ASSERT_TRUE(Register(kubelet_.socket_path(), Request("p2.sock")).ok());
  // Index 1, as the old plugin's registration keeps index 0.
  ASSERT_TRUE(kubelet_.WaitForDevices(1, kLimit));
  EXPECT_EQ(kubelet_.Registrations()[1].generation, 1);
}

TEST_F(StandInKubeletTest, StopRemovesItsSocketAndEndsWaits) {
  // TearDown calls Stop again, so it must bear being repeated.
  kubelet_.Stop();
  EXPECT_FALSE(Exists(kubelet_.socket_path()));
  // Without a way out this would wait out the limit, which the test's
  // timeout is shorter than.
  EXPECT_FALSE(kubelet_.WaitForRegistrations(1, std::chrono::hours(1)));
  // Stop is final: a later Restart reports an error instead of serving again.
  EXPECT_FALSE(kubelet_.Restart().ok());
}

// The tool, run as a person would run it.
class StandInKubeletToolTest : public ::testing::Test {
 protected:
  // Waits for "serving" on stderr, so callers do not race the tool's startup. Returns null if the
  // process cannot start; if just the message is missing, the test fails but the child is still
  // returned.
  std::unique_ptr<ChildProcess> StartTool(const std::vector<std::string>& args) {
    auto child = ChildProcess::Start(STAND_IN_KUBELET_PATH, args);
    EXPECT_TRUE(child.ok()) << child.status();
    if (!child.ok()) return nullptr;
    EXPECT_TRUE((*child)->WaitForStderr("serving", kLimit)) << (*child)->Stderr();
    return std::move(*child);
  }
};

TEST_F(StandInKubeletToolTest, ReportsRegistrationDevicesAndAllocation) {
  SKIP_UNLESS_PRIVATE_KUBELET_DIR();
  std::vector<v1beta1::Device> devices;
  for (int i = 0; i < 60; ++i) {
    devices.push_back(MakeDevice(absl::StrCat("gpu-", i), "Healthy"));
  }
  // The unhealthy devices come after 60 healthy ones, so the tool's request for 50 ends at gpu-49
  // and does not reach them.
  for (int i = 0; i < 5; ++i) {
    devices.push_back(MakeDevice(absl::StrCat("mig-", i), "Unhealthy"));
  }
  const std::string plugin_socket = absl::StrCat(kDevicePluginDir, "/p.sock");
  // The socket is in the folder before the tool starts and must outlive that start, or the
  // accepted registration below would fail.
  FakePlugin plugin(plugin_socket, {devices});
  std::unique_ptr<ChildProcess> tool = StartTool({});
  ASSERT_NE(tool, nullptr);
  // Refused first: the tool goes on to the next registration.
  ASSERT_EQ(Register(absl::StrCat(kDevicePluginDir, "/kubelet.sock"),
                     Request("p.sock", "gpu"))
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  v1beta1::RegisterRequest request = Request("p.sock");
  // Creates the submessage without setting a field, so the tool prints options=present with both
  // flags false, where the refused request printed options=absent.
  request.mutable_options();
  ASSERT_TRUE(Register(absl::StrCat(kDevicePluginDir, "/kubelet.sock"), request).ok());

  // The tool ends by itself after the accepted registration. Reading Stdout after Wait gives the
  // complete output.
  ChildProcess::Exit exit = tool->Wait(kLimit);
  const std::string out = tool->Stdout();
  EXPECT_TRUE(exit.exited && exit.code == 0) << tool->Stderr();
  // Texts are searched for one by one, so their order is not checked. Those with a line break tie
  // an answer to its own registration.
  for (const char* text : {
           "resource_name=\"gpu\" options=absent\n"
           "  answer: rpc error: code = InvalidArgument desc = invalid resource name",
           "endpoint=\"p.sock\" resource_name=\"example.com/gpu\" options=present "
           "(pre_start_required=false, get_preferred_allocation_available=false)\n"
           "  answer: OK",
           "device list: 65 devices",
           "gpu: 60 devices, first gpu-0, last gpu-59",
           "mig: 5 devices, first mig-0, last mig-4",
           "health: \"Healthy\"=60 \"Unhealthy\"=5",
           "allocate 50 devices to one container: OK",
           "env COUNT=50",
           "mount /host/lib -> /lib/x read_only=true",
           "device /dev/null -> /dev/gpu0 permissions=rw",
           "annotation example.com/note=yes",
       }) {
    EXPECT_TRUE(absl::StrContains(out, text)) << text << "\nnot in:\n" << out;
  }
  std::vector<v1beta1::AllocateRequest> asked = plugin.allocations();
  // Exactly one call: the refused registration must not lead to an allocation.
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].container_requests_size(), 1);
  const auto& ids = asked[0].container_requests(0).devices_ids();
  ASSERT_EQ(ids.size(), 50);
  EXPECT_EQ(ids[0], "gpu-0");
  EXPECT_EQ(ids[49], "gpu-49");
}

// Needs no private folder, because the tool takes a folder and a time limit in seconds as
// arguments.
TEST_F(StandInKubeletToolTest, EndsOnSignalOrTimeLimitAndLeavesNoSocket) {
  struct Case {
    int signal;  // 0: none, wait for the time limit
    const char* seconds;
    // Signals follow the shell convention of 128 plus the number: SIGTERM, 15, gives 143 and
    // SIGINT, 2, gives 130.
    int code;
    const char* message;
  } cases[] = {
      {SIGTERM, "60", 128 + SIGTERM, "ended by signal"},
      {SIGINT, "60", 128 + SIGINT, "ended by signal"},
      {0, "1", 1, "within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    TempDir dir;
    std::unique_ptr<ChildProcess> tool = StartTool({dir.path(), c.seconds});
    ASSERT_NE(tool, nullptr);
    if (c.signal != 0) {
      ASSERT_TRUE(tool->Signal(c.signal).ok());
    }
    ChildProcess::Exit exit = tool->Wait(kLimit);
    // The tool must catch the signal and exit by itself; being killed by it would leave the socket
    // behind.
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_TRUE(absl::StrContains(tool->Stderr(), c.message)) << tool->Stderr();
    EXPECT_FALSE(Exists(dir.File("kubelet.sock")));
  }
}

}  // namespace
}  // namespace testing_support
