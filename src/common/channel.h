#pragma once
// Channels between threads: many senders, one receiver, closable from either
// end. The unbounded kind never blocks its senders (native capture threads
// send on it); the bounded kind makes its senders wait while it is full; the
// dropping kind never blocks either and lets the oldest value go when full.
//
//   auto [tx, rx] = unbounded_channel<int>();
//   tx.send(1);             // false once the receiver is gone
//   rx.recv();              // blocks; nullopt once every sender is gone and the queue is empty
//   rx.recv(stop_token);    // the same, and nullopt as soon as a stop is requested

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace trellicast {

namespace detail {

template <typename T>
class ChannelState {
 public:
  explicit ChannelState(size_t capacity, bool drop_oldest = false)
      : capacity_(capacity), drop_oldest_(drop_oldest) {}

  bool send(T&& value) {
    std::optional<T> evicted;  // destroyed after the lock is released
    std::unique_lock lock(mu_);
    if (drop_oldest_) {
      if (receiver_alive_ && queue_.size() >= capacity_) {
        evicted.emplace(std::move(queue_.front()));
        queue_.pop_front();
        dropped_.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (capacity_ != 0) {
      not_full_.wait(lock, [&] { return !receiver_alive_ || queue_.size() < capacity_; });
    }
    if (!receiver_alive_) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits until `deadline` (or forever when absent). Sets `closed` when the
  // channel has ended.
  std::optional<T> recv(std::optional<std::chrono::steady_clock::time_point> deadline, bool& closed) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !queue_.empty() || senders_ == 0; };
    if (deadline) {
      if (!not_empty_.wait_until(lock, *deadline, ready)) {
        closed = false;
        return std::nullopt;
      }
    } else {
      not_empty_.wait(lock, ready);
    }
    if (queue_.empty()) {
      closed = true;
      return std::nullopt;
    }
    closed = false;
    std::optional<T> out(std::move(queue_.front()));
    queue_.pop_front();
    const bool bounded = capacity_ != 0 && !drop_oldest_;
    lock.unlock();
    if (bounded) not_full_.notify_one();
    return out;
  }

  // Waits with no deadline until a value, the channel's end or a stop request
  // (which wins over queued values).
  std::optional<T> recv(const std::stop_token& stop) {
    // Registered before the lock is taken: it runs at once when the stop has
    // already been requested, and it takes the lock itself.
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0 || stop.stop_requested(); });
    if (queue_.empty() || stop.stop_requested()) return std::nullopt;
    std::optional<T> out(std::move(queue_.front()));
    queue_.pop_front();
    const bool bounded = capacity_ != 0 && !drop_oldest_;
    lock.unlock();
    if (bounded) not_full_.notify_one();
    return out;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::unique_lock lock(mu_);
    if (--senders_ != 0) return;
    lock.unlock();
    not_empty_.notify_all();
  }
  // Drops what is queued: nobody will read it.
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_alive_ = false;
      dropped.swap(queue_);
    }
    not_full_.notify_all();
  }
  bool receiver_alive() const {
    std::lock_guard lock(mu_);
    return receiver_alive_;
  }
  size_t queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const size_t capacity_;  // 0: unbounded
  const bool drop_oldest_;
  std::atomic<uint64_t> dropped_{0};
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  size_t senders_ = 1;
  bool receiver_alive_ = true;
};

}  // namespace detail

// Sending side. Copies are further senders; the channel ends for the receiver
// when the last one is destroyed or closed.
template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) s_->add_sender();
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { close(); }

  // False (and the value dropped) when the receiver is gone. Blocks only on a
  // full bounded channel.
  bool send(T value) const { return s_ && s_->send(std::move(value)); }
  bool receiver_alive() const { return s_ && s_->receiver_alive(); }
  void close() {
    if (s_) s_->drop_sender();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

enum class RecvStatus { Ok, Timeout, Closed };

template <typename T>
struct TimedRecv {
  RecvStatus status;
  std::optional<T> value;
};

// Receiving side; not copyable.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks for the next value; nullopt once the channel has ended.
  std::optional<T> recv() {
    bool closed = true;
    return s_ ? s_->recv(std::nullopt, closed) : std::nullopt;
  }
  // Also nullopt as soon as `stop` is requested.
  std::optional<T> recv(const std::stop_token& stop) { return s_ ? s_->recv(stop) : std::nullopt; }
  TimedRecv<T> recv_for(std::chrono::steady_clock::duration timeout) {
    if (!s_) return {RecvStatus::Closed, std::nullopt};
    bool closed = false;
    auto v = s_->recv(std::chrono::steady_clock::now() + timeout, closed);
    if (v) return {RecvStatus::Ok, std::move(v)};
    return {closed ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
  }
  size_t queued() const { return s_ ? s_->queued() : 0; }
  // How many values a dropping channel has let go so far.
  uint64_t dropped() const { return s_ ? s_->dropped() : 0; }
  // Senders see the channel as gone from now on; queued values are dropped.
  void close() {
    if (s_) s_->drop_receiver();
    s_.reset();
  }
  bool valid() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(s), Receiver<T>(s)};
}

// Holds at most `capacity` values (at least 1); a send to a full channel
// drops the oldest queued value instead of waiting.
template <typename T>
std::pair<Sender<T>, Receiver<T>> dropping_channel(size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity, true);
  return {Sender<T>(s), Receiver<T>(s)};
}

// Capacity must be at least 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace trellicast
