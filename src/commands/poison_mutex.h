#pragma once
// A mutex that stays broken once a holder failed (threw) while holding it, so
// later callers get an error instead of touching half-updated state.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "common/error.h"

namespace trellicast {

inline constexpr const char* kPoisonedLockMessage = "poisoned lock: another task failed inside";

class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (m_ == nullptr) return;
      // Unwinding out of the critical section: whatever it guarded may be half done.
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true);
      m_->mu_.unlock();
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* m) : m_(m), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* m_;
    int exceptions_;
  };

  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Takes the lock; answers kPoisonedLockMessage (and holds nothing) when broken.
  Result<Guard> lock() {
    mu_.lock();
    if (poisoned_.load()) {
      mu_.unlock();
      return Error(kPoisonedLockMessage);
    }
    return Guard(this);
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace trellicast
