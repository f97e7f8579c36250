// A kubelet-side process for tests that kill it: opens STREAMS ListAndWatch
// streams on SOCKET, spread over CONNECTIONS connections, reads the first
// list of each, writes "ready" to standard error, then holds them all until
// it is killed or a minute has passed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api.grpc.pb.h"
#include "platform/unix_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOCKET STREAMS CONNECTIONS\n", argv[0]);
    return 2;
  }
  const std::string socket = argv[1];
  const int streams = std::atoi(argv[2]);
  const int connections = std::atoi(argv[3]);
  if (streams < 1 || connections < 1) return 2;

  std::vector<std::unique_ptr<v1beta1::DevicePlugin::Stub>> stubs;
  for (int i = 0; i < connections; ++i) {
    stubs.push_back(v1beta1::DevicePlugin::NewStub(platform::DialUnix(socket)));
  }
  // Never ended by the holder itself: only its death may close them.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<v1beta1::ListAndWatchResponse>>> readers;
  for (int i = 0; i < streams; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(90));
    readers.push_back(stubs[i % connections]->ListAndWatch(contexts.back().get(), v1beta1::Empty()));
    v1beta1::ListAndWatchResponse list;
    if (!readers.back()->Read(&list) || list.devices_size() == 0) {
      std::fprintf(stderr, "stream %d got no device list\n", i);
      return 1;
    }
  }
  std::fprintf(stderr, "ready\n");
  // Bounded, so a holder whose test died does not linger.
  sleep(60);
  // Left open, as a kubelet that dies leaves them.
  std::_Exit(0);
}
