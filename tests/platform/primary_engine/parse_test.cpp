#include "platform/primary_engine/engine.h"

#include <gtest/gtest.h>

#include "platform/primary_engine/route.h"
#include "tests/support/fake_sysproxy.h"

namespace tovlen::primary_engine {
namespace {

class ParseTest : public ::testing::Test {
 protected:
  Result<Options> P(const std::string& doc) { return Parse(*context_, doc); }
  std::shared_ptr<Context> context_ = NewContext(std::make_shared<testing::FakeSysproxy>());
};

TEST_F(ParseTest, MinimalConfiguration) {
  auto o = P(R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1",)"
             R"("listen_port":43210,"set_system_proxy":true}],"outbounds":[{"type":"direct"}]})");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->log.disabled);
  ASSERT_EQ(o->inbounds.size(), 1u);
  EXPECT_EQ(o->inbounds[0].listen_port, 43210);
  EXPECT_TRUE(o->inbounds[0].set_system_proxy);
  EXPECT_TRUE(o->inbounds[0].tag.empty());
  ASSERT_EQ(o->outbounds.size(), 1u);
  EXPECT_EQ(o->outbounds[0].type, "direct");
  EXPECT_FALSE(o->cache_file.enabled);
}

TEST_F(ParseTest, FullConfiguration) {
  auto o = P(R"({
    "log":{"level":"warn","output":"/tmp/x.log","timestamp":true},
    "inbounds":[{"type":"mixed","tag":"probe","listen":"127.0.0.1","listen_port":2080,
                 "users":[{"username":"u","password":"p"}]}],
    "outbounds":[
      {"type":"urltest","tag":"auto","outbounds":["a","b"],"url":"https://x.test/v1/whoami",
       "interval":"1m","tolerance":150,"idle_timeout":"30m","interrupt_exist_connections":true},
      {"type":"socks","tag":"a","server":"127.0.0.1","server_port":1081,"version":"5",
       "username":"l","password":"k","connect_timeout":"20s"},
      {"type":"selector","tag":"b","outbounds":["c","d"],"default":"d"},
      {"type":"direct","tag":"c","connect_timeout":"1h30m"},
      {"type":"block","tag":"d"}],
    "route":{"rules":[{"inbound":"probe","outbound":"auto"},
                      {"ip_cidr":["10.0.0.0/8","fd00::/8"],"port":[53,853],"network":"udp",
                       "outbound":"d"}],
             "final":"c"},
    "experimental":{"cache_file":{"enabled":true,"path":"/tmp/cache.db"}}})");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->outbounds[0].interval, std::chrono::minutes(1));
  EXPECT_EQ(o->outbounds[0].tolerance, 150);
  EXPECT_EQ(o->outbounds[0].idle_timeout, std::chrono::minutes(30));
  EXPECT_TRUE(o->outbounds[0].interrupt_exist_connections);
  ASSERT_TRUE(o->outbounds[1].account);
  EXPECT_EQ(o->outbounds[1].account->username, "l");
  EXPECT_EQ(o->outbounds[1].connect_timeout, std::chrono::seconds(20));
  EXPECT_EQ(o->outbounds[2].default_member, "d");
  EXPECT_EQ(o->outbounds[3].connect_timeout, std::chrono::minutes(90));
  EXPECT_EQ(o->route.rules[0].inbound, std::vector<std::string>{"probe"});
  EXPECT_EQ(o->route.rules[1].port.size(), 2u);
  EXPECT_EQ(o->route.final_outbound, "c");
  EXPECT_TRUE(o->cache_file.enabled);
  EXPECT_EQ(o->inbounds[0].users[0].password, "p");
}

