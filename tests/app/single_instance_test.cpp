// The one-copy guard with real lock files and local sockets: a second claim
// finds the first, its request reaches the first copy's callback, and a
// released guard (before a relaunch) lets the next copy in.

#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <future>

#include "support/process.h"
#include "support/qt/qt_app.h"

using trellicast::SingleInstance;

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { tc_test::qt_app(); }
  tc_test::TempDir tmp;
  QString dir = QString::fromStdString(tmp.path());
  const QString name = "app.example.test";
};

TEST_F(SingleInstanceTest, SecondClaimAsksTheFirstToShowAndReleaseLetsTheNextIn) {
  auto first = SingleInstance::claim(dir, name);
  ASSERT_TRUE(first.ok()) << first.error().render();
  ASSERT_TRUE(*first) << "the first claim runs";
  int shown = 0;
  (*first)->on_show_requested([&] { ++shown; });

  auto second = SingleInstance::claim(dir, name);
  ASSERT_TRUE(second.ok()) << second.error().render();
  EXPECT_FALSE(*second) << "the lock is taken";
  // The first copy answers from its event loop, so ask from another thread.
  auto asked = std::async(std::launch::async, [&] { return SingleInstance::ask_to_show(dir, name); });
  ASSERT_TRUE(tc_test::eventually(
      [&] {
        QCoreApplication::processEvents();
        return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(10)));
  auto st = asked.get();
  EXPECT_TRUE(st.ok()) << st.error().render();
  EXPECT_EQ(shown, 1);

  (*first)->release();
  auto next = SingleInstance::claim(dir, name);
  ASSERT_TRUE(next.ok()) << next.error().render();
  EXPECT_TRUE(*next) << "a released guard lets the relaunched copy in";
  EXPECT_EQ(QFile(dir + "/" + name + ".lock").permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
}

TEST_F(SingleInstanceTest, NobodyAnsweringIsAnError) {
  auto first = SingleInstance::claim(dir, name);
  ASSERT_TRUE(first.ok() && *first);
  first->reset();  // gone: neither lock nor socket
  auto st = SingleInstance::ask_to_show(dir, name);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().render().find("cannot reach the running copy"), std::string::npos) << st.error().render();
}

}  // namespace
