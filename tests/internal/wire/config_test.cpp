#include "internal/wire/config.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "deploy/values.h"
#include "platform/json/json.h"
#include "tests/internal/wire/fakes.h"

namespace tovlen::wire {
namespace {

using testing::kCache;
using testing::kLog;
using testing::Recorder;

// A probe inbound as the server sends it, already in written form.
const std::string kProbeIn =
    R"({"listen_port":2080,"type":"mixed","users":[{"password":"p","username":"u"}]})";

std::string localIn(int port = 9000) {
  return R"({"listen":"127.0.0.1","listen_port":)" + std::to_string(port) +
         R"(,"set_system_proxy":true,"tag":"local-in","type":"mixed"})";
}

std::string exitCheck() {
  std::string out;
  json::AppendString(out, deploy::kExitCheck);
  return out;
}

// What the bridge step writes, by its parts.
std::string linkOut(const std::string& tag, int port, const std::string& user,
                    const std::string& pass) {
  return R"({"password":")" + pass + R"(","server":"127.0.0.1","server_port":)" +
         std::to_string(port) + R"(,"tag":")" + tag + R"(","type":"socks","username":")" + user +
         R"(","version":"5"})";
}
std::string linkIn(const std::string& tag, int port, const std::string& user,
                   const std::string& pass) {
  return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"socks","settings":{"accounts":[{"pass":")" + pass + R"(","user":")" +
         user + R"("}],"auth":"password","ip":"127.0.0.1","udp":true},"tag":"in-)" + tag + R"("})";
}
std::string rule(const std::string& tag) {
  return R"({"inboundTag":["in-)" + tag + R"("],"outboundTag":")" + tag + R"("})";
}
std::string bridgeDoc(const std::vector<std::string>& inbounds,
                      const std::vector<std::string>& outbounds,
                      const std::vector<std::string>& rules) {
  const auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
      out += (out.empty() ? "" : ",") + p;
    }
    return out;
  };
  return R"({"inbounds":[)" + join(inbounds) + R"(],"log":{"access":"none","error":")" + kLog +
         R"(","loglevel":"warning"},"outbounds":[)" + join(outbounds) +
         R"(],"routing":{"rules":[)" + join(rules) + "]}}";
}

