#include "internal/wire/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"
#include "tests/internal/wire/fakes.h"

namespace tovlen::wire {
namespace {

using testing::Recorder;

json::Tree parse(const std::string& text) {
  auto tree = json::Parse(text);
  EXPECT_TRUE(tree.has_value()) << text;
  return tree.value_or(json::Tree());
}

// Elements that are not bridged stay exactly as they are, and nothing is drawn for them.
TEST(Bridge, LeavesOtherOutboundsAlone) {
  const std::vector<std::string> lists = {
      R"([])",
      R"({"type":"vless","tls":{"reality":{}}})",  // not a list at all
      R"([{"type":"vless","tls":{"enabled":true}}])",
      R"([{"type":"vless","tls":{"reality":null}}])",
      R"([{"type":"vless","tls":{"reality":"on"}}])",
      R"([{"type":"vless","tls":{"reality":[{}]}}])",
      R"([{"type":"vless","tls":"reality"}])",
      R"([{"type":"vless","reality":{}}])",
      R"([{"type":"VLESS","tls":{"reality":{}}}])",
      R"([{"type":["vless"],"tls":{"reality":{}}}])",
      R"([{"tls":{"reality":{}}}])",
      R"(["vless",7,null,[{"type":"vless","tls":{"reality":{}}}]])",
      R"([{"type":"trojan","tls":{"reality":{}}}])",
  };
  for (const std::string& text : lists) {
    SCOPED_TRACE(text);
    json::Tree list = parse(text);
    const json::Tree before = list;
    Recorder rec;
    EXPECT_EQ(bridge(list, rec.env()), "");
    EXPECT_EQ(list, before);
    EXPECT_TRUE(rec.calls.empty());
  }
}

struct UpstreamCase {
  const char* name;
  std::string outbound;
  std::string upstream;  // the document's one outbound
};

// How the members of a bridged outbound reach its upstream outbound.
TEST(Bridge, CopiesServerMembersIntoTheUpstreamOutbound) {
  const std::vector<UpstreamCase> cases = {
      {"the empty reality object: every copied key null, the defaults",
       R"({"type":"vless","tls":{"reality":{}}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":null,"port":null,"users":[{"encryption":"none","id":null}]}]},)"
       R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":null,"serverName":null,"shortId":null},)"
       R"("security":"reality"},"tag":""})"},
      {"disabled flags are not read",
       R"({"type":"vless","tag":"t","tls":{"enabled":false,"utls":{"enabled":false,"fingerprint":"safari"},"reality":{"enabled":false}}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":null,"port":null,"users":[{"encryption":"none","id":null}]}]},)"
       R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"safari","publicKey":null,"serverName":null,"shortId":null},)"
       R"("security":"reality"},"tag":"t"})"},
      {"copied values keep their JSON type",
       R"({"type":"vless","tag":"t","uuid":{"a":[1,2.5]},"server":["h"],"server_port":"443",)"
       R"("tls":{"server_name":7,"reality":{"public_key":true,"short_id":12}}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":["h"],"port":"443","users":[{"encryption":"none","id":{"a":[1,2.5]}}]}]},)"
       R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":true,"serverName":7,"shortId":12},)"
       R"("security":"reality"},"tag":"t"})"},
      {"a flow beside a grpc transport",
       R"({"type":"vless","tag":"t","flow":"xtls-rprx-vision","tls":{"reality":{}},"transport":{"type":"grpc","service_name":"svc","idle_timeout":"15s"}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":null,"port":null,"users":[{"encryption":"none","flow":"xtls-rprx-vision","id":null}]}]},)"
       R"("streamSettings":{"grpcSettings":{"serviceName":"svc"},"network":"grpc","realitySettings":{"fingerprint":"chrome","publicKey":null,"serverName":null,"shortId":null},)"
       R"("security":"reality"},"tag":"t"})"},
      {"an empty or non-text flow is left out; grpc without a service name",
       R"({"type":"vless","tag":"t","flow":"","tls":{"reality":{}},"transport":{"type":"grpc"}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":null,"port":null,"users":[{"encryption":"none","id":null}]}]},)"
       R"("streamSettings":{"grpcSettings":{"serviceName":null},"network":"grpc","realitySettings":{"fingerprint":"chrome","publicKey":null,"serverName":null,"shortId":null},)"
       R"("security":"reality"},"tag":"t"})"},
      {"a tag that is not a string is empty; other transports give tcp",
       R"({"type":"vless","tag":5,"flow":1,"tls":{"reality":{}},"transport":{"type":"ws","path":"/p","service_name":"svc"}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":null,"port":null,"users":[{"encryption":"none","id":null}]}]},)"
       R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":null,"serverName":null,"shortId":null},)"
       R"("security":"reality"},"tag":""})"},
      {"a transport type in other letter case gives tcp",
       R"({"type":"vless","tag":"t","tls":{"reality":{}},"transport":{"type":"GRPC","service_name":"svc"}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":null,"port":null,"users":[{"encryption":"none","id":null}]}]},)"
       R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":null,"serverName":null,"shortId":null},)"
       R"("security":"reality"},"tag":"t"})"},
      {"a transport that is not an object gives tcp",
       R"({"type":"vless","tag":"t","tls":{"reality":{}},"transport":"grpc"})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":null,"port":null,"users":[{"encryption":"none","id":null}]}]},)"
       R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":null,"serverName":null,"shortId":null},)"
       R"("security":"reality"},"tag":"t"})"},
      {"fingerprints that are empty, not text or not in an object give chrome",
       R"({"type":"vless","tag":"t","tls":{"utls":{"fingerprint":""},"reality":{}}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":null,"port":null,"users":[{"encryption":"none","id":null}]}]},)"
       R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":null,"serverName":null,"shortId":null},)"
       R"("security":"reality"},"tag":"t"})"},
      {"a fingerprint that is a number gives chrome",
       R"({"type":"vless","tag":"t","tls":{"utls":{"fingerprint":3},"reality":{}}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":null,"port":null,"users":[{"encryption":"none","id":null}]}]},)"
       R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":null,"serverName":null,"shortId":null},)"
       R"("security":"reality"},"tag":"t"})"},
      {"a fingerprint holder that is not an object gives chrome",
       R"({"type":"vless","tag":"t","tls":{"utls":"firefox","reality":{}}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":null,"port":null,"users":[{"encryption":"none","id":null}]}]},)"
       R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":null,"serverName":null,"shortId":null},)"
       R"("security":"reality"},"tag":"t"})"},
  };
  for (const UpstreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::Tree list = json::Tree::array({parse(c.outbound)});
    Recorder rec;
    const std::string text = bridge(list, rec.env());
    const json::Tree doc = parse(text);
    ASSERT_TRUE(doc.is_object()) << text;
    ASSERT_EQ(doc["outbounds"].size(), 1u);
    EXPECT_EQ(json::Write(doc["outbounds"][0]), c.upstream);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"port", "secret", "secret"}));
  }
}

