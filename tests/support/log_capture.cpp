/*
 * Collects the program's log records in a shared Store while a test runs. The constructor installs
 * the logger with the given filter and a CaptureSink. That sink copies each record's logger name,
 * level and text into the Store under its mutex, then calls the test's hook after the lock is
 * released. Readers copy the records under the same mutex and search the copy. The destructor
 * reinstalls the logger with an empty filter and without passing the sink.
 */
#include "support/log_capture.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "core/logging.hpp"

namespace sorvane::test {
namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogRecord record{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                     std::string(msg.payload.data(), msg.payload.size())};
    // The hook is copied under the lock and called after it is released, so a hook may call
    // set_hook, records or clear without deadlocking. The base sink's own mutex is still held
    // during sink_it_, so other threads' logging waits while the hook runs.
    std::function<void(const LogRecord&)> hook;
    {
      std::lock_guard lock(store_->mutex);
      store_->records.push_back(record);
      hook = store_->hook;
    }
    if (hook) hook(record);
  }
  void flush_() override {}

 private:
  // The Store is shared with LogCapture, so the sink and the test's reads reach the same records.
  std::shared_ptr<LogCapture::Store> store_;
};

}  // namespace

LogCapture::LogCapture(std::string_view filter) : store_(std::make_shared<Store>()) {
  log::install(filter, log::ColorStyle::never, std::make_shared<CaptureSink>(store_));
}

LogCapture::~LogCapture() { log::install("", log::ColorStyle::never); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(store_->mutex);
  return store_->records;
}

std::vector<LogRecord> LogCapture::matching(std::string_view needle) const {
  std::vector<LogRecord> out;
  // records() returns a copy, so this scan runs without holding the store's mutex.
  for (auto& r : records()) {
    if (r.message.find(needle) != std::string::npos) out.push_back(r);
  }
  return out;
}

bool LogCapture::contains(std::string_view target, spdlog::level::level_enum level, std::string_view message) const {
  for (auto& r : records()) {
    if (r.target == target && r.level == level && r.message == message) return true;
  }
  return false;
}

void LogCapture::set_hook(std::function<void(const LogRecord&)> hook) {
  std::lock_guard lock(store_->mutex);
  store_->hook = std::move(hook);
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mutex);
  store_->records.clear();
}

}  // namespace sorvane::test