struct Case {
  const char* name;
  std::string server;
  std::string primary;
  std::string bridge;
  Probe probe;
  std::vector<std::string> calls = {};
  int port = 9000;
  std::string cache = kCache;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"tun dropped, probe kept, local-in last, the rest untouched",
       R"({"log":{"level":"info"},"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]},
           {"type":"mixed","tag":"probe","listen":"0.0.0.0","listen_port":2080,
            "users":[{"username":"u","password":"p"}]}],
           "outbounds":[{"type":"direct","tag":"direct"},{"type":"block","tag":"block"}],
           "route":{"final":"direct","rules":[{"outbound":"direct","port":[53,443]}]}})",
       R"({"inbounds":[{"listen":"0.0.0.0","listen_port":2080,"tag":"probe","type":"mixed",)"
       R"("users":[{"password":"p","username":"u"}]},)" +
           localIn() +
           R"(],"log":{"level":"info"},"outbounds":[{"tag":"direct","type":"direct"},)"
           R"({"tag":"block","type":"block"}],"route":{"final":"direct","rules":[{"outbound":"direct","port":[53,443]}]}})",
       "",
       {2080, "u", "p"}},
      {"numbers, escapes and key order follow the writing conventions",
       R"({"inbounds":[)" + kProbeIn +
           R"(],"dns":{"t":true,"b":1.50,"a":53.0,"c":1e3,"d":-7,"e":0.25,)"
           R"("s":"<x> & \"q\" \\ \u00e9 é \u2028","f":false,"n":null,"arr":[{},[],""]}})",
       R"({"dns":{"a":53,"arr":[{},[],""],"b":1.5,"c":1000,"d":-7,"e":0.25,"f":false,"n":null,)"
       R"("s":"\u003cx\u003e \u0026 \"q\" \\ é é \u2028","t":true},"inbounds":[)" +
           kProbeIn + "," + localIn() + "]}",
       "",
       {2080, "u", "p"}},
      {"a config already in written form passes through byte for byte",
       R"({"dns":{"servers":[{"address":"tls://1.1.1.1","tag":"cf"}]},"inbounds":[)" + kProbeIn +
           R"(],"route":{"auto_detect_interface":true,"rule_set":[{"format":"binary","tag":"geo","url":"https://example.org/geo.srs?a=1\u0026b=2"}]}})",
       R"({"dns":{"servers":[{"address":"tls://1.1.1.1","tag":"cf"}]},"inbounds":[)" + kProbeIn +
           "," + localIn() +
           R"(],"route":{"auto_detect_interface":true,"rule_set":[{"format":"binary","tag":"geo","url":"https://example.org/geo.srs?a=1\u0026b=2"}]}})",
       "",
       {2080, "u", "p"}},
      {"the last probe inbound wins with all three fields; both stay",
       R"({"inbounds":[{"type":"mixed","listen_port":2080,"users":[{"username":"u1","password":"p1"}]},
           {"type":"mixed","listen_port":3080,"users":[{"username":"u2","password":"p2"},{"username":"u3","password":"p3"}]}]})",
       R"({"inbounds":[{"listen_port":2080,"type":"mixed","users":[{"password":"p1","username":"u1"}]},)"
       R"({"listen_port":3080,"type":"mixed","users":[{"password":"p2","username":"u2"},{"password":"p3","username":"u3"}]},)" +
           localIn() + "]}",
       "",
       {3080, "u2", "p2"}},
      {"mixed inbounds without a users list are no probe and stay",
       R"({"inbounds":[)" + kProbeIn +
           R"(,{"type":"mixed","listen_port":1},{"type":"mixed","listen_port":2,"users":[]},
           {"type":"mixed","listen_port":3,"users":{"username":"x"}}]})",
       R"({"inbounds":[)" + kProbeIn +
           R"(,{"listen_port":1,"type":"mixed"},{"listen_port":2,"type":"mixed","users":[]},)"
           R"({"listen_port":3,"type":"mixed","users":{"username":"x"}},)" +
           localIn() + "]}",
       "",
       {2080, "u", "p"}},
      {"a fractional listen port is truncated",
       R"({"inbounds":[{"type":"mixed","listen_port":2080.9,"users":[{"username":"u","password":"p"}]}]})",
       R"({"inbounds":[{"listen_port":2080.9,"type":"mixed","users":[{"password":"p","username":"u"}]},)" +
           localIn() + "]}",
       "",
       {2080, "u", "p"}},
      {"a negative listen port counts as a probe",
       R"({"inbounds":[{"type":"mixed","listen_port":-5.5,"users":[{"username":"u","password":"p"}]}]})",
       R"({"inbounds":[{"listen_port":-5.5,"type":"mixed","users":[{"password":"p","username":"u"}]},)" +
           localIn() + "]}",
       "",
       {-5, "u", "p"}},
      {"a listen port beyond the integer range saturates",
       R"({"inbounds":[{"type":"mixed","listen_port":1e300,"users":[{"username":"u","password":"p"}]}]})",
       R"({"inbounds":[{"listen_port":1e+300,"type":"mixed","users":[{"password":"p","username":"u"}]},)" +
           localIn() + "]}",
       "",
       {INT_MAX, "u", "p"}},
      {"a first user that is not an object gives empty credentials",
       R"({"inbounds":[{"type":"mixed","listen_port":2080,"users":["x",{"username":"v","password":"w"}]}]})",
       R"({"inbounds":[{"listen_port":2080,"type":"mixed","users":["x",{"password":"w","username":"v"}]},)" +
           localIn() + "]}",
       "",
       {2080, "", ""}},
      {"a user name that is not a string is empty",
       R"({"inbounds":[{"type":"mixed","listen_port":2080,"users":[{"username":7,"password":"p"}]}]})",
       R"({"inbounds":[{"listen_port":2080,"type":"mixed","users":[{"password":"p","username":7}]},)" +
           localIn() + "]}",
       "",
       {2080, "", "p"}},
      {"inbounds that are not objects stay in place as null",
       R"({"inbounds":["x",7,null,)" + kProbeIn + R"(,true,[1]]})",
       R"({"inbounds":[null,null,null,)" + kProbeIn + ",null,null," + localIn() + "]}",
       "",
       {2080, "u", "p"}},
      {"types and keys that differ in letter case touch nothing",
       R"({"inbounds":[{"type":"TUN"},{"Type":"tun"},{"type":"Mixed","listen_port":1,"users":[{}]},)" +
           kProbeIn +
           R"(],"outbounds":[{"type":"VLESS","tls":{"reality":{}}},{"type":"vless","TLS":{"reality":{}},"Connect_timeout":"1s"},
           {"type":"Selector","default":"a","outbounds":["a"]},{"type":"URLTest"}]})",
       R"({"inbounds":[{"type":"TUN"},{"Type":"tun"},{"listen_port":1,"type":"Mixed","users":[{}]},)" +
           kProbeIn + "," + localIn() +
           R"(],"outbounds":[{"tls":{"reality":{}},"type":"VLESS"},)"
           R"({"Connect_timeout":"1s","TLS":{"reality":{}},"connect_timeout":"20s","type":"vless"},)"
           R"({"default":"a","outbounds":["a"],"type":"Selector"},{"type":"URLTest"}]})",
       "",
       {2080, "u", "p"}},
      {"a server inbound tagged local-in stays beside ours",
       R"({"inbounds":[{"type":"mixed","tag":"local-in","listen_port":7890,"set_system_proxy":true},)" +
           kProbeIn + "]}",
       R"({"inbounds":[{"listen_port":7890,"set_system_proxy":true,"tag":"local-in","type":"mixed"},)" +
           kProbeIn + "," + localIn() + "]}",
       "",
       {2080, "u", "p"}},
      {"the cache file is placed in the settings folder and stays disabled",
       R"({"inbounds":[)" + kProbeIn +
           R"(],"experimental":{"cache_file":{"enabled":false,"path":"/srv/c.db"},"clash_api":{"external_controller":"127.0.0.1:9090"}}})",
       R"({"experimental":{"cache_file":{"enabled":false,"path":"/cfg/cache.db"},"clash_api":{"external_controller":"127.0.0.1:9090"}},"inbounds":[)" +
           kProbeIn + "," + localIn() + "]}",
       "",
       {2080, "u", "p"}},
      {"an empty cache file object gets the path only, escaped",
       R"({"inbounds":[)" + kProbeIn + R"(],"experimental":{"cache_file":{}}})",
       R"({"experimental":{"cache_file":{"path":"/tmp/\u003ca\u0026b\u003e/\"c\".db"}},"inbounds":[)" +
           kProbeIn + "," + localIn() + "]}",
       "",
       {2080, "u", "p"},
       {},
       9000,
       R"(/tmp/<a&b>/"c".db)"},
      {"a cache file that is not an object gets nothing",
       R"({"inbounds":[)" + kProbeIn +
           R"(],"experimental":{"cache_file":null,"x":{"cache_file":{}}}})",
       R"({"experimental":{"cache_file":null,"x":{"cache_file":{}}},"inbounds":[)" + kProbeIn +
           "," + localIn() + "]}",
       "",
       {2080, "u", "p"}},
      {"a cache file outside an experimental object gets nothing",
       R"({"cache_file":{},"inbounds":[)" + kProbeIn + R"(],"experimental":[{"cache_file":{}}]})",
       R"({"cache_file":{},"experimental":[{"cache_file":{}}],"inbounds":[)" + kProbeIn + "," +
           localIn() + "]}",
       "",
       {2080, "u", "p"}},
      {"vless outbounds get a connect timeout unless they name one",
       R"({"inbounds":[)" + kProbeIn +
           R"(],"outbounds":[{"type":"vless","tag":"a"},{"type":"vless","tag":"b","connect_timeout":"5s"},
           {"type":"vless","tag":"c","connect_timeout":null},{"type":"vless","tag":"d","connect_timeout":""},
           {"type":"vless","tag":"e","tls":{"enabled":true,"reality":null}}]})",
       R"({"inbounds":[)" + kProbeIn + "," + localIn() +
           R"(],"outbounds":[{"connect_timeout":"20s","tag":"a","type":"vless"},)"
           R"({"connect_timeout":"5s","tag":"b","type":"vless"},{"connect_timeout":null,"tag":"c","type":"vless"},)"
           R"({"connect_timeout":"","tag":"d","type":"vless"},)"
           R"({"connect_timeout":"20s","tag":"e","tls":{"enabled":true,"reality":null},"type":"vless"}]})",
       "",
       {2080, "u", "p"}},
      {"a selector becomes a url test of the exit check; other outbounds stay as they are",
       R"({"inbounds":[)" + kProbeIn +
           R"(],"outbounds":[{"type":"selector","tag":"auto","outbounds":["a","b"],"default":"a",
           "interrupt_exist_connections":true,"url":"http://old","interval":"5m","tolerance":50},
           {"type":"urltest","tag":"u","outbounds":["a"],"url":"http://server"},"x",1.0,null,[]]})",
       R"({"inbounds":[)" + kProbeIn + "," + localIn() +
           R"(],"outbounds":[{"idle_timeout":"30m","interrupt_exist_connections":true,"interval":"1m",)"
           R"("outbounds":["a","b"],"tag":"auto","tolerance":150,"type":"urltest","url":)" +
           exitCheck() +
           R"(},{"outbounds":["a"],"tag":"u","type":"urltest","url":"http://server"},"x",1,null,[]]})",
       "",
       {2080, "u", "p"}},
      {"a bridged outbound is replaced at its place with nothing of it left",
       R"({"inbounds":[)" + kProbeIn +
           R"(],"outbounds":[{"type":"direct","tag":"direct"},
           {"type":"vless","tag":"proxy","uuid":"UUID","flow":"xtls-rprx-vision","server":"example.net",
            "server_port":443,"connect_timeout":"3s","packet_encoding":"xudp",
            "tls":{"enabled":true,"server_name":"sni.example","utls":{"enabled":true,"fingerprint":"firefox"},
                   "reality":{"enabled":true,"public_key":"PK","short_id":"ab"}},
            "transport":{"type":"grpc","service_name":"svc"}},
           {"type":"selector","tag":"select","outbounds":["proxy","direct"]}]})",
       R"({"inbounds":[)" + kProbeIn + "," + localIn() +
           R"(],"outbounds":[{"tag":"direct","type":"direct"},)" +
           linkOut("proxy", 40001, "s1", "s2") +
           R"(,{"idle_timeout":"30m","interval":"1m","outbounds":["proxy","direct"],"tag":"select",)"
           R"("tolerance":150,"type":"urltest","url":)" +
           exitCheck() + "}]}",
       bridgeDoc(
           {linkIn("proxy", 40001, "s1", "s2")},
           {R"({"protocol":"vless","settings":{"vnext":[{"address":"example.net","port":443,)"
            R"("users":[{"encryption":"none","flow":"xtls-rprx-vision","id":"UUID"}]}]},)"
            R"("streamSettings":{"grpcSettings":{"serviceName":"svc"},"network":"grpc",)"
            R"("realitySettings":{"fingerprint":"firefox","publicKey":"PK","serverName":"sni.example","shortId":"ab"},)"
            R"("security":"reality"},"tag":"proxy"})"},
           {rule("proxy")}),
       {2080, "u", "p"},
       {"port", "secret", "secret"}},
      {"two bridged outbounds: port, user, pass for each in turn",
       R"({"inbounds":[)" + kProbeIn +
           R"(],"outbounds":[{"type":"vless","tag":"a","server":"a.example","server_port":443,"uuid":"ua",
             "tls":{"reality":{"public_key":"ka","short_id":"1"}}},
           {"type":"direct","tag":"d"},
           {"type":"vless","tag":"b","server":"b.example","server_port":8443,"uuid":"ub",
             "tls":{"server_name":"b.sni","reality":{}},"transport":{"type":"ws","path":"/x"}}]})",
       R"({"inbounds":[)" + kProbeIn + "," + localIn() + R"(],"outbounds":[)" +
           linkOut("a", 40001, "s1", "s2") + R"(,{"tag":"d","type":"direct"},)" +
           linkOut("b", 40002, "s3", "s4") + "]}",
       bridgeDoc(
           {linkIn("a", 40001, "s1", "s2"), linkIn("b", 40002, "s3", "s4")},
           {R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,)"
            R"("users":[{"encryption":"none","id":"ua"}]}]},"streamSettings":{"network":"tcp",)"
            R"("realitySettings":{"fingerprint":"chrome","publicKey":"ka","serverName":null,"shortId":"1"},)"
            R"("security":"reality"},"tag":"a"})",
            R"({"protocol":"vless","settings":{"vnext":[{"address":"b.example","port":8443,)"
            R"("users":[{"encryption":"none","id":"ub"}]}]},"streamSettings":{"network":"tcp",)"
            R"("realitySettings":{"fingerprint":"chrome","publicKey":null,"serverName":"b.sni","shortId":null},)"
            R"("security":"reality"},"tag":"b"})"},
           {rule("a"), rule("b")}),
       {2080, "u", "p"},
       {"port", "secret", "secret", "port", "secret", "secret"}},
      {"no outbounds member: nothing is bridged and none is made",
       R"({"inbounds":[)" + kProbeIn + "]}",
       R"({"inbounds":[)" + kProbeIn + "," + localIn() + "]}",
       "",
       {2080, "u", "p"}},
      {"outbounds that are not a list are left alone",
       R"({"inbounds":[)" + kProbeIn + R"(],"outbounds":{"type":"vless","tls":{"reality":{}}}})",
       R"({"inbounds":[)" + kProbeIn + "," + localIn() +
           R"(],"outbounds":{"tls":{"reality":{}},"type":"vless"}})",
       "",
       {2080, "u", "p"}},
      {"a local port of 0 is written as given",
       R"({"inbounds":[)" + kProbeIn + "]}",
       R"({"inbounds":[)" + kProbeIn + "," + localIn(0) + "]}",
       "",
       {2080, "u", "p"},
       {},
       0},
  };
  return all;
}

