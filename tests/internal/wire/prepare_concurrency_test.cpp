#include "internal/wire/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "tests/support/free_port.h"

namespace tovlen::wire {
namespace {

// 12 random bytes as 24 lower-case hex characters.
std::string secret() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return {};
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Several connect attempts preparing at once share only the Env's operations; each gets a
// complete result of its own.
TEST(PrepareConcurrency, ParallelPreparationsAreIndependent) {
  const std::string server =
      R"({"inbounds":[{"type":"mixed","listen_port":2080,"users":[{"username":"u","password":"p"}]}],)"
      R"("experimental":{"cache_file":{"enabled":true}},)"
      R"("outbounds":[{"type":"vless","tag":"a","tls":{"reality":{}}},{"type":"selector","tag":"s","outbounds":["a","b"]},)"
      R"({"type":"vless","tag":"b","tls":{"reality":{}},"transport":{"type":"grpc"}}]})";
  Env env;
  env.Port = testing::FreePort();
  env.Cache = "/cfg/cache.db";
  env.FreePort = testing::FreePort;
  env.Secret = secret;
  env.Log = "/cfg/wire.log";

  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::vector<Prepared>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto got = Prepare(server, env);
        if (got) {
          results[t].push_back(std::move(*got));
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }

  const std::regex hex24("^[0-9a-f]{24}$");
  std::set<std::string> secrets;
  for (const auto& perThread : results) {
    ASSERT_EQ(perThread.size(), static_cast<std::size_t>(kEach));
    for (const Prepared& p : perThread) {
      EXPECT_EQ(p.Probe, (Probe{2080, "u", "p"}));
      auto primary = json::Parse(p.Primary);
      auto doc = json::Parse(p.Bridge);
      ASSERT_TRUE(primary.has_value() && doc.has_value());
      ASSERT_EQ((*doc)["inbounds"].size(), 2u);
      for (int k = 0; k < 2; ++k) {
        const auto& link = (*primary)["outbounds"][k == 0 ? 0 : 2];
        const auto& account = (*doc)["inbounds"][k]["settings"]["accounts"][0];
        const std::string user = link["username"], pass = link["password"];
        EXPECT_TRUE(std::regex_match(user, hex24)) << user;
        EXPECT_TRUE(std::regex_match(pass, hex24)) << pass;
        EXPECT_EQ(account["user"], user);
        EXPECT_EQ(account["pass"], pass);
        EXPECT_EQ(link["server_port"], (*doc)["inbounds"][k]["port"]);
        EXPECT_GT(link["server_port"].get<double>(), 0);
        secrets.insert(user);
        secrets.insert(pass);
      }
    }
  }
  // Every credential is drawn afresh.
  EXPECT_EQ(secrets.size(), static_cast<std::size_t>(kThreads * kEach * 4));
}

}  // namespace
}  // namespace tovlen::wire
