#pragma once
// Collects what the engine logs while it is alive.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tc_test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    std::string target;
    std::string level;  // "info", "warn", ...
    std::string message;
  };
  std::vector<Line> lines() const;
  // Messages that contain `needle`.
  std::vector<std::string> matching(const std::string& needle) const;
  size_t count(const std::string& needle) const { return matching(needle).size(); }

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tc_test
