#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/bridge/bridge.h"
#include "tests/support/fake_bridge_engine.h"

namespace tovlen::bridge {
namespace {

// A Protector that holds its caller inside Protect until released, and notes its own end.
class GateProtector final : public Protector {
 public:
  GateProtector(std::mutex& mu, std::condition_variable& cv, bool& inside, bool& release,
                bool& destroyed)
      : mu_(mu), cv_(cv), inside_(inside), release_(release), destroyed_(destroyed) {}
  ~GateProtector() override {
    std::lock_guard lock(mu_);
    destroyed_ = true;
  }
  bool Protect(std::int32_t) override {
    std::unique_lock lock(mu_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return release_; });
    return !destroyed_;
  }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool& inside_;
  bool& release_;
  bool& destroyed_;
};

// A Stop that empties the slot during a protect leaves that protect's Protector alive to the end.
TEST(RunnerConcurrency, ProtectKeepsItsProtectorThroughAStop) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false, destroyed = false;
  testing::FakeBridgeEngine fake;
  Runner runner(fake.ops());
  ASSERT_TRUE(runner.Start("c", std::make_shared<GateProtector>(mu, cv, inside, release, destroyed))
                  .has_value());

  Result<void> answer = Fail("not run");
  std::thread dialer([&] {
    testing::FakeRawConn conn(4);
    answer = runner.protect("tcp", "127.0.0.1:1", conn);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  runner.Stop();  // the slot held the last reference but this protect's
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(destroyed);
    release = true;
  }
  cv.notify_all();
  dialer.join();
  EXPECT_TRUE(answer.has_value());
  std::lock_guard lock(mu);
  EXPECT_TRUE(destroyed);
}

// Dials on many threads while starts and stops come and go: no race on the slot.
TEST(RunnerConcurrency, ProtectRacesStartAndStop) {
  testing::FakeBridgeEngine fake;
  Runner runner(fake.ops());
  class Yes final : public Protector {
    bool Protect(std::int32_t) override { return true; }
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> dialers;
  for (int i = 0; i < 4; ++i) {
    dialers.emplace_back([&] {
      while (!done) {
        testing::FakeRawConn conn(1);
        EXPECT_TRUE(runner.protect("tcp", "a", conn).has_value());
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(runner.Start("c", std::make_shared<Yes>()).has_value());
    runner.Stop();
  }
  done = true;
  for (auto& t : dialers) {
    t.join();
  }
}

}  // namespace
}  // namespace tovlen::bridge
