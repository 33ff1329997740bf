#include "internal/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <regex>

#include "platform/json/json.h"
#include "tests/support/temp_dir.h"

namespace tovlen::store {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The member names of the state file, in file order.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  std::regex key(R"re("([A-Za-z]+)":)re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator();
       ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
const std::regex kSecret("^[0-9a-f]{64}$");

TEST(Store, FirstStartMakesFolderAndIdentifiers) {
  TempDir tmp;
  const auto folder = tmp / "a" / "Tovlen";
  auto store = Store::Open(folder);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(folder / "state.json"), 0600u);

  const State s = (*store)->Get();
  EXPECT_TRUE(std::regex_match(s.DeviceID, kUuid)) << s.DeviceID;
  EXPECT_TRUE(std::regex_match(s.DeviceSecret, kSecret)) << s.DeviceSecret;
  EXPECT_EQ(ReadFile(folder / "state.json"),
            R"({"deviceId":")" + s.DeviceID + R"(","deviceSecret":")" + s.DeviceSecret + R"("})");
}

TEST(Store, KnownIdentifiersAreKeptAndFileUntouched) {
  TempDir tmp;
  const std::string text =
      R"({"deviceSecret":"s","deviceId":"d","token":"t","entries":["https://x/v1"],"extra":1})";
  WriteFile(tmp / "state.json", text);
  ::chmod((tmp / "state.json").c_str(), 0644);
  struct stat before {};
  ::stat((tmp / "state.json").c_str(), &before);

  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store.has_value());
  const State s = (*store)->Get();
  EXPECT_EQ(s.DeviceID, "d");
  EXPECT_EQ(s.DeviceSecret, "s");
  EXPECT_EQ(s.Token, "t");
  EXPECT_EQ(s.Entries, std::vector<std::string>{"https://x/v1"});
  EXPECT_EQ(ReadFile(tmp / "state.json"), text);
  struct stat after {};
  ::stat((tmp / "state.json").c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(std::filesystem::exists(tmp / "state.json.tmp"));
}

TEST(Store, BrokenOrPartialFilesGiveFreshIdentifiers) {
  struct Case {
    std::string_view file;
    std::vector<std::string> keys;  // members of the rewritten file, in order
    std::string token;              // the token kept from the file
  };
  const auto cases = std::to_array<Case>({
      {R"({"deviceId":"d","token":"t","country":"DE","proxyOn":true})",
       {"deviceId", "deviceSecret", "token", "country", "proxyOn"},
       "t"},
      {R"({"deviceId":"d","deviceSecret":"","token":"t"})",
       {"deviceId", "deviceSecret", "token"},
       "t"},
      {"not json at all", {"deviceId", "deviceSecret"}, ""},
      {R"({"deviceId":"d","deviceSecret":"s","token":"t"} trailing)",
       {"deviceId", "deviceSecret"},
       ""},
      {R"({"deviceId":"d","deviceSecret":"s","tok)", {"deviceId", "deviceSecret"}, ""},
      {R"([1,2])", {"deviceId", "deviceSecret"}, ""},
      {"", {"deviceId", "deviceSecret"}, ""},
      {R"({"deviceId":7,"deviceSecret":"s","token":"t"})",
       {"deviceId", "deviceSecret", "token"},
       "t"},
  });
  for (const auto& c : cases) {
    TempDir tmp;
    WriteFile(tmp / "state.json", c.file);
    auto store = Store::Open(tmp.path());
    ASSERT_TRUE(store.has_value()) << c.file;
    const State s = (*store)->Get();
    EXPECT_NE(s.DeviceID, "d") << c.file;
    EXPECT_TRUE(std::regex_match(s.DeviceID, kUuid)) << c.file;
    EXPECT_TRUE(std::regex_match(s.DeviceSecret, kSecret)) << c.file;
    EXPECT_EQ(s.Token, c.token) << c.file;
    const std::string written = ReadFile(tmp / "state.json");
    EXPECT_EQ(keysOf(written), c.keys) << c.file << " -> " << written;
    State reread;
    EXPECT_TRUE(Decode(written, reread).has_value());
    EXPECT_EQ(reread, s) << c.file;
  }
}

TEST(Store, UpdateWritesMembersInFieldOrderAndLeavesOutEmptyOnes) {
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store.has_value());
  auto& st = **store;
  st.Update([](State& s) {
    s.Agreed = true;
    s.ProxyOn = true;
  });
  EXPECT_EQ(keysOf(ReadFile(tmp / "state.json")),
            (std::vector<std::string>{"deviceId", "deviceSecret", "proxyOn", "agreed"}));
  st.Update([](State& s) {
    s.ProxyOn = false;
    s.Entries = {};
    s.Country = "<&>";
    s.Token = "tok";
  });
  const std::string text = ReadFile(tmp / "state.json");
  EXPECT_EQ(keysOf(text),
            (std::vector<std::string>{"deviceId", "deviceSecret", "token", "country", "agreed"}));
  EXPECT_NE(text.find(R"("country":"\u003c\u0026\u003e")"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(modeOf(tmp / "state.json"), 0600u);
}

TEST(Store, UnknownMembersAreGoneAfterTheNextSave) {
  TempDir tmp;
  WriteFile(tmp / "state.json", R"({"deviceId":"d","deviceSecret":"s","future":{"x":1}})");
  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store.has_value());
  (*store)->Update([](State& s) { s.Country = "DE"; });
  EXPECT_EQ(ReadFile(tmp / "state.json"), R"({"deviceId":"d","deviceSecret":"s","country":"DE"})");
}

TEST(Store, GetReturnsAnIndependentCopy) {
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store.has_value());
  auto& st = **store;
  st.Update([](State& s) { s.Entries = {"a"}; });
  State copy = st.Get();
  copy.Entries.push_back("b");
  copy.Token = "mine";
  EXPECT_EQ(st.Get().Entries, std::vector<std::string>{"a"});
  st.Update([](State& s) { s.Entries.push_back("c"); });
  EXPECT_EQ(copy.Entries, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(st.Get().Token.empty());
}

TEST(Store, FailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store.has_value());
  auto& st = **store;
  const std::string before = ReadFile(tmp / "state.json");
  // A folder where the temporary file must go makes every save fail, even for root.
  std::filesystem::create_directory(tmp / "state.json.tmp");
  st.Update([](State& s) { s.Country = "DE"; });
  EXPECT_EQ(st.Get().Country, "DE");
  EXPECT_EQ(ReadFile(tmp / "state.json"), before);
  std::filesystem::remove(tmp / "state.json.tmp");
  st.Update([](State& s) { s.Token = "t"; });
  State reread;
  ASSERT_TRUE(Decode(ReadFile(tmp / "state.json"), reread).has_value());
  EXPECT_EQ(reread.Country, "DE");
  EXPECT_EQ(reread.Token, "t");
}

