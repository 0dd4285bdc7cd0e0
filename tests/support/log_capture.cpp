/*
 * Adds a sink to the engine's log for as long as the object lives and stores each message that
 * reaches it. Readers search a copy taken under the sink's mutex, so other threads can keep
 * logging meanwhile.
 */
#include "support/log_capture.h"

#include "common/log.h"

namespace tc_test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with mutex_ held, so it must not lock again. The message only views its
  // text, hence the string copies.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto lv = spdlog::level::to_string_view(msg.level);
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), std::string(lv.data(), lv.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { trellicast::log::add_sink(sink_); }
LogCapture::~LogCapture() { trellicast::log::remove_sink(sink_); }

std::vector<LogCapture::Line> LogCapture::lines() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::matching(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& l : sink_->snapshot())
    if (l.message.find(needle) != std::string::npos) out.push_back(l.message);
  return out;
}

}  // namespace tc_test