TEST_F(ParseTest, RefusesWhatItDoesNotImplement) {
  const std::string in = R"("inbounds":[{"type":"mixed","listen_port":1}])";
  const std::string out = R"("outbounds":[{"type":"direct","tag":"d"}])";
  struct Case {
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {"", "engine: json: "},
      {"[]", "engine: document: want an object"},
      {R"({"dns":{},)" + out + "}", "engine: dns: not supported"},
      {R"({"inbounds":[{"type":"tun"}],)" + out + "}",
       "engine: inbounds[0].type: inbound type \"tun\" not supported"},
      {R"({"inbounds":[{"type":"mixed","sniff":true}],)" + out + "}",
       "engine: inbounds[0].sniff: not supported"},
      {R"({"inbounds":[{"listen_port":1}],)" + out + "}", "engine: inbounds[0].type: missing"},
      {R"({"inbounds":[{"type":"mixed","listen_port":70000}],)" + out + "}",
       "engine: inbounds[0].listen_port: want an integer in 0..65535"},
      {R"({"inbounds":[{"type":"mixed","listen_port":"80"}],)" + out + "}",
       "engine: inbounds[0].listen_port: want an integer in 0..65535"},
      {R"({"inbounds":[{"type":"mixed","listen":"localhost"}],)" + out + "}",
       "engine: inbounds[0].listen: want an ip address"},
      {R"({"inbounds":[{"type":"mixed","users":[{"username":"a","uuid":"x"}]}],)" + out + "}",
       "engine: inbounds[0].users[0].uuid: not supported"},
      {R"({"inbounds":[{"type":"mixed","set_system_proxy":"yes"}],)" + out + "}",
       "engine: inbounds[0].set_system_proxy: want true or false"},
      {"{" + in + "}", "engine: outbounds: at least one outbound is needed"},
      {R"({"outbounds":[{"type":"vless","tag":"v"}]})",
       "engine: outbounds[0].type: outbound type \"vless\" not supported"},
      {R"({"outbounds":[{"type":"direct","tag":"d","detour":"x"}]})",
       "engine: outbounds[0].detour: not supported"},
      {R"({"outbounds":[{"type":"direct","connect_timeout":"soon"}]})",
       "engine: outbounds[0].connect_timeout: bad duration \"soon\""},
      {R"({"outbounds":[{"type":"direct","connect_timeout":20}]})",
       "engine: outbounds[0].connect_timeout: want a duration such as \"20s\""},
      {R"({"outbounds":[{"type":"socks","server":"h"}]})",
       "engine: outbounds[0].server_port: want an integer in 1..65535"},
      {R"({"outbounds":[{"type":"socks","server":"h","server_port":1,"version":"4"}]})",
       "engine: outbounds[0].version: only \"5\" is supported"},
      {R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"block","tag":"d"}]})",
       "engine: outbounds[1].tag: duplicate tag \"d\""},
      {R"({"outbounds":[{"type":"selector","tag":"s","outbounds":["nope"]}]})",
       "engine: outbounds[0].outbounds: unknown outbound \"nope\""},
      {R"({"outbounds":[{"type":"selector","tag":"s","outbounds":[]}]})",
       "engine: outbounds[0].outbounds: a group needs at least one member"},
      {R"({"outbounds":[{"type":"selector","tag":"s","outbounds":["d"],"default":"x"},)"
       R"({"type":"direct","tag":"d"}]})",
       "engine: outbounds[0].default: not a member: \"x\""},
      {R"({"outbounds":[{"type":"selector","tag":"a","outbounds":["b"]},)"
       R"({"type":"selector","tag":"b","outbounds":["a"]}]})",
       "engine: outbounds[0].outbounds: group contains itself"},
      {R"({"outbounds":[{"type":"urltest","tag":"u","outbounds":["d"]},{"type":"direct","tag":"d"}]})",
       "engine: outbounds[0].url: missing"},
      {R"({"outbounds":[{"type":"urltest","tag":"u","outbounds":["d"],"url":"ftp://x/"},)"
       R"({"type":"direct","tag":"d"}]})",
       "engine: outbounds[0].url: want an http or https url"},
      {R"({"outbounds":[{"type":"urltest","tag":"u","outbounds":["d"],"url":"https://x/",)"
       R"("tolerance":1.5},{"type":"direct","tag":"d"}]})",
       "engine: outbounds[0].tolerance: want an integer in 0..1000000"},
      {R"({"outbounds":[{"type":"urltest","tag":"u","outbounds":["d"],"url":"https://x/",)"
       R"("interval":"0"},{"type":"direct","tag":"d"}]})",
       "engine: outbounds[0].interval: must be longer than zero"},
      {"{" + out + R"(,"route":{"rules":[{"outbound":"x"}]}})",
       "engine: route.rules[0].outbound: unknown outbound \"x\""},
      {"{" + out + R"(,"route":{"rules":[{"domain":"a"}]}})",
       "engine: route.rules[0].outbound: missing"},
      {"{" + out + R"(,"route":{"rules":[{"geosite":"cn","outbound":"d"}]}})",
       "engine: route.rules[0].geosite: not supported"},
      {"{" + out + R"(,"route":{"rules":[{"inbound":"x","outbound":"d"}]}})",
       "engine: route.rules[0].inbound: unknown inbound \"x\""},
      {"{" + out + R"(,"route":{"rules":[{"ip_cidr":"10.0.0.0/33","outbound":"d"}]}})",
       "engine: route.rules[0].ip_cidr: bad prefix \"10.0.0.0/33\""},
      {"{" + out + R"(,"route":{"rules":[{"network":"icmp","outbound":"d"}]}})",
       "engine: route.rules[0].network: want \"tcp\" or \"udp\""},
      {"{" + out + R"(,"route":{"rules":[{"port":"80","outbound":"d"}]}})",
       "engine: route.rules[0].port: want a port or a list of ports"},
      {"{" + out + R"(,"route":{"final":"x"}})", "engine: route.final: unknown outbound \"x\""},
      {"{" + out + R"(,"route":{"auto_detect_interface":true}})",
       "engine: route.auto_detect_interface: not supported"},
      {"{" + out + R"(,"experimental":{"clash_api":{}}})",
       "engine: experimental.clash_api: not supported"},
      {"{" + out + R"(,"experimental":{"cache_file":{"enabled":true}}})",
       "engine: experimental.cache_file.path: missing"},
      {"{" + out +
           R"(,"experimental":{"cache_file":{"enabled":true,"path":"x","store_fakeip":true}}})",
       "engine: experimental.cache_file.store_fakeip: not supported"},
      {"{" + out + R"(,"log":{"level":"loud"}})", "engine: log.level: unknown level \"loud\""},
  };
  for (const auto& c : cases) {
    auto o = P(c.doc);
    ASSERT_FALSE(o) << c.doc;
    EXPECT_TRUE(o.error().text().starts_with(c.error)) << c.doc << "\n  got: " << o.error().text();
  }
}

