/*
 * Keeps a copy of each emitted event behind a mutex, so a test may read the list while another
 * thread emits.
 */
#pragma once
// An application handle that records every event it is asked to emit.

#include <mutex>
#include <string>
#include <vector>

#include "commands/app_handle.h"

namespace tc_test {

class RecordingApp : public trellicast::AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  trellicast::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so an emit that is made to fail still shows up in
    // events().
    events_.push_back({std::string(event), payload});
    if (fail_) return trellicast::Error("no window to deliver to");
    return {};
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    // events() takes the lock itself; holding mu_ here too would deadlock, as the mutex is not
    // recursive.
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  void set_failing(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  bool fail_ = false;
};

}  // namespace tc_test
