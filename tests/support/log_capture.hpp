#pragma once
// Captures the program's log records in a test.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace sorvane::test {

struct LogRecord {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

// While alive, every record of every target (all levels) is kept; on
// destruction the logger goes back to errors only.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  std::vector<LogRecord> records() const;
  // Records whose message contains `needle`.
  std::vector<LogRecord> matching(std::string_view needle) const;
  bool contains(std::string_view target, spdlog::level::level_enum level, std::string_view message) const;
  void clear();
  // Called with each record as it is logged, on the logging thread (all other
  // logging waits meanwhile): lets a test act at a chosen line.
  void set_hook(std::function<void(const LogRecord&)> hook);

  struct Store {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
    std::function<void(const LogRecord&)> hook;
  };

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace sorvane::test