TEST(Store, ReadOnlyFolderKeepsTheChangeInMemory) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes into read-only folders";
  }
  TempDir tmp;
  auto store = Store::Open(tmp / "s");
  ASSERT_TRUE(store.has_value());
  const std::string before = ReadFile(tmp / "s" / "state.json");
  ::chmod((tmp / "s").c_str(), 0500);
  (*store)->Update([](State& s) { s.ProxyOn = true; });
  EXPECT_TRUE((*store)->Get().ProxyOn);
  EXPECT_EQ(ReadFile(tmp / "s" / "state.json"), before);
}

TEST(Store, OpenFailsWhenTheFolderCannotBeMade) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  auto store = Store::Open(tmp / "file" / "Tovlen");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().text().rfind("store: ", 0), 0u) << store.error().text();

  auto onFile = Store::Open(tmp / "file");
  EXPECT_FALSE(onFile.has_value());
}

TEST(Store, OpenFailsWhenTheFirstSaveFails) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "state.json.tmp");
  EXPECT_FALSE(Store::Open(tmp.path()).has_value());
}

// A state file that cannot be read counts as no file; the save over it then fails, and Open
// reports that as an error rather than throwing.
TEST(Store, UnreadableStateFileIsAnErrorNotACrash) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "state.json");
  auto store = Store::Open(tmp.path());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().text().rfind("store: ", 0), 0u) << store.error().text();
}

TEST(Store, IdentifiersHaveTheirShapes) {
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(std::regex_match(uuid(), kUuid));
    EXPECT_TRUE(std::regex_match(secret(32), kSecret));
  }
  EXPECT_EQ(secret(12).size(), 24u);
  EXPECT_NE(secret(32), secret(32));
}

}  // namespace
}  // namespace tovlen::store
