#include "window.h"

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deploy/values.h"
#include "tests/shell/recording_context.h"
#include "tests/support/fake_session_deps.h"
#include "tests/support/temp_dir.h"

namespace tovlen {
namespace {

// A Window over a real Store and a Session with fake parts. The parts but the folder are kept
// for the whole test program: the Session's background polling may outlive a test.
class WindowTest : public ::testing::Test {
 protected:
  struct Parts {
    testing::CallLog log;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<testing::FakeDeps> deps;
  };

  void SetUp() override {
    // Never freed: a detached polling task may still hold them when the program ends.
    static auto* kept = new std::vector<std::unique_ptr<Parts>>();
    kept->push_back(std::make_unique<Parts>());
    parts_ = kept->back().get();
    auto opened = store::Store::Open(dir_ / "Tovlen");
    ASSERT_TRUE(opened.has_value());
    parts_->store = std::move(*opened);
    parts_->deps = std::make_unique<testing::FakeDeps>(parts_->log, *parts_->store);
  }

  std::shared_ptr<Window> make() {
    Window::Tools tools{.newer =
                            [this](std::string_view version) {
                              asked_.push_back(std::string(version));
                              return next_;
                            },
                        .pin =
                            [this] {
                              pinned_.set_value(parts_->store->Get().Agreed);
                              return true;
                            }};
    auto w = std::make_shared<Window>(parts_->store.get(), tools);
    w->SetSession(session::Session::New(parts_->deps->Make()));
    return w;
  }

