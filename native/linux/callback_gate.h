#pragma once
// Lets the engine's callbacks through only while open. close() waits for the calls in
// flight, so once it returns no callback runs until open() again, even from a thread
// that stop had to leave behind on a server that stopped answering: the engine may
// then free what its `user` pointer points to. Two atomic operations per call.

#include <atomic>
#include <chrono>
#include <thread>

namespace trellicast::native {

class CallbackGate {
 public:
  void open() { open_.store(true); }
  void close() {
    open_.store(false);
    while (in_flight_.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  template <typename Call>
  void pass(Call&& call) {
    in_flight_.fetch_add(1);
    if (open_.load()) call();
    in_flight_.fetch_sub(1);
  }

 private:
  std::atomic<bool> open_{true};
  std::atomic<int> in_flight_{0};
};

}  // namespace trellicast::native
