// Logs what its arguments say, for leveled_logger_test to inspect:
//   info|warning|error|fatal MESSAGE   one line at that level
//   threads N M                        N threads, M lines each, levels cycling
//                                      info, warning, error
//   sigkill                            killed on the spot, before exit flushes
// Commands run in order.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/strings/str_format.h"
#include "platform/leveled_logger.h"

namespace {

void LogLines(int thread, int count) {
  // Long enough that a torn write would show in the middle of a line.
  const std::string payload(300, 'x');
  for (int i = 0; i < count; ++i) {
    std::string message =
        absl::StrFormat("thread %d line %d %s", thread, i, payload);
    switch (i % 3) {
      case 0:
        leveled_log::Info(message);
        break;
      case 1:
        leveled_log::Warning(message);
        break;
      default:
        leveled_log::Error(message);
        break;
    }
  }
}

// Runs the command at argv[*i] and moves *i past its arguments; false when
// the command is unknown. Not inlined, so that a fatal stack shows a frame of
// a known name, with main below it.
ABSL_ATTRIBUTE_NOINLINE bool RunCommand(int argc, char** argv, int* i) {
  std::string_view command = argv[*i];
  if (command == "sigkill") {
    raise(SIGKILL);
  } else if (command == "threads" && *i + 2 < argc) {
    int threads = std::atoi(argv[*i + 1]);
    int lines = std::atoi(argv[*i + 2]);
    *i += 2;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(LogLines, t, lines);
    for (std::thread& worker : workers) worker.join();
  } else if (*i + 1 < argc) {
    std::string_view message = argv[++*i];
    if (command == "info") {
      leveled_log::Info(message);
    } else if (command == "warning") {
      leveled_log::Warning(message);
    } else if (command == "error") {
      leveled_log::Error(message);
    } else if (command == "fatal") {
      leveled_log::Fatal(message);
    } else {
      return false;
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!RunCommand(argc, argv, &i)) return 64;
  }
  return 0;
}
