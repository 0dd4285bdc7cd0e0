/*
 * Checks how unbounded, bounded and dropping channels behave at their edges. Values travel from
 * one or more senders to a receiver, which sees the end only once every sender is gone and the
 * queue is empty. A full bounded channel makes the sender wait, while a full dropping one discards
 * its oldest value. Closing the receiver makes later sends return false.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace trellicast {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DrainsQueuedValuesBeforeReportingTheEnd) {
  auto [tx, rx] = unbounded_channel<int>();
  Sender<int> tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  tx.close();
  EXPECT_EQ(rx.recv_for(0ms).value, 1);
  EXPECT_EQ(rx.recv_for(0ms).status, RecvStatus::Ok);        // 2
  // A copied sender counts on its own: with tx closed but tx2 open, an empty queue gives Timeout,
  // not Closed.
  EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::Timeout);  // tx2 still open
  tx2.close();
  EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::Closed);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsQuietlyOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<std::string>();
  rx.close();
  EXPECT_FALSE(tx.send("dropped"));
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, RecvWakesWhenTheLastSenderGoesAway) {
  auto [tx, rx] = unbounded_channel<int>();
  // Moving tx leaves the thread holding the only sender, so its close alone ends the wait.
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.close();
  });
  EXPECT_EQ(rx.recv_for(5s).status, RecvStatus::Closed);
  t.join();
}

TEST(Channel, BoundedSendWaitsWhileFullAndGivesUpWhenTheReceiverLeaves) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  std::atomic<int> phase{0};
  std::thread producer([&, tx = std::move(tx)] {
    EXPECT_TRUE(tx.send(3));  // waits for room
    phase = 1;
    EXPECT_FALSE(tx.send(4));  // full again: waits, then the receiver goes
    phase = 2;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(phase.load(), 0);
  EXPECT_EQ(rx.recv(), 1);
  while (phase.load() != 1) std::this_thread::yield();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(phase.load(), 1);
  // This must come before the join: the producer is blocked sending 4 into the full queue of 2 and
  // 3, and nothing else would free it.
  rx.close();
  producer.join();
  EXPECT_EQ(phase.load(), 2);
}

TEST(Channel, DroppingSendNeverWaitsAndLetsTheOldestGo) {
  auto [tx, rx] = dropping_channel<std::vector<int>>(3);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(tx.send({i, i}));  // a full channel does not block
  // With room for 3, the five sends push out 1 and 2 and leave 3, 4 and 5.
  EXPECT_EQ(rx.dropped(), 2u);
  EXPECT_EQ(rx.recv(), (std::vector<int>{3, 3}));  // whole values, the newest kept
  EXPECT_TRUE(tx.send({6, 6}));
  EXPECT_EQ(rx.dropped(), 2u);
  EXPECT_EQ(rx.recv(), (std::vector<int>{4, 4}));
  EXPECT_EQ(rx.recv(), (std::vector<int>{5, 5}));
  EXPECT_EQ(rx.recv(), (std::vector<int>{6, 6}));
  rx.close();
  EXPECT_FALSE(tx.send({7}));
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx]() {
      for (int i = 0; i < kEach; ++i) tx.send({p, i});
    });
  }
  // The threads hold copies; if the original stayed open, recv would never report the end and the
  // loop below would hang.
  tx.close();
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto v = rx.recv()) {
    EXPECT_EQ(v->second, next[static_cast<size_t>(v->first)]++);
    ++total;
  }
  EXPECT_EQ(total, kProducers * kEach);
  for (auto& t : producers) t.join();
}

}  // namespace
}  // namespace trellicast