TEST(Prepare, WritesExactPrimaryAndBridgeAndFindsTheProbe) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Env env = rec.env(c.port);
    env.Cache = c.cache;
    auto got = Prepare(c.server, env);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Primary, c.primary);
    EXPECT_EQ(got->Bridge, c.bridge);
    EXPECT_EQ(got->Probe, c.probe);
    EXPECT_EQ(rec.calls, c.calls);

    // What was written reads back as the same text: nothing depends on input formatting.
    auto again = json::Parse(got->Primary);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(json::Write(*again), got->Primary);
  }
}

struct ErrorCase {
  const char* name;
  std::string server;
  std::string error;
};

// Every configuration here also holds a bridged outbound, to show that a failed preparation
// draws no port and no credentials.
const std::string kBridged = R"("outbounds":[{"type":"vless","tls":{"reality":{}}}])";

TEST(Prepare, RefusesConfigsWithoutAProbe) {
  const std::string noProbe = "config has no probe entry";
  const std::vector<ErrorCase> errors = {
      {"the literal null", "null", noProbe},
      {"an empty object", "{}", noProbe},
      {"inbounds absent", "{" + kBridged + "}", noProbe},
      {"inbounds not a list", R"({"inbounds":{"type":"mixed"},)" + kBridged + "}", noProbe},
      {"inbounds empty", R"({"inbounds":[],)" + kBridged + "}", noProbe},
      {"mixed inbounds without users",
       R"({"inbounds":[{"type":"mixed","listen_port":1},{"type":"mixed","listen_port":2,"users":[]}],)" +
           kBridged + "}",
       noProbe},
      {"the last probe's port is a string",
       R"({"inbounds":[)" + kProbeIn +
           R"(,{"type":"mixed","listen_port":"2080","users":[{"username":"u"}]}],)" + kBridged +
           "}",
       noProbe},
      {"the last probe has no port",
       R"({"inbounds":[)" + kProbeIn + R"(,{"type":"mixed","users":[{"username":"u"}]}],)" +
           kBridged + "}",
       noProbe},
      {"a port that truncates to 0",
       R"({"inbounds":[{"type":"mixed","listen_port":0.5,"users":[{}]}],)" + kBridged + "}",
       noProbe},
      {"a negative port that truncates to 0",
       R"({"inbounds":[{"type":"mixed","listen_port":-0.9,"users":[{}]}],)" + kBridged + "}",
       noProbe},
      {"users on a tun inbound",
       R"({"inbounds":[{"type":"tun","listen_port":2080,"users":[{}]}],)" + kBridged + "}",
       noProbe},
      {"a mixed type in other letter case",
       R"({"inbounds":[{"type":"MIXED","listen_port":2080,"users":[{}]}],)" + kBridged + "}",
       noProbe},
      {"a top-level array", "[" + kProbeIn + "]", "json: want an object"},
      {"a top-level string", R"("{}")", "json: want an object"},
      {"a top-level number", "42", "json: want an object"},
      {"a top-level boolean", "true", "json: want an object"},
  };
  for (const ErrorCase& c : errors) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto got = Prepare(c.server, rec.env());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_TRUE(rec.calls.empty());
  }
}