// The whole document and the link outbound for one bridged outbound, here with a port of 0
// from FreePort, which is written as it came, and an escaped log path.
TEST(Bridge, WritesTheDocumentAndTheLinkOutbound) {
  json::Tree list =
      parse(R"([{"type":"direct","tag":"d"},)"
            R"({"type":"vless","tag":"x<y>","connect_timeout":"20s","tls":{"reality":{}}}])");
  Recorder rec;
  rec.nextPort = 0;
  Env env = rec.env();
  env.Log = "/cfg/a&b/wire.log";
  const std::string text = bridge(list, env);
  EXPECT_EQ(
      text,
      R"({"inbounds":[{"listen":"127.0.0.1","port":0,"protocol":"socks","settings":{"accounts":[{"pass":"s2","user":"s1"}],)"
      R"("auth":"password","ip":"127.0.0.1","udp":true},"tag":"in-x\u003cy\u003e"}],)"
      R"("log":{"access":"none","error":"/cfg/a\u0026b/wire.log","loglevel":"warning"},)"
      R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":null,"port":null,"users":[{"encryption":"none","id":null}]}]},)"
      R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":null,"serverName":null,"shortId":null},)"
      R"("security":"reality"},"tag":"x\u003cy\u003e"}],)"
      R"("routing":{"rules":[{"inboundTag":["in-x\u003cy\u003e"],"outboundTag":"x\u003cy\u003e"}]}})");
  EXPECT_EQ(
      json::Write(list),
      R"([{"tag":"d","type":"direct"},)"
      R"({"password":"s2","server":"127.0.0.1","server_port":0,"tag":"x\u003cy\u003e","type":"socks","username":"s1","version":"5"}])");
}

// Tags are not judged: two bridged outbounds without a tag give two links with the same tag.
TEST(Bridge, RepeatsMissingTags) {
  json::Tree list =
      parse(R"([{"type":"vless","tls":{"reality":{}}},{"type":"vless","tls":{"reality":{}}}])");
  Recorder rec;
  const json::Tree doc = parse(bridge(list, rec.env()));
  ASSERT_EQ(doc["inbounds"].size(), 2u);
  EXPECT_EQ(doc["inbounds"][0]["tag"], "in-");
  EXPECT_EQ(doc["inbounds"][1]["tag"], "in-");
  EXPECT_EQ(doc["inbounds"][1]["port"], 40002);
  EXPECT_EQ(list[0]["tag"], "");
  EXPECT_EQ(list[1]["tag"], "");
  EXPECT_EQ(list[1]["username"], "s3");
  EXPECT_EQ(
      json::Write(doc["routing"]),
      R"({"rules":[{"inboundTag":["in-"],"outboundTag":""},{"inboundTag":["in-"],"outboundTag":""}]})");
}

}  // namespace
}  // namespace tovlen::wire
