#pragma once
// One thread that runs posted jobs after their delay, in time order. shutdown() drops the
// jobs still waiting and waits for a running one, so nothing runs afterwards.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace trellicast::native {

class DelayedRunner {
 public:
  DelayedRunner() = default;
  ~DelayedRunner() { shutdown(); }
  DelayedRunner(const DelayedRunner&) = delete;
  DelayedRunner& operator=(const DelayedRunner&) = delete;

  void start(std::string name) {
    if (thread_.joinable()) shutdown();  // left over from an earlier run
    std::lock_guard lock(mu_);
    if (open_) return;
    open_ = true;
    thread_ = std::thread([this, name = std::move(name)] {
      pthread_setname_np(pthread_self(), name.c_str());
      loop();
    });
  }

  // Dropped when the runner is not started.
  void post_after(std::chrono::nanoseconds delay, std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (!open_) return;
    jobs_.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
    cv_.notify_all();
  }

  void shutdown() {
    {
      std::lock_guard lock(mu_);
      open_ = false;
      jobs_.clear();
      cv_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (open_) {
      if (jobs_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = jobs_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::function<void()> job = std::move(jobs_.begin()->second);
      jobs_.erase(jobs_.begin());
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
  bool open_ = false;
  std::thread thread_;
};

}  // namespace trellicast::native
