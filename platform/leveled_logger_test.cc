/*
 * Runs a helper program in a child process and judges the logger from outside: by exit status,
 * standard error and the files left behind. A separate process is needed because the logger reads
 * TMPDIR once, keeps its files open and ends the process on a fatal line. A test describes the
 * child in Child, and Spawn runs it to its end and returns an Outcome. LogFiles then checks names
 * and links against the child's pid, and ParseLines and Messages take the text apart. Tests that
 * replace /tmp, the host name or the user database need private namespaces and skip where those
 * are refused.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "tests/support/fixed_zone.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char kHelper[] = LEVELED_LOG_HELPER;
// The helper's short program name, with which its log files and links begin.
constexpr char kProgram[] = "leveled_logger_test_helper";

// Exit codes of a child that could not be set up.
constexpr int kNoNamespaces = 77;
// Spawn records this one as a test failure, while kNoNamespaces lets a test skip. Both differ from
// 0 and 2, the exit codes the tests expect of the helper itself.
constexpr int kSetupFailed = 78;

// How to start the helper.
struct Child {
  // Commands for the helper, carried out from left to right, such as "info" "before" "fatal"
  // "boom".
  std::vector<std::string> args;
  // Without a value the variable is left out; an empty string still sets it, to nothing. The tests
  // use both.
  std::optional<std::string> tmpdir;  // Unset when empty.
  // Any of these puts the child into private namespaces.
  std::string tmp_bind = {};  // A folder mounted on /tmp.
  std::string hostname = {};
  std::string passwd =
      {};  // A file mounted on /etc/passwd, the only user source.
  // How many bytes a file may grow to in the child; RLIM_INFINITY keeps the inherited limit.
  rlim_t file_size_limit = RLIM_INFINITY;
};

struct Outcome {
  pid_t pid = -1;
  int status = 0;
  std::string err;  // All the child wrote to standard error.

  // True when the child was refused its namespaces, as happens without the privilege for them.
  // That says nothing about the logger, so tests skip on it.
  bool Unsupported() const {
    return WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespaces;
  }
  // A child ended by a signal gives -1, which matches no expected exit code.
  int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// A file that cannot be opened reads as empty text, so a test fails on the comparison that follows
// and not on an exception.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before a
// child is started.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Ends a child before exec; only async-signal-safe calls.
[[noreturn]] void SetupFailed(const char* what, int code) {
  // Taken before the first write, which could change errno.
  const char* cause = strerror(errno);
  (void)!write(STDERR_FILENO, what, strlen(what));
  (void)!write(STDERR_FILENO, ": ", 2);
  (void)!write(STDERR_FILENO, cause, strlen(cause));
  (void)!write(STDERR_FILENO, "\n", 1);
  _exit(code);
}

// Runs the helper to its end and returns its wait status and standard error. Environment,
// arguments and the nsswitch file are prepared before the fork, which leaves the child little more
// than system calls to make. A setup step that fails in the child comes back as text in the pipe
// and one of the two setup exit codes.
Outcome Spawn(const Child& child) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // The test run's own TMPDIR must not leak in, or the case without one would not test that. TZ
    // is replaced by a fixed zone so that the stamps can be predicted.
    if (!absl::StartsWith(*e, "TMPDIR=") && !absl::StartsWith(*e, "TZ=")) {
      env_text.push_back(*e);
    }
  }
  env_text.push_back(absl::StrFormat("TZ=%s", testing_support::kFixedZone));
  if (child.tmpdir) env_text.push_back("TMPDIR=" + *child.tmpdir);
  // These pointers lead into the strings of env_text, which must not grow from here on. The same
  // holds for args and args_text below.
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args_text = {kHelper};
  args_text.insert(args_text.end(), child.args.begin(), child.args.end());
  std::vector<char*> args;
  for (std::string& a : args_text) args.push_back(a.data());
  args.push_back(nullptr);
  // Only these three need namespaces. A child with just a TMPDIR or a file size limit runs without
  // any privilege.
  bool isolate = !child.tmp_bind.empty() || !child.hostname.empty() ||
                 !child.passwd.empty();
  fs::path nsswitch;
  if (!child.passwd.empty()) {
    nsswitch = fs::path(child.passwd).parent_path() / "nsswitch.conf";
    // With files as the only source, a user missing from the passwd file cannot be found through
    // another service.
    WriteFile(nsswitch, "passwd: files\n");
  }

  // Opened before the mounts, which may hide a build tree under /tmp.
  const int helper = open(kHelper, O_PATH | O_CLOEXEC);
  if (helper < 0) {
    ADD_FAILURE() << "open " << kHelper << ": " << strerror(errno);
    return {};
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The copy does not inherit O_CLOEXEC, so it stays open in the helper while both original ends
    // close at exec.
    dup2(pipe_fds[1], STDERR_FILENO);
    if (isolate) {
      // A host name needs a UTS namespace as well; without one, sethostname would rename the whole
      // machine.
      int flags = CLONE_NEWNS | (child.hostname.empty() ? 0 : CLONE_NEWUTS);
      if (unshare(flags) != 0) SetupFailed("unshare", kNoNamespaces);
      // Where / is a shared mount, the binds below would otherwise spread to the namespace the
      // test runs in.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        SetupFailed("make / private", kNoNamespaces);
      }
      if (!child.tmp_bind.empty() && mount(child.tmp_bind.c_str(), "/tmp",
                                           nullptr, MS_BIND, nullptr) != 0) {
        SetupFailed("bind /tmp", kSetupFailed);
      }
      // Done after the /tmp bind, so if both were set, a passwd path under /tmp would be looked up
      // in the bound folder.
      if (!child.passwd.empty() &&
          (mount(child.passwd.c_str(), "/etc/passwd", nullptr, MS_BIND,
                 nullptr) != 0 ||
           mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND,
                 nullptr) != 0)) {
        SetupFailed("bind passwd", kSetupFailed);
      }
      if (!child.hostname.empty() &&
          sethostname(child.hostname.data(), child.hostname.size()) != 0) {
        SetupFailed("sethostname", kSetupFailed);
      }
    }
    if (child.file_size_limit != RLIM_INFINITY) {
      // Ignored, so that writing past the limit fails instead of killing.
      signal(SIGXFSZ, SIG_IGN);
      // The limit and the ignored signal both outlast the exec. The limit applies to regular
      // files, so the helper can still report its failure through the pipe.
      rlimit limit = {child.file_size_limit, child.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        SetupFailed("setrlimit", kSetupFailed);
      }
    }
    // Starts the helper by descriptor, since its path may be hidden by now. It returns only on
    // failure.
    fexecve(helper, args.data(), env.data());
    SetupFailed("fexecve", kSetupFailed);
  }
  close(helper);
  // While the parent holds a write end, the loop below would never see the end of the pipe.
  close(pipe_fds[1]);
  Outcome out;
  out.pid = pid;
  char buffer[4096];
  ssize_t n;
  // Drains the pipe before waitpid: a child that fills it blocks in write, and waiting for its
  // exit first would hang both. A read interrupted by a signal is tried again.
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0 ||
         (n < 0 && errno == EINTR)) {
    if (n > 0) out.err.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  waitpid(pid, &out.status, 0);
  if (WIFEXITED(out.status) && WEXITSTATUS(out.status) == kSetupFailed) {
    ADD_FAILURE() << "child setup: " << out.err;
  }
  return out;
}

// One line as the logger writes it, the newline taken off.
struct Line {
  char level;
  std::string stamp;  // "MMDD hh:mm:ss"
  std::string pid;    // As written, padding included.
  std::string file;
  int line;
  std::string message;
};

// The six captures follow the order of the fields in Line. The process ID is captured as seven
// characters of any kind to keep its padding: 4242 arrives with three spaces in front.
// Microseconds must be there but are not captured.
const std::regex kLinePattern(
    R"(([IWEF])(\d{4} \d{2}:\d{2}:\d{2})\.\d{6} (.{7}) ([^ :]+):(\d+)\] (.*))");

// The log lines in `text`, without the stack lines that follow a fatal one.
std::vector<Line> ParseLines(const std::string& text) {
  std::vector<Line> lines;
  if (text.empty()) return lines;
  // A missing final newline means that the last line was cut short.
  EXPECT_TRUE(absl::EndsWith(text, "\n")) << text;
  for (absl::string_view raw : absl::StrSplit(text, '\n')) {
    // Splitting leaves an empty piece behind the final newline, which is dropped here together
    // with the stack lines.
    if (raw.empty() || absl::StartsWith(raw, "    @ ")) continue;
    std::smatch m;
    std::string s(raw);
    if (!std::regex_match(s, m, kLinePattern)) {
      ADD_FAILURE() << "not a whole line: " << s;
      continue;
    }
    lines.push_back({m[1].str()[0], m[2], m[3], m[4], std::stoi(m[5]), m[6]});
  }
  return lines;
}

std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> messages;
  for (const Line& line : ParseLines(text)) messages.push_back(line.message);
  return messages;
}

// The log file of each level in `dir`, checked to be named for `pid`, with
// its "<program>.<LEVEL>" link pointing at it; fails on anything else there.
std::map<std::string, fs::path> LogFiles(const fs::path& dir, pid_t pid) {
  // Date and time are checked for their shape only. The process ID is matched exactly, so the
  // folder may hold the files of one run only.
  const std::regex name(absl::StrFormat(
      R"(%s\.[^.]+\.[A-Za-z0-9_]+\.log\.(INFO|WARNING|ERROR|FATAL)\.\d{8}-\d{6}\.%d)",
      kProgram, pid));
  std::map<std::string, fs::path> files;
  std::set<std::string> links;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string base = entry.path().filename();
    std::smatch m;
    // Links are only gathered here, as their expected names depend on which levels turn out to
    // have a file.
    if (entry.is_symlink()) {
      links.insert(base);
    } else if (std::regex_match(base, m, name) && !files.count(m[1])) {
      files[m[1]] = entry.path();
    } else {
      // A second file of a level already seen ends up here too.
      ADD_FAILURE() << "unexpected file " << base;
    }
  }
  std::set<std::string> expected_links;
  for (const auto& [level, path] : files) {
    std::string link = absl::StrFormat("%s.%s", kProgram, level);
    expected_links.insert(link);
    std::error_code error;
    // The link holds the bare file name, so it resolves wherever the folder is mounted. If it
    // cannot be read, the path is empty and the comparison fails.
    EXPECT_EQ(fs::read_symlink(dir / link, error), path.filename()) << link;
  }
  // Catches a link for a level that has no file, and a staged link left under its temporary name.
  EXPECT_EQ(links, expected_links);
  return files;
}

class LeveledLogTest : public testing::Test {
 protected:

  // A fresh empty folder in the scratch folder.
  fs::path Folder(const std::string& name) {
    // Names must differ within a test: create_directory accepts an existing folder, which would be
    // handed out again with its content.
    fs::path dir = scratch_ / name;
    fs::create_directory(dir);
    return dir;
  }

  // Must stay ahead of scratch_, which is initialised from it; members are built in the order of
  // declaration.
  testing_support::TempDir temp_;
  const fs::path scratch_ = temp_.path();
};

// Each case lists the commands, the messages expected per level file, those expected on standard
// error, and the exit code. The maps are compared whole, so a file for a level that is not listed
// fails the case. The last case mixes levels to show that each file keeps the order of the calls:
// "c" is a warning, so it follows "b" in two files and is absent from the error file.
TEST_F(LeveledLogTest, LineGoesIntoItsLevelFileAndEveryLowerOne) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::vector<std::string>> files;
    std::vector<std::string> err;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {{"info", "alpha"}, {{"INFO", {"alpha"}}}, {}, 0},
      {{"warning", "beta"}, {{"INFO", {"beta"}}, {"WARNING", {"beta"}}}, {}, 0},
      {{"error", "gamma"},
       {{"INFO", {"gamma"}}, {"WARNING", {"gamma"}}, {"ERROR", {"gamma"}}},
       {"gamma"},
       0},
      {{"fatal", "delta"},
       {{"INFO", {"delta"}},
        {"WARNING", {"delta"}},
        {"ERROR", {"delta"}},
        {"FATAL", {"delta"}}},
       {"delta"},
       2},
      {{"info", "a", "error", "b", "warning", "c", "info", "d"},
       {{"INFO", {"a", "b", "c", "d"}},
        {"WARNING", {"b", "c"}},
        {"ERROR", {"b"}}},
       {"b"},
       0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    fs::path dir = Folder(absl::StrFormat("case%d", i));
    Outcome out = Spawn({.args = c.args, .tmpdir = dir});
    EXPECT_EQ(out.ExitCode(), c.exit_code) << out.err;
    std::map<std::string, std::vector<std::string>> files;
    for (const auto& [level, path] : LogFiles(dir, out.pid)) {
      files[level] = Messages(ReadFile(path));
    }
    EXPECT_EQ(files, c.files);
    // Messages leaves out stack lines, so the fatal case compares as a single message.
    EXPECT_EQ(Messages(out.err), c.err);
  }
}

TEST_F(LeveledLogTest, LineLayout) {
  fs::path dir = Folder("logs");
  time_t before = time(nullptr);
  Outcome out = Spawn({.args = {"info", "Starting MPS GPU Manager", "warning",
                                "already ends\n"},
                       .tmpdir = dir});
  time_t after = time(nullptr);
  ASSERT_EQ(out.ExitCode(), 0) << out.err;

  // Local wall-clock stamps of every second the child may have logged in.
  std::set<std::string> line_stamps =
      testing_support::FixedZoneStamps(before, after, "%m%d %H:%M:%S");
  std::set<std::string> name_stamps =
      testing_support::FixedZoneStamps(before, after, "%Y%m%d-%H%M%S");

  std::map<std::string, fs::path> files = LogFiles(dir, out.pid);
  ASSERT_EQ(files.count("INFO"), 1u);
  std::string name = files["INFO"].filename();
  // The marker ".INFO." is 6 characters long and the stamp behind it 15: eight digits, a dash and
  // six digits.
  EXPECT_TRUE(name_stamps.count(name.substr(name.rfind(".INFO.") + 6, 15)))
      << name;
  std::string text = ReadFile(files["INFO"]);
  std::vector<Line> lines = ParseLines(text);
  // The warning is in the info file as well, so this one file shows both lines.
  ASSERT_EQ(lines.size(), 2u) << text;
  // A message that ends with a newline gets no second one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  const char expected_levels[] = {'I', 'W'};
  const std::string expected_messages[] = {"Starting MPS GPU Manager",
                                           "already ends"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, expected_levels[i]);
    EXPECT_TRUE(line_stamps.count(lines[i].stamp)) << lines[i].stamp;
    EXPECT_EQ(lines[i].pid, absl::StrFormat("%7d", out.pid));
    EXPECT_EQ(lines[i].file, "leveled_logger_test_helper.cc");
    // The exact number is left open, so that the helper can be edited without breaking this test.
    EXPECT_GT(lines[i].line, 0);
    EXPECT_EQ(lines[i].message, expected_messages[i]);
  }
}

// An unset and an empty TMPDIR must both lead to /tmp. The case's own folder is mounted there in
// the child, so the files can be read from outside and the real /tmp is left alone.
TEST_F(LeveledLogTest, WithoutTmpdirLogsIntoTmp) {
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
  };
  for (const Case& c : {Case{"unset", std::nullopt}, Case{"empty", ""}}) {
    SCOPED_TRACE(c.name);
    fs::path tmp = Folder(absl::StrFormat("tmp-%s", c.name));
    Outcome out = Spawn(
        {.args = {"info", "into tmp"}, .tmpdir = c.tmpdir, .tmp_bind = tmp});
    if (out.Unsupported()) GTEST_SKIP() << out.err;
    EXPECT_EQ(out.ExitCode(), 0) << out.err;
    std::map<std::string, fs::path> files = LogFiles(tmp, out.pid);
    ASSERT_EQ(files.count("INFO"), 1u);
    EXPECT_EQ(Messages(ReadFile(files["INFO"])),
              std::vector<std::string>{"into tmp"});
  }
}

TEST_F(LeveledLogTest, FileNameCarriesShortHostAndCleanedUserName) {
  struct Case {
    std::string hostname;
    std::string user;  // Empty: no entry for our uid.
    std::string expected_host;
    std::string expected_user;
  };
  // The host is cut at its first dot, and each character of the user that is not a letter or digit
  // becomes an underscore. ".hidden" has nothing before its dot, so the fallback name takes over,
  // as it does for a user without an entry.
  const std::vector<Case> cases = {
      {"gpu-node-7.cluster.local", "svc.gpu-plugin@x", "gpu-node-7",
       "svc_gpu_plugin_x"},
      {"plainhost", "", "plainhost", "unknownuser"},
      {".hidden", "root", "unknownhost", "root"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.hostname + " " + c.user);
    fs::path dir = Folder(absl::StrFormat("case%d", i));
    fs::path etc = Folder(absl::StrFormat("etc%d", i));
    std::string passwd = "nobody:x:65534:65534::/:/bin/false\n";
    if (!c.user.empty()) {
      // The logger looks up the effective user ID, which the child shares with the test because no
      // user namespace is made.
      absl::StrAppendFormat(&passwd, "%s:x:%d:0::/:/bin/sh\n", c.user,
                            geteuid());
    }
    WriteFile(etc / "passwd", passwd);
    Outcome out = Spawn({.args = {"info", "who"},
                         .tmpdir = dir,
                         .hostname = c.hostname,
                         .passwd = etc / "passwd"});
    if (out.Unsupported()) GTEST_SKIP() << out.err;
    EXPECT_EQ(out.ExitCode(), 0) << out.err;
    std::map<std::string, fs::path> files = LogFiles(dir, out.pid);
    ASSERT_EQ(files.count("INFO"), 1u);
    EXPECT_TRUE(
        absl::StartsWith(files["INFO"].filename().string(),
                         absl::StrFormat("%s.%s.%s.log.INFO.", kProgram,
                                         c.expected_host, c.expected_user)))
        << files["INFO"];
  }
}

// The last command shows that Fatal does not return: its line would follow the stack in the info
// file and break the suffix check below.
TEST_F(LeveledLogTest, FatalWritesStackEverywhereAndExitsWithTwo) {
  fs::path dir = Folder("logs");
  Outcome out =
      Spawn({.args = {"info", "before", "fatal", "boom", "info", "after"},
             .tmpdir = dir});
  EXPECT_EQ(out.ExitCode(), 2) << out.err;
  std::vector<std::string> err = absl::StrSplit(out.err, '\n');
  // The message, at least one stack line, and the empty piece behind the final newline.
  ASSERT_GE(err.size(), 3u) << out.err;
  EXPECT_TRUE(std::regex_match(err[0], kLinePattern)) << err[0];
  EXPECT_TRUE(absl::EndsWith(err[0], "] boom")) << err[0];
  // The walk goes from the caller down to main, frame after frame.
  EXPECT_EQ(err.back(), "");
  size_t caller = 0, main = 0;
  // Skips the message at index 0 and the empty last piece. Index 0 is never a stack line, so 0 can
  // stand for "not found yet".
  for (size_t i = 1; i + 1 < err.size(); ++i) {
    EXPECT_TRUE(absl::StartsWith(err[i], "    @ 0x")) << err[i];
    if (caller == 0 && absl::StrContains(err[i], "RunCommand")) caller = i;
    if (main == 0 && absl::EndsWith(err[i], "  main")) main = i;
  }
  EXPECT_TRUE(caller > 0 && caller <= 2) << out.err;
  EXPECT_EQ(main, caller + 1) << out.err;

  std::map<std::string, fs::path> files = LogFiles(dir, out.pid);
  ASSERT_EQ(files.size(), 4u);
  for (const auto& [level, path] : files) {
    SCOPED_TRACE(level);
    std::string text = ReadFile(path);
    // Ends with exactly what standard error got, and only the info file
    // has anything before it.
    ASSERT_TRUE(absl::EndsWith(text, out.err)) << text;
    std::vector<std::string> earlier;
    if (level == "INFO") earlier = {"before"};
    EXPECT_EQ(Messages(text.substr(0, text.size() - out.err.size())), earlier);
  }
}

TEST_F(LeveledLogTest, UnusableLogFileIsReportedWithCauseAndExitsWithTwo) {
  struct Case {
    const char* name;
    fs::path tmpdir;
    rlim_t file_size_limit;
    const char* failed;  // What could not be done to the file.
    int cause;
  };
  fs::path file = scratch_ / "plain-file";
  WriteFile(file, "");
  const std::vector<Case> cases = {
      {"missing folder", scratch_ / "absent", RLIM_INFINITY, "create", ENOENT},
      {"regular file", file, RLIM_INFINITY, "create", ENOTDIR},
      {"file size limit", Folder("small"), 100, "write", EFBIG},
  };
  // Longer than the 100 bytes allowed in the last case: the first write stores what fits, and the
  // attempt to write the rest fails with EFBIG.
  const std::string long_message(300, 'z');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Spawn({.args = {"info", long_message, "info", "not reached"},
                         .tmpdir = c.tmpdir,
                         .file_size_limit = c.file_size_limit});
    EXPECT_EQ(out.ExitCode(), 2) << out.err;
    // The path is compared only up to the program name, since the host, time and process ID behind
    // it vary.
    EXPECT_TRUE(absl::StrContains(
        out.err, absl::StrFormat("cannot %s log file %s/%s.", c.failed,
                                 c.tmpdir.string(), kProgram)))
        << out.err;
    EXPECT_TRUE(absl::StrContains(out.err, strerror(c.cause))) << out.err;
  }
}

// Two runs share one folder, which LogFiles would reject. The process ID in the names keeps their
// files apart even within the same second.
TEST_F(LeveledLogTest, LinkFollowsTheNewestFile) {
  fs::path dir = Folder("logs");
  Outcome first = Spawn({.args = {"info", "first"}, .tmpdir = dir});
  Outcome second = Spawn({.args = {"info", "second"}, .tmpdir = dir});
  ASSERT_EQ(first.ExitCode(), 0) << first.err;
  ASSERT_EQ(second.ExitCode(), 0) << second.err;
  fs::path link = dir / absl::StrFormat("%s.INFO", kProgram);
  EXPECT_EQ(Messages(ReadFile(link)), std::vector<std::string>{"second"});
  EXPECT_TRUE(fs::read_symlink(link).is_relative());
  // The older file stays.
  int files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    files += entry.is_regular_file() && !entry.is_symlink();
  }
  EXPECT_EQ(files, 2);
}

TEST_F(LeveledLogTest, LinkThatCannotBeMadeDoesNotStopLogging) {
  fs::path dir = Folder("logs");
  // A folder takes the link's name, and rename cannot put a link over a folder. Making the staged
  // link still works, so this also exercises its removal.
  fs::create_directory(dir / absl::StrFormat("%s.INFO", kProgram));
  Outcome out = Spawn({.args = {"info", "still logged"}, .tmpdir = dir});
  EXPECT_EQ(out.ExitCode(), 0) << out.err;
  EXPECT_TRUE(absl::StrContains(
      out.err, absl::StrFormat("cannot replace link %s/%s.INFO", dir.string(),
                               kProgram)))
      << out.err;
  int files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.is_directory()) continue;
    // A leftover staged link would lead to the log file and pass the message check, so only the
    // count can reveal it.
    ++files;
    EXPECT_EQ(Messages(ReadFile(entry.path())),
              std::vector<std::string>{"still logged"});
  }
  EXPECT_EQ(files, 1) << "a staged link was left behind";
}

// SIGKILL gives the process no chance to flush, so the files hold just what was written before
// each call returned.
TEST_F(LeveledLogTest, LoggedLinesSurviveSigkill) {
  fs::path dir = Folder("logs");
  Outcome out =
      Spawn({.args = {"info", "kept", "error", "also kept", "sigkill"},
             .tmpdir = dir});
  ASSERT_TRUE(WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGKILL)
      << out.status;
  std::map<std::string, fs::path> files = LogFiles(dir, out.pid);
  EXPECT_EQ(Messages(ReadFile(files["INFO"])),
            (std::vector<std::string>{"kept", "also kept"}));
  EXPECT_EQ(Messages(ReadFile(files["ERROR"])),
            std::vector<std::string>{"also kept"});
}

TEST_F(LeveledLogTest, ConcurrentLinesStayWholeInEveryFile) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  fs::path dir = Folder("logs");
  Outcome out = Spawn(
      {.args = {"threads", std::to_string(kThreads), std::to_string(kLines)},
       .tmpdir = dir});
  ASSERT_EQ(out.ExitCode(), 0) << out.err;
  // The long tail makes a line that was cut or mixed with another one fail to match.
  const std::regex message(R"(thread (\d+) line (\d+) x{300})");
  std::map<std::string, std::string> texts = {{"stderr", out.err}};
  for (const auto& [level, path] : LogFiles(dir, out.pid)) {
    texts[level] = ReadFile(path);
  }
  // Which line numbers of a thread each place should hold: its level is
  // line % 3 (info, warning, error).
  std::map<std::string, int> lowest_level = {
      {"INFO", 0}, {"WARNING", 1}, {"ERROR", 2}, {"stderr", 2}};
  // Also keeps the lookup by place below from meeting an unknown name, which would silently get
  // level 0.
  ASSERT_EQ(texts.size(), lowest_level.size());
  for (const auto& [place, text] : texts) {
    SCOPED_TRACE(place);
    std::vector<std::vector<int>> seen(kThreads);
    for (const Line& line : ParseLines(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line.message, m, message)) << line.message;
      seen.at(std::stoi(m[1])).push_back(std::stoi(m[2]));
    }
    std::vector<int> expected;
    for (int i = 0; i < kLines; ++i) {
      // With 300 lines a thread has 300 in the info file, 200 in the warning file (1, 2, 4, 5 and
      // so on) and 100 in the error file and on standard error (2, 5, 8 and so on).
      if (i % 3 >= lowest_level[place]) expected.push_back(i);
    }
    // Compared in order: threads may interleave, but the lines of one thread must keep their
    // sequence, with none lost or doubled.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << t;
  }
}

}  // namespace
