// stand_in_kubelet [FOLDER [SECONDS]]: a kubelet's registration for a person
// trying a device plugin. Serves FOLDER/kubelet.sock (FOLDER defaults to the
// kubelet's device plugin folder), prints the first registrations and the
// device list of the first one accepted, asks the plugin to allocate its
// first 50 devices to one container and prints the answer. Exits 0 when all
// of that worked, 1 when it failed or took longer than SECONDS (default 20),
// and 128 + the signal's number when SIGINT or SIGTERM ends it first.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "platform/unix_client.h"
#include "tests/support/stand_in_kubelet.h"

namespace {

using testing_support::StandInKubelet;
using Clock = std::chrono::steady_clock;

constexpr int kAllocateCount = 50;

std::string AnswerText(const grpc::Status& answer) {
  return answer.ok() ? "OK" : std::string(platform::FromRpcStatus(answer).message());
}

void PrintRegistration(const StandInKubelet::Registration& r) {
  const v1beta1::RegisterRequest& q = r.request;
  std::cout << "registration: version=\"" << q.version() << "\" endpoint=\""
            << q.endpoint() << "\" resource_name=\"" << q.resource_name()
            << "\" options=";
  if (q.has_options()) {
    std::cout << "present (pre_start_required=" << std::boolalpha
              << q.options().pre_start_required()
              << ", get_preferred_allocation_available="
              << q.options().get_preferred_allocation_available() << ")";
  } else {
    std::cout << "absent";
  }
  std::cout << "\n  answer: " << AnswerText(r.answer) << "\n";
}

// "<prefix>-<index>" gives "<prefix>"; an ID without a dash is its own group.
std::string Prefix(const std::string& id) {
  const size_t dash = id.rfind('-');
  return dash == std::string::npos ? id : id.substr(0, dash);
}

void PrintDevices(const std::vector<v1beta1::Device>& devices) {
  struct Group {
    int count = 0;
    std::string first, last;
  };
  std::vector<std::pair<std::string, Group>> groups;  // in order of appearance
  std::map<std::string, size_t> group_of;
  std::map<std::string, int> health;
  for (const v1beta1::Device& d : devices) {
    auto [it, added] = group_of.emplace(Prefix(d.id()), groups.size());
    if (added) groups.push_back({it->first, Group{0, d.id(), ""}});
    Group& g = groups[it->second].second;
    ++g.count;
    g.last = d.id();
    ++health[d.health()];
  }
  std::cout << "device list: " << devices.size() << " devices\n";
  for (const auto& [prefix, g] : groups) {
    std::cout << "  " << prefix << ": " << g.count << " devices, first " << g.first
              << ", last " << g.last << "\n";
  }
  std::cout << "  health:";
  for (const auto& [value, count] : health) {
    std::cout << " \"" << value << "\"=" << count;
  }
  std::cout << "\n";
}

void PrintAllocation(const v1beta1::AllocateResponse& response) {
  for (int i = 0; i < response.container_responses_size(); ++i) {
    const v1beta1::ContainerAllocateResponse& c = response.container_responses(i);
    std::cout << "container " << i << ":\n";
    // Sorted: a protobuf map has no order of its own.
    for (const auto& [k, v] : std::map<std::string, std::string>(c.envs().begin(),
                                                                 c.envs().end())) {
      std::cout << "  env " << k << "=" << v << "\n";
    }
    for (const v1beta1::Mount& m : c.mounts()) {
      std::cout << "  mount " << m.host_path() << " -> " << m.container_path()
                << " read_only=" << std::boolalpha << m.read_only() << "\n";
    }
    for (const v1beta1::DeviceSpec& d : c.devices()) {
      std::cout << "  device " << d.host_path() << " -> " << d.container_path()
                << " permissions=" << d.permissions() << "\n";
    }
    for (const auto& [k, v] : std::map<std::string, std::string>(
             c.annotations().begin(), c.annotations().end())) {
      std::cout << "  annotation " << k << "=" << v << "\n";
    }
  }
}

// Says what did not come before `deadline`; says nothing when the wait ended
// early, which only a signal does. Returns 1.
int Missed(const char* what, Clock::time_point deadline, int seconds) {
  if (Clock::now() >= deadline) {
    std::cerr << "stand-in kubelet: no " << what << " within " << seconds << " s\n";
  }
  return 1;
}

// Registration, device list, allocation, all before `deadline`, `seconds`
// from the start. 0 when all of it worked.
int Tour(StandInKubelet& kubelet, Clock::time_point deadline, int seconds) {
  size_t printed = 0;
  std::optional<size_t> accepted;
  while (!accepted.has_value()) {
    if (!kubelet.WaitForRegistrations(printed + 1, deadline - Clock::now())) {
      return Missed("accepted registration", deadline, seconds);
    }
    std::vector<StandInKubelet::Registration> all = kubelet.Registrations();
    for (; printed < all.size(); ++printed) {
      PrintRegistration(all[printed]);
      if (all[printed].answer.ok() && !accepted.has_value()) accepted = printed;
    }
    std::cout.flush();
  }
  if (!kubelet.WaitForDevices(*accepted, deadline - Clock::now())) {
    return Missed("device list", deadline, seconds);
  }
  const StandInKubelet::Registration r = kubelet.Registrations()[*accepted];
  PrintDevices(r.devices);
  std::vector<std::string> ids;
  for (const v1beta1::Device& d : r.devices) {
    if (ids.size() == kAllocateCount) break;
    ids.push_back(d.id());
  }
  std::cout << "allocate " << ids.size() << " devices to one container: ";
  absl::StatusOr<v1beta1::AllocateResponse> response =
      kubelet.Allocate(r.socket_path, {ids}, deadline - Clock::now());
  if (!response.ok()) {
    std::cout << response.status().message() << std::endl;
    return 1;
  }
  std::cout << "OK\n";
  PrintAllocation(*response);
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : testing_support::kDevicePluginDir;
  int seconds = 20;
  if (argc > 3 || (argc > 2 && (!absl::SimpleAtoi(argv[2], &seconds) || seconds <= 0))) {
    std::cerr << "usage: " << argv[0] << " [FOLDER [SECONDS]]\n";
    return 2;
  }
  // Blocked before any thread exists, so only the watcher below takes them.
  // SIGUSR1 is how main tells the watcher to end.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  StandInKubelet kubelet(folder);
  if (absl::Status s = kubelet.Start(); !s.ok()) {
    std::cerr << "stand-in kubelet: " << s.message() << "\n";
    return 1;
  }
  std::cerr << "stand-in kubelet serving " << kubelet.socket_path() << "\n";
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);

  // The signal that ended the tour, or 0.
  std::atomic<int> ended_by{0};
  std::thread watcher([&] {
    int sig = 0;
    // Main's SIGUSR1 is the way out when the tour ends by itself.
    if (sigwait(&signals, &sig) != 0 || sig == SIGUSR1) return;
    ended_by = sig;
    kubelet.Stop();
  });
  const int code = Tour(kubelet, deadline, seconds);
  pthread_kill(watcher.native_handle(), SIGUSR1);
  watcher.join();
  kubelet.Stop();
  if (code == 0) return 0;
  if (ended_by != 0) {
    std::cerr << "stand-in kubelet: ended by signal " << ended_by.load() << "\n";
    return 128 + ended_by;
  }
  return code;
}