  testing::TempDir dir_;
  Parts* parts_ = nullptr;
  std::string next_;  // what the update check answers next
  std::vector<std::string> asked_;
  std::promise<bool> pinned_;  // set by pinning, with Agreed as pinning found it
};

const std::string kBot = std::string(deploy::kMessengerPrefix) + std::string(deploy::kBot);

TEST_F(WindowTest, OpenNamedLinks) {
  auto w = make();
  auto ctx = std::make_shared<testing::RecordingContext>();
  w->Open("renew");  // no context yet: nothing can open
  w->SetContext(ctx);
  for (std::string_view name : {"renew", "support", "privacy", "terms", "Renew", "", "update"}) {
    w->Open(name);
  }
  EXPECT_EQ(ctx->opened(), (std::vector<std::string>{kBot, kBot + "?start=help",
                                                     std::string(deploy::kSite) + "/privacy",
                                                     std::string(deploy::kSite) + "/terms"}));
}

TEST_F(WindowTest, UpdateKeepsTheLinkForOpen) {
  auto w = make();
  auto ctx = std::make_shared<testing::RecordingContext>();
  w->SetContext(ctx);

  next_ = "https://dl/T.dmg";
  EXPECT_TRUE(w->Update());
  EXPECT_EQ(asked_, std::vector<std::string>{"1.0.0"});
  w->Open("update");
  // A second check that finds nothing clears the kept link; "update" then opens nothing.
  next_ = "";
  EXPECT_FALSE(w->Update());
  w->Open("update");
  EXPECT_EQ(ctx->opened(), std::vector<std::string>{"https://dl/T.dmg"});
}

TEST_F(WindowTest, TelegramOpensOnlyMessengerLinks) {
  auto w = make();
  auto& backend = parts_->deps->backend;
  auto ctx = std::make_shared<testing::RecordingContext>();
  w->SetContext(ctx);
  // A failed request answers false; the Session has put the problem into the View.
  backend.link = [](std::size_t) { return Result<std::string>(Fail("network down")); };
  EXPECT_FALSE(w->Telegram());
  EXPECT_EQ(w->View().Problem, "network");

  backend.link = [](std::size_t) { return Result<std::string>(kBot + "?start=abc"); };
  EXPECT_TRUE(w->Telegram());
  backend.link = [](std::size_t) { return Result<std::string>("https://evil.example/x"); };
  EXPECT_FALSE(w->Telegram());
  EXPECT_EQ(ctx->opened(), std::vector<std::string>{kBot + "?start=abc"});
}

TEST_F(WindowTest, TelegramWithoutContextOpensNothing) {
  auto w = make();
  parts_->deps->backend.link = [](std::size_t) { return Result<std::string>(kBot + "?start=abc"); };
  EXPECT_FALSE(w->Telegram());
  auto ctx = std::make_shared<testing::RecordingContext>();
  w->SetContext(ctx);
  EXPECT_TRUE(ctx->opened().empty());
}

TEST_F(WindowTest, AgreeStoresConsentAndPinsOnRequest) {
  auto w = make();
  EXPECT_FALSE(w->Setup());
  w->Agree(false);
  EXPECT_TRUE(w->Setup());
  EXPECT_TRUE(parts_->store->Get().Agreed);
  auto pinned = pinned_.get_future();
  EXPECT_EQ(pinned.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  w->Agree(true);
  // Pinning runs in the background after the consent was stored.
  EXPECT_TRUE(pinned.get());
  EXPECT_TRUE(w->Setup());
}

TEST_F(WindowTest, BindingsSpeakJson) {
  auto w = make();
  auto b = w->Bindings();
  const std::vector<std::string> names = {
      "Agree",   "Choose", "Connect",  "Disconnect", "Open",    "Platform", "Redeem",
      "Refresh", "Setup",  "Telegram", "Update",     "Version", "View"};
  std::vector<std::string> bound;
  for (const auto& [name, fn] : b) {
    bound.push_back(name);
  }
  EXPECT_EQ(bound, names);

  auto call = [&](const std::string& name, json::Tree args = json::Tree::array()) {
    return b.at(name)(args);
  };
  EXPECT_EQ(call("Version"), "\"1.0.0\"");
  EXPECT_EQ(call("Platform"), "\"linux\"");
  EXPECT_EQ(call("Setup"), "false");
  EXPECT_EQ(call("Choose", json::Tree::array({"DE"})), "");
  EXPECT_EQ(parts_->store->Get().Country, "DE");
  EXPECT_EQ(call("View"), R"({"phase":"idle","access":"unknown","expiresAt":"","exit":"",)"
                          R"("problem":"","country":"DE"})");
  EXPECT_EQ(call("Redeem", json::Tree::array({"CODE-1"})), "true");
  EXPECT_EQ(call("Agree", json::Tree::array({false})), "");
  EXPECT_EQ(call("Setup"), "true");
  // A call with the wrong arguments is refused and changes nothing.
  EXPECT_FALSE(call("Choose", json::Tree::array({1})).has_value());
  EXPECT_FALSE(call("Agree", json::Tree::array()).has_value());
  EXPECT_FALSE(call("Open").has_value());
  EXPECT_EQ(parts_->store->Get().Country, "DE");
}

TEST_F(WindowTest, ShellCallbacksAndEmitFollowTheContext) {
  auto w = make();
  auto options = w->ShellOptions();
  EXPECT_EQ(options.Title, "Tovlen");
  EXPECT_EQ(std::vector<int>({options.Width, options.Height, options.MinWidth, options.MinHeight}),
            std::vector<int>({420, 820, 380, 720}));
  auto emit = w->Emitter();
  auto ctx = std::make_shared<testing::RecordingContext>();

  // Before the start-up callback nothing reaches the window shell.
  emit(session::View{.Phase = "idle"});
  options.OnSecondInstance({{"tovlen"}, "/"});
  EXPECT_EQ(w->Context(), nullptr);

  parts_->log.Hold("me");
  options.OnStartup(ctx);
  EXPECT_EQ(w->Context(), ctx);
  // The start-up callback started one Refresh in the background.
  parts_->log.WaitArrived("me");
  parts_->log.Open("me");

  emit(session::View{.Phase = "connecting", .Country = "DE"});
  options.OnSecondInstance({{"tovlen"}, "/"});
  EXPECT_EQ(ctx->shown(), 1);
  // The start-up Refresh may have pushed its own View too; ours is among the events.
  const std::pair<std::string, std::string> ours = {
      "view", R"({"phase":"connecting","access":"","expiresAt":"","exit":"","problem":"",)"
              R"("country":"DE"})"};
  auto events = ctx->events();
  EXPECT_NE(std::find(events.begin(), events.end(), ours), events.end());
  for (const auto& [name, json] : events) {
    EXPECT_EQ(json.find(R"("phase":"idle","access":"")"), std::string::npos) << "dropped View came";
  }
}

}  // namespace
}  // namespace tovlen
