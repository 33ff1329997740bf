#include "platform/bridge_engine/config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/bridge_engine/engine.h"
#include "platform/json/json.h"

namespace tovlen::bridge_engine {
namespace {

constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The kind of document the client writes, with security "none" on the upstream outbound.
json::Tree document() {
  return json::Tree::parse(R"({
    "log": {"loglevel": "warning", "access": "none", "error": "/tmp/wire.log"},
    "inbounds": [{"tag": "in-a", "listen": "127.0.0.1", "port": 1080, "protocol": "socks",
      "settings": {"auth": "password", "udp": true, "ip": "127.0.0.1",
                   "accounts": [{"user": "u", "pass": "p"}]}}],
    "outbounds": [{"tag": "a", "protocol": "vless",
      "settings": {"vnext": [{"address": "example.net", "port": 443,
        "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "encryption": "none"}]}]},
      "streamSettings": {"network": "tcp", "security": "none"}}],
    "routing": {"rules": [{"inboundTag": ["in-a"], "outboundTag": "a"}]}
  })");
}

TEST(BridgeConfig, ReadsEveryImplementedMember) {
  auto config = ParseConfig(json::Write(document()));
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->log.level, LogLevel::kWarning);
  EXPECT_EQ(config->log.access, "");
  EXPECT_EQ(config->log.error, "/tmp/wire.log");
  ASSERT_EQ(config->inbounds.size(), 1u);
  const SocksInbound& in = config->inbounds[0];
  EXPECT_EQ(in.tag, "in-a");
  EXPECT_EQ(in.listen, "127.0.0.1");
  EXPECT_EQ(in.port, 1080);
  ASSERT_EQ(in.accounts.size(), 1u);
  EXPECT_EQ(in.accounts[0].user, "u");
  EXPECT_EQ(in.accounts[0].pass, "p");
  EXPECT_TRUE(in.udp);
  EXPECT_EQ(in.ip, "127.0.0.1");
  ASSERT_EQ(config->outbounds.size(), 1u);
  const VlessOutbound& out = config->outbounds[0];
  EXPECT_EQ(out.address, "example.net");
  EXPECT_EQ(out.port, 443);
  EXPECT_EQ(out.id, *ParseUuid(kUuid));
  EXPECT_EQ(out.id[0], 0xb8);
  EXPECT_EQ(out.id[15], 0x11);
  EXPECT_EQ(config->route("in-a"), &config->outbounds[0]);
}

TEST(BridgeConfig, LoadReadsTheWholeStream) {
  std::istringstream in(json::Write(document()));
  EXPECT_TRUE(Load(in).has_value());
  std::istringstream empty("");
  auto refused = Load(empty);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text().rfind("bridge engine: ", 0), 0u) << refused.error().text();
}

// Each change to the good document, and the text its error must hold.
TEST(BridgeConfig, RefusesWhatItDoesNotImplementByName) {
  struct Case {
    const char* pointer;  // JSON pointer of the member to change
    const char* value;    // its new JSON value; "-" removes it
    const char* error;
  };
  const Case cases[] = {
      {"/dns", "{}", "dns: not supported"},
      {"/log/loglevel", R"("verbose")", "log.loglevel: unknown level \"verbose\""},
      {"/log/loglevel", R"("Warning")", "log.loglevel: unknown level"},
      {"/log/dnsLog", "true", "log.dnsLog: not supported"},
      {"/inbounds/0/protocol", R"("http")", "inbounds[0].protocol: \"http\" is not supported"},
      {"/inbounds/0/sniffing", "{}", "inbounds[0].sniffing: not supported"},
      {"/inbounds/0/port", "65536", "inbounds[0].port: not a port"},
      {"/inbounds/0/port", "10.5", "inbounds[0].port: not a port"},
      {"/inbounds/0/port", R"("1080")", "inbounds[0].port: not a number"},
      {"/inbounds/0/listen", R"("localhost")", "inbounds[0].listen: not an ip address"},
      {"/inbounds/0/settings/auth", R"("noauth")",
       "inbounds[0].settings.auth: \"noauth\" is not supported"},
      {"/inbounds/0/settings/auth", "-", "inbounds[0].settings.auth: missing"},
      {"/inbounds/0/settings/userLevel", "0", "inbounds[0].settings.userLevel: not supported"},
      {"/inbounds/0/settings/accounts", "[]", "inbounds[0].settings.accounts: empty"},
      {"/inbounds/0/settings/accounts/0/level", "0",
       "inbounds[0].settings.accounts[0].level: not supported"},
      {"/inbounds/0/settings/accounts/0/pass", "null",
       "inbounds[0].settings.accounts[0].pass: not a string"},
      {"/inbounds/0/settings/udp", R"("yes")", "inbounds[0].settings.udp: not a boolean"},
      {"/outbounds/0/protocol", R"("freedom")", "outbounds[0].protocol: \"freedom\" is not"},
      {"/outbounds/0/mux", "{}", "outbounds[0].mux: not supported"},
      {"/outbounds/0/streamSettings/security", R"("reality")",
       "outbounds[0].streamSettings.realitySettings: missing"},
      {"/outbounds/0/streamSettings/security", R"("tls")",
       "outbounds[0].streamSettings.security: \"tls\" is not supported"},
      {"/outbounds/0/streamSettings/realitySettings", "{}",
       "outbounds[0].streamSettings.realitySettings: needs security \"reality\""},
      {"/outbounds/0/streamSettings/network", R"("grpc")",
       "outbounds[0].streamSettings.network: \"grpc\" is not supported"},
      {"/outbounds/0/streamSettings/grpcSettings", "{}",
       "outbounds[0].streamSettings.grpcSettings: not supported"},
      {"/outbounds/0/settings/vnext/0/users/0/flow", R"("xtls-rprx-vision")",
       "outbounds[0].settings.vnext[0].users[0].flow: \"xtls-rprx-vision\" is not supported"},
      {"/outbounds/0/settings/vnext/0/users/0/encryption", R"("aes")",
       "users[0].encryption: \"aes\" is not supported"},
      {"/outbounds/0/settings/vnext/0/users/0/id", R"("not-a-uuid")",
       "outbounds[0].settings.vnext[0].users[0].id: not a uuid"},
      {"/outbounds/0/settings/vnext/0/users/0/id", "null", "users[0].id: not a string"},
      {"/outbounds/0/settings/vnext/0/port", R"("443")", "vnext[0].port: not a number"},
      {"/outbounds/0/settings/vnext/0/port", "0", "vnext[0].port: not a port"},
      {"/outbounds/0/settings/vnext/0/address", "null", "vnext[0].address: not a string"},
      {"/outbounds/0/settings/vnext/1", "{}", "settings.vnext: must hold exactly one server"},
      {"/routing/domainStrategy", R"("AsIs")", "routing.domainStrategy: not supported"},
      {"/routing/rules/0/type", R"("field")", "routing.rules[0].type: not supported"},
      {"/routing/rules/0/outboundTag", R"("b")", "routing.rules[0].outboundTag: no outbound"},
      {"/routing/rules/0/inboundTag", R"("in-a")", "routing.rules[0].inboundTag: not an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + " = " + c.value);
    json::Tree doc = document();
    const json::Tree::json_pointer at(c.pointer);
    if (std::string_view(c.value) == "-") {
      doc[at.parent_pointer()].erase(at.back());
    } else {
      doc[at] = json::Tree::parse(c.value);
    }
    auto config = ParseConfig(json::Write(doc));
    ASSERT_FALSE(config.has_value());
    const std::string& text = config.error().text();
    EXPECT_EQ(text.rfind("bridge engine: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

json::Tree realityDocument(std::string_view settings) {
  json::Tree doc = document();
  doc["outbounds"][0]["streamSettings"] = json::Tree::parse(
      R"({"network":"tcp","security":"reality","realitySettings":)" + std::string(settings) + "}");
  return doc;
}

constexpr std::string_view kPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(BridgeConfig, ReadsRealitySettings) {
  auto config = ParseConfig(json::Write(
      realityDocument(R"({"serverName":"www.example.com","fingerprint":"firefox","publicKey":")" +
                      std::string(kPublicKey) + R"(","shortId":"0a1b"})")));
  ASSERT_TRUE(config.has_value()) << config.error().text();
  const auto& reality = config->outbounds[0].reality;
  ASSERT_TRUE(reality.has_value());
  EXPECT_EQ(reality->server_name, "www.example.com");
  EXPECT_EQ(reality->fingerprint, tls::Fingerprint::kFirefox);
  EXPECT_EQ(reality->public_key.size(), 32u);
  EXPECT_EQ(reality->short_id, (tls::Bytes{0x0a, 0x1b}));

  // The client writes null for what the server's configuration lacks: no short id, no name.
  config = ParseConfig(
      json::Write(realityDocument(R"({"serverName":null,"fingerprint":"chrome","publicKey":")" +
                                  std::string(kPublicKey) + R"(","shortId":null})")));
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_TRUE(config->outbounds[0].reality->short_id.empty());
  EXPECT_FALSE(ParseConfig(json::Write(document()))->outbounds[0].reality.has_value());
}

// Bad REALITY settings are refused by name, and no error repeats the user id or the key.
TEST(BridgeConfig, RefusesBadRealitySettingsWithoutRepeatingSecrets) {
  const std::string key(kPublicKey);
  struct Case {
    std::string settings;
    std::string error;
  };
  const Case cases[] = {
      {R"({"fingerprint":"safari","publicKey":")" + key + R"("})",
       "realitySettings: reality: fingerprint \"safari\" is not supported"},
      {R"({"publicKey":")" + key.substr(2) + R"("})",
       "realitySettings: reality: public key is not 32 bytes of base64url"},
      {R"({"publicKey":null})", "realitySettings: reality: public key is not 32 bytes"},
      {R"({"publicKey":")" + key + R"(","shortId":"abc"})",
       "realitySettings: reality: short id is not even-length hex of at most 16 digits"},
      {R"({"publicKey":")" + key + R"(","shortId":7})", "realitySettings.shortId: not a string"},
      {R"({"publicKey":")" + key + R"(","spiderX":"/"})", "realitySettings.spiderX: not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto config = ParseConfig(json::Write(realityDocument(c.settings)));
    ASSERT_FALSE(config.has_value());
    const std::string& text = config.error().text();
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(text.find(key.substr(2)), std::string::npos) << text;
  }

  json::Tree doc = document();
  doc["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"] = "secret-user-id";
  auto config = ParseConfig(json::Write(doc));
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text().find("secret-user-id"), std::string::npos);
}

TEST(BridgeConfig, DefaultsAndRouting) {
  auto config = ParseConfig(R"({"inbounds":[{"protocol":"socks","port":0,
      "settings":{"auth":"password","accounts":[{"user":"u","pass":"p"}]}}],
    "outbounds":[
      {"tag":"x","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":1,
        "users":[{"id":"B831381D-6324-4D53-AD4F-8CDA48B30811"}]}]}},
      {"tag":"y","protocol":"vless","settings":{"vnext":[{"address":"::1","port":2,
        "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":""}]}]}}],
    "routing":{"rules":[{"inboundTag":["other"],"outboundTag":"y"}]}})");
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->log.level, LogLevel::kWarning);
  EXPECT_EQ(config->inbounds[0].listen, "127.0.0.1");
  EXPECT_FALSE(config->inbounds[0].udp);
  EXPECT_EQ(config->outbounds[0].id, config->outbounds[1].id);
  EXPECT_EQ(config->route("other")->tag, "y");
  EXPECT_EQ(config->route("")->tag, "x");  // no rule: the first outbound
}

TEST(BridgeConfig, ParseUuid) {
  EXPECT_TRUE(ParseUuid("00000000-0000-0000-0000-000000000000").has_value());
  for (std::string_view bad :
       {"", "b831381d6324-4d53-ad4f-8cda48b30811x", "b831381d-6324-4d53-ad4f-8cda48b3081g",
        "b831381d-6324-4d53-ad4f8-cda48b30811", "b831381d63244d53ad4f8cda48b30811"}) {
    EXPECT_FALSE(ParseUuid(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tovlen::bridge_engine
