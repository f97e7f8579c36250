#ifndef TESTS_LOG_FILES_H_
#define TESTS_LOG_FILES_H_

#include <string>
#include <vector>

namespace testing_support {

// The text of the file that the link "<folder>/<program>.<level>" points to,
// or "" when there is none.
std::string ReadLog(const std::string& folder, const std::string& program,
                    const std::string& level);

// The messages of a leveled log's lines (what follows "] "), in order.
std::vector<std::string> LogMessages(const std::string& log);

}  // namespace testing_support

#endif  // TESTS_LOG_FILES_H_
