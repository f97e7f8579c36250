/*
 * Checks plain_log by the bytes that reach standard error. The fixture fixes the time zone and
 * swaps descriptor 2 for a scratch file, the tests print, and Written reads the file back. Zone
 * and descriptor belong to the whole process, so TearDown puts both back.
 */
#include "platform/plain_logger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "tests/support/fixed_zone.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Points standard error at a scratch file in a fixed zone for each test.
class PlainLogTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* zone = getenv("TZ");
    if (zone != nullptr) saved_zone_ = zone;
    setenv("TZ", testing_support::kFixedZone, 1);
    // localtime_r need not reread TZ by itself, so the new zone is loaded here.
    tzset();
    saved_stderr_ = dup(STDERR_FILENO);
    // O_APPEND matters for the ftruncate between cases: the next write lands at offset 0, not at
    // the old offset behind a run of zero bytes.
    int fd = open((scratch_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                  0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }

  void TearDown() override {
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    if (saved_zone_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_zone_.c_str(), 1);
    }
    tzset();
  }

  // Reads through a descriptor of its own. Print calls write directly, with no buffer to flush, so
  // its line is here once it returns.
  std::string Written() {
    std::ifstream in(scratch_ / "stderr", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing_support::TempDir temp_;
  const fs::path scratch_ = temp_.path();
  std::string saved_zone_;
  int saved_stderr_ = -1;
};

TEST_F(PlainLogTest, LineIsLocalDateTimeAndMessage) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Loading NVML", "Loading NVML"},
      {"already ends\n", "already ends"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_EQ(ftruncate(STDERR_FILENO, 0), 0);
    time_t before = time(nullptr);
    plain_log::Print(c.message);
    time_t after = time(nullptr);
    // The second may change during Print, so the stamp is checked against a set made from both
    // readings.
    std::set<std::string> prefixes =
        testing_support::FixedZoneStamps(before, after, "%Y/%m/%d %H:%M:%S ");
    std::string line = Written();
    // The stamp takes 20 characters: 10 for the date, 8 for the time and 2 spaces. An empty
    // message still gives 21 with its newline.
    ASSERT_GE(line.size(), 20u) << line;
    EXPECT_TRUE(prefixes.count(line.substr(0, 20))) << line;
    EXPECT_EQ(line.substr(20), c.shown + "\n");
  }
}

TEST_F(PlainLogTest, FatalPrintsThenExitsWithOne) {
  // Fatal runs in a child process, whose standard error gtest captures for the pattern.
  EXPECT_EXIT(plain_log::Fatal("cannot start the plugin"),
              testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "cannot start the plugin\n$");
}

TEST_F(PlainLogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  // Long enough that a torn write would show in the middle of a line.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) {
        plain_log::Print(
            absl::StrFormat("thread %d line %d %s", t, i, payload));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::regex pattern(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d+) line (\d+) x{300})");
  std::vector<std::vector<int>> seen(kThreads);
  std::string text = Written();
  ASSERT_TRUE(!text.empty() && text.back() == '\n');
  // Without this the split would end in an empty piece, which the pattern rejects.
  text.pop_back();
  for (absl::string_view raw : absl::StrSplit(text, '\n')) {
    std::string line(raw);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
    seen.at(std::stoi(m[1])).push_back(std::stoi(m[2]));
  }
  // Each thread must show 0 to 499 in order, which rules out lost, repeated and reordered lines.
  std::vector<int> expected;
  for (int i = 0; i < kLines; ++i) expected.push_back(i);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << t;
}

}  // namespace
