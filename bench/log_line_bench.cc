// What one info line costs: formatting and the write-through to its file.
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "benchmark/benchmark.h"
#include "platform/leveled_logger.h"

namespace {

void BM_InfoLine(benchmark::State& state) {
  for (auto _ : state) {
    leveled_log::Info("Allocate request for 2 devices of nvidia.com/gpu");
  }
}
BENCHMARK(BM_InfoLine)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The log file goes into a folder of its own, removed afterwards.
  std::string dir =
      (std::filesystem::temp_directory_path() / "log_line_bench.XXXXXX")
          .string();
  if (mkdtemp(dir.data()) == nullptr) {
    perror(("mkdtemp " + dir).c_str());
    return 1;
  }
  setenv("TMPDIR", dir.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