TEST(Durations, Notation) {
  struct Case {
    const char* text;
    long long ms;  // -1: refused
  };
  const Case cases[] = {
      {"20s", 20000}, {"1m", 60000},  {"30m", 1800000}, {"1h30m", 5400000},
      {"1.5s", 1500}, {"250ms", 250}, {"0", 0},         {"2h", 7200000},
      {"", -1},       {"5", -1},      {"-1s", -1},      {"1d", -1},
      {"s", -1},      {"1.2.3s", -1}, {"1s ", -1},      {"9999999999h", -1},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(d) << c.text;
    } else {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->count(), c.ms) << c.text;
    }
  }
}

TEST(Rules, Matching) {
  auto rule = [](auto fill) {
    RuleOptions r;
    r.outbound = "x";
    fill(r);
    return r;
  };
  auto cidr = [](const char* net, int bits) { return Cidr{asio::ip::make_address(net), bits}; };
  struct Case {
    const char* name;
    RuleOptions rule;
    Metadata m;
    bool match;
  };
  const Case cases[] = {
      {"empty rule matches all", rule([](auto&) {}), {"in", {"a.test", 1}, "tcp"}, true},
      {"inbound", rule([](auto& r) { r.inbound = {"in"}; }), {"in", {"a", 1}, "tcp"}, true},
      {"other inbound", rule([](auto& r) { r.inbound = {"in"}; }), {"x", {"a", 1}, "tcp"}, false},
      {"domain exact, any case",
       rule([](auto& r) { r.domain = {"A.Test"}; }),
       {"", {"a.test", 1}, "tcp"},
       true},
      {"domain not a suffix",
       rule([](auto& r) { r.domain = {"a.test"}; }),
       {"", {"b.a.test", 1}, "tcp"},
       false},
      {"suffix matches itself",
       rule([](auto& r) { r.domain_suffix = {"a.test"}; }),
       {"", {"a.test.", 1}, "tcp"},
       true},
      {"suffix matches subdomain",
       rule([](auto& r) { r.domain_suffix = {"a.test"}; }),
       {"", {"x.a.test", 1}, "tcp"},
       true},
      {"suffix needs a label boundary",
       rule([](auto& r) { r.domain_suffix = {"a.test"}; }),
       {"", {"xa.test", 1}, "tcp"},
       false},
      {"dotted suffix only subdomains",
       rule([](auto& r) { r.domain_suffix = {".a.test"}; }),
       {"", {"a.test", 1}, "tcp"},
       false},
      {"keyword",
       rule([](auto& r) { r.domain_keyword = {"ampl"}; }),
       {"", {"example.com", 1}, "tcp"},
       true},
      {"cidr v4",
       rule([&](auto& r) { r.ip_cidr = {cidr("10.0.0.0", 8)}; }),
       {"", {"10.200.1.1", 1}, "tcp"},
       true},
      {"cidr v4 outside",
       rule([&](auto& r) { r.ip_cidr = {cidr("10.0.0.0", 9)}; }),
       {"", {"10.200.1.1", 1}, "tcp"},
       false},
      {"cidr v6",
       rule([&](auto& r) { r.ip_cidr = {cidr("fd00::", 8)}; }),
       {"", {"fd12::1", 1}, "tcp"},
       true},
      {"cidr does not resolve names",
       rule([&](auto& r) { r.ip_cidr = {cidr("127.0.0.0", 8)}; }),
       {"", {"localhost", 1}, "tcp"},
       false},
      {"address kinds are alternatives",
       rule([&](auto& r) {
         r.domain = {"a.test"};
         r.ip_cidr = {cidr("10.0.0.0", 8)};
       }),
       {"", {"10.0.0.1", 1}, "tcp"},
       true},
      {"port and domain both needed",
       rule([](auto& r) {
         r.domain = {"a.test"};
         r.port = {{443, 443}};
       }),
       {"", {"a.test", 80}, "tcp"},
       false},
      {"network", rule([](auto& r) { r.network = {"udp"}; }), {"", {"a", 53}, "tcp"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(c.rule, c.m), c.match) << c.name;
  }
}

TEST_F(ParseTest, StartRefusedInACancelledContext) {
  auto o = P(R"({"inbounds":[{"type":"mixed","listen_port":0}],"outbounds":[{"type":"direct"}]})");
  ASSERT_TRUE(o);
  auto engine = Create(context_, *o);
  ASSERT_TRUE(engine);
  context_->Cancel();
  auto started = (*engine)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "engine: context cancelled");
}

// A closed engine stays closed: starting it would leave its threads and listeners behind, with
// nothing left to stop them.
TEST_F(ParseTest, StartRefusedAfterClose) {
  auto o = P(R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen_port":0}],)"
             R"("outbounds":[{"type":"direct"}]})");
  ASSERT_TRUE(o);
  auto engine = Create(context_, *o);
  ASSERT_TRUE(engine);
  (*engine)->Close();
  auto started = (*engine)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "engine: closed");
  EXPECT_TRUE((*engine)->ListenPorts().empty());
}

}  // namespace
}  // namespace tovlen::primary_engine