// Text that is not JSON gets the reader's own error, neither wrapped nor prefixed.
TEST(Prepare, PassesReaderErrorsOnUnchanged) {
  const std::vector<std::string> texts = {
      "",
      "   ",
      "{",
      "nope",
      R"({"inbounds":[],})",
      "{} {}",
      "{\"a\":\"\xff\"}",
      R"({"a":1e400})",
      std::string(50000, '[') + std::string(50000, ']'),
      // A very large text that never ends.
      R"({"inbounds":[)" + kProbeIn + R"(],"note":")" + std::string(4 << 20, 'a'),
  };
  // Deep nesting inside an otherwise fine inbound.
  std::string deep = R"({"inbounds":[)" + kProbeIn + ",";
  for (int i = 0; i < 40000; ++i) {
    deep += R"({"a":)";
  }
  deep += "1" + std::string(40000, '}') + "]}";

  std::vector<std::string> all = texts;
  all.push_back(deep);
  for (const std::string& text : all) {
    SCOPED_TRACE(text.substr(0, 40));
    const auto reader = json::Parse(text);
    ASSERT_FALSE(reader.has_value());
    Recorder rec;
    auto got = Prepare(text, rec.env());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), reader.error().text());
    EXPECT_TRUE(rec.calls.empty());
  }
  EXPECT_EQ(Prepare(std::string(50000, '['), Recorder().env()).error().text(),
            "json: nested too deeply");
}

