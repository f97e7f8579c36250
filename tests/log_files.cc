/*
 * Reads a program's log file by level and strips the line prefixes, so tests can compare bare
 * messages.
 */
#include "tests/log_files.h"

#include <fstream>
#include <sstream>

namespace testing_support {

std::string ReadLog(const std::string& folder, const std::string& program,
                    const std::string& level) {
  std::ifstream in(folder + "/" + program + "." + level);
  std::stringstream text;
  // A file that failed to open adds nothing, leaving the text empty.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> messages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // Stack lines of a fatal line carry no "] ".
    size_t at = line.find("] ");
    // Indented lines are skipped even if they contain the marker. The first marker counts, so "X]
    // a] b" yields "a] b".
    if (line.size() > 1 && line[0] != ' ' && at != std::string::npos) {
      messages.push_back(line.substr(at + 2));
    }
  }
  return messages;
}

}  // namespace testing_support
