#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/store/store.h"
#include "tests/support/temp_dir.h"

namespace tovlen::store {
namespace {

// Many writers and a reader of the file: every change lands, and the file is one well-formed
// state after every write, never a mixture of two.
TEST(StoreConcurrency, ParallelUpdatesAllLandAndTheFileStaysWhole) {
  testing::TempDir tmp;
  auto opened = Store::Open(tmp.path());
  ASSERT_TRUE(opened.has_value());
  Store& store = **opened;
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!done) {
      State s;
      const std::string text = testing::ReadFile(tmp / "state.json");
      if (!Decode(text, s).has_value() || s.DeviceID.empty()) {
        ++badReads;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        store.Update(
            [&](State& s) { s.Entries.push_back(std::to_string(t) + "/" + std::to_string(i)); });
        (void)store.Get();
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }
  done = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
  State final;
  ASSERT_TRUE(Decode(testing::ReadFile(tmp / "state.json"), final).has_value());
  EXPECT_EQ(final.Entries.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(final, store.Get());
}

}  // namespace
}  // namespace tovlen::store