// Nesting the reader accepts comes through whole.
TEST(Prepare, KeepsDeepButAcceptedNesting) {
  std::string nest;
  for (int i = 0; i < 450; ++i) {
    nest += R"({"a":[)";
  }
  nest += "1";
  for (int i = 0; i < 450; ++i) {
    nest += "]}";
  }
  Recorder rec;
  auto got = Prepare(R"({"inbounds":[)" + kProbeIn + R"(],"x":)" + nest + "}", rec.env());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Primary,
            R"({"inbounds":[)" + kProbeIn + "," + localIn() + R"(],"x":)" + nest + "}");
}

// A large configuration: thousands of bridged outbounds among others and a long text member.
TEST(Prepare, HandlesVeryLargeConfigs) {
  constexpr int kBridgedCount = 5000;
  const std::string longText(4 << 20, 'z');
  std::string server =
      R"({"inbounds":[)" + kProbeIn + R"(],"note":")" + longText + R"(","outbounds":[)";
  for (int i = 0; i < kBridgedCount; ++i) {
    const std::string tag = std::to_string(i);
    server += (i ? "," : "") + std::string(R"({"type":"direct","tag":"d)") + tag + R"("},)" +
              R"({"type":"vless","tag":"v)" + tag +
              R"(","server":"h","server_port":443,"tls":{"reality":{"public_key":"k"}}})";
  }
  server += "]}";

  Recorder rec;
  auto got = Prepare(server, rec.env());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Probe, (Probe{2080, "u", "p"}));
  EXPECT_EQ(rec.calls.size(), static_cast<std::size_t>(3 * kBridgedCount));

  auto primary = json::Parse(got->Primary);
  ASSERT_TRUE(primary.has_value()) << primary.error().text();
  EXPECT_EQ((*primary)["note"], longText);
  const auto& outbounds = (*primary)["outbounds"];
  ASSERT_EQ(outbounds.size(), static_cast<std::size_t>(2 * kBridgedCount));
  auto bridgeDocument = json::Parse(got->Bridge);
  ASSERT_TRUE(bridgeDocument.has_value()) << bridgeDocument.error().text();
  ASSERT_EQ((*bridgeDocument)["inbounds"].size(), static_cast<std::size_t>(kBridgedCount));
  for (int i = 0; i < kBridgedCount; ++i) {
    const std::string tag = "v" + std::to_string(i);
    const std::string user = "s" + std::to_string(2 * i + 1);
    const std::string pass = "s" + std::to_string(2 * i + 2);
    ASSERT_EQ(json::Write(outbounds[2 * i + 1]), linkOut(tag, 40001 + i, user, pass)) << i;
    ASSERT_EQ(json::Write((*bridgeDocument)["inbounds"][i]), linkIn(tag, 40001 + i, user, pass))
        << i;
    ASSERT_EQ((*bridgeDocument)["outbounds"][i]["tag"], tag) << i;
    ASSERT_EQ(json::Write((*bridgeDocument)["routing"]["rules"][i]), rule(tag)) << i;
  }
}

}  // namespace
}  // namespace tovlen::wire
