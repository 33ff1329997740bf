#include "platform/net/http_proxy.h"
#include "platform/net/socks5.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlen::net {
namespace {

std::vector<std::uint8_t> B(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) {
    out.push_back(static_cast<std::uint8_t>(x));
  }
  return out;
}

std::vector<std::uint8_t> S(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Socks5Parsers, RequestCases) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    ParseStatus status;
    socks5::Command command = socks5::Command::kConnect;
    Destination destination{};
    std::size_t used = 0;
  };
  std::vector<std::uint8_t> domain = B({5, 1, 0, 3, 11});
  for (char c : std::string("example.com")) {
    domain.push_back(static_cast<std::uint8_t>(c));
  }
  domain.push_back(0x01);
  domain.push_back(0xbb);
  std::vector<std::uint8_t> domain_extra = domain;
  domain_extra.push_back(42);
  const Case cases[] = {
      {"ipv4",
       B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}),
       ParseStatus::kComplete,
       socks5::Command::kConnect,
       {"127.0.0.1", 80},
       10},
      {"ipv6",
       B({5, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}),
       ParseStatus::kComplete,
       socks5::Command::kUdpAssociate,
       {"::1", 8080},
       22},
      {"domain",
       domain,
       ParseStatus::kComplete,
       socks5::Command::kConnect,
       {"example.com", 443},
       domain.size()},
      {"domain with trailing data",
       domain_extra,
       ParseStatus::kComplete,
       socks5::Command::kConnect,
       {"example.com", 443},
       domain.size()},
      {"empty", {}, ParseStatus::kNeedMore},
      {"short header", B({5, 1}), ParseStatus::kNeedMore},
      {"short ipv4", B({5, 1, 0, 1, 127, 0}), ParseStatus::kNeedMore},
      {"short domain", B({5, 1, 0, 3, 5, 'a', 'b'}), ParseStatus::kNeedMore},
      {"version 4", B({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), ParseStatus::kBad},
      {"unknown command", B({5, 9, 0, 1, 127, 0, 0, 1, 0, 80}), ParseStatus::kBad},
      {"reserved set", B({5, 1, 1, 1, 127, 0, 0, 1, 0, 80}), ParseStatus::kBad},
      {"unknown address type", B({5, 1, 0, 7, 1, 2}), ParseStatus::kBad},
      {"empty domain", B({5, 1, 0, 3, 0, 0, 80}), ParseStatus::kBad},
      {"domain with nul", B({5, 1, 0, 3, 2, 'a', 0, 0, 80}), ParseStatus::kBad},
      {"domain with a line break", B({5, 1, 0, 3, 3, 'a', '\n', 'b', 0, 80}), ParseStatus::kBad},
      {"domain with delete", B({5, 1, 0, 3, 2, 'a', 0x7f, 0, 80}), ParseStatus::kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = socks5::ParseRequest(Bytes(c.in));
    ASSERT_EQ(p.status, c.status) << p.error;
    if (c.status == ParseStatus::kComplete) {
      EXPECT_EQ(p.value.command, c.command);
      EXPECT_EQ(p.value.destination, c.destination);
      EXPECT_EQ(p.used, c.used);
    }
    if (c.status == ParseStatus::kBad) {
      EXPECT_TRUE(p.error.starts_with("socks5: ")) << p.error;
    }
  }
}

TEST(Socks5Parsers, GreetingAndCredentials) {
  auto g = socks5::ParseGreeting(Bytes(B({5, 2, 0, 2, 99})));
  ASSERT_TRUE(g.complete());
  EXPECT_EQ(g.used, 4u);
  EXPECT_TRUE(g.value.offers(socks5::Method::kUserPass));
  EXPECT_TRUE(socks5::ParseGreeting(Bytes(B({5, 3, 0}))).needMore());
  EXPECT_TRUE(socks5::ParseGreeting(Bytes(B({5, 0}))).bad());
  EXPECT_TRUE(socks5::ParseGreeting(Bytes(B({4}))).bad());

  auto built = socks5::BuildUserPass({"alice", "s3cret"});
  auto a = socks5::ParseUserPass(Bytes(built));
  ASSERT_TRUE(a.complete());
  EXPECT_EQ(a.value.username, "alice");
  EXPECT_EQ(a.value.password, "s3cret");
  EXPECT_EQ(a.used, built.size());
  for (std::size_t n = 0; n < built.size(); ++n) {
    EXPECT_TRUE(socks5::ParseUserPass(Bytes(built.data(), n)).needMore()) << n;
  }
  EXPECT_TRUE(socks5::ParseUserPass(Bytes(B({5, 1, 'a', 0}))).bad());
}

TEST(Socks5Parsers, BuildersReadBack) {
  for (const Destination& d : {Destination{"10.1.2.3", 1}, Destination{"2001:db8::7", 65535},
                               Destination{"name.example", 8443}}) {
    auto request = socks5::BuildRequest(socks5::Command::kConnect, d);
    auto p = socks5::ParseRequest(Bytes(request));
    ASSERT_TRUE(p.complete()) << d.text();
    EXPECT_EQ(p.value.destination, d);

    auto reply = socks5::BuildReply(socks5::Reply::kHostUnreachable, d);
    auto r = socks5::ParseReply(Bytes(reply));
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.value.reply, socks5::Reply::kHostUnreachable);
    EXPECT_EQ(r.value.bound, d);

    auto header = socks5::BuildUdpHeader(d);
    header.push_back('x');
    auto u = socks5::ParseUdpHeader(Bytes(header));
    ASSERT_TRUE(u.complete());
    EXPECT_EQ(u.used, header.size() - 1);
    EXPECT_EQ(u.value.destination, d);
  }
  EXPECT_FALSE(socks5::Encodable({std::string(256, 'a'), 1}));
  EXPECT_TRUE(socks5::ParseUdpHeader(Bytes(B({0, 1, 0, 1, 1, 2, 3, 4, 0, 1}))).bad());
}

TEST(HttpParsers, RequestHeadCases) {
  struct Case {
    const char* name;
    std::string in;
    ParseStatus status;
    std::string method = {};
    std::string target = {};
  };
  const Case cases[] = {
      {"connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       ParseStatus::kComplete, "CONNECT", "example.com:443"},
      {"get absolute", "GET http://a.test/x?y=1 HTTP/1.0\r\n\r\nBODY", ParseStatus::kComplete,
       "GET", "http://a.test/x?y=1"},
      {"partial", "GET http://a.test/ HTTP/1.1\r\nHost: a", ParseStatus::kNeedMore},
      {"partial method", "GE", ParseStatus::kNeedMore},
      {"binary start", "\x05\x01\x00", ParseStatus::kBad},
      {"http/2", "GET / HTTP/2.0\r\n\r\n", ParseStatus::kBad},
      {"no target", "GET  HTTP/1.1\r\n\r\n", ParseStatus::kBad},
      {"bad field", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", ParseStatus::kBad},
      {"control in value", "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", ParseStatus::kBad},
      {"too large", "GET / HTTP/1.1\r\nX: " + std::string(http::kMaxHead, 'a'), ParseStatus::kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = S(c.in);
    auto p = http::ParseRequest(Bytes(bytes));
    ASSERT_EQ(p.status, c.status) << p.error;
    if (c.status == ParseStatus::kComplete) {
      EXPECT_EQ(p.value.method, c.method);
      EXPECT_EQ(p.value.target, c.target);
      EXPECT_EQ(c.in.substr(p.used).find("BODY") == 0 || p.used == c.in.size(), true);
    }
  }
}

TEST(HttpParsers, AuthorityAndUri) {
  struct Case {
    std::string in;
    bool ok;
    Destination d = {};
  };
  const Case authorities[] = {
      {"example.com:443", true, {"example.com", 443}},
      {"[::1]:8080", true, {"::1", 8080}},
      {"127.0.0.1:1", true, {"127.0.0.1", 1}},
      {"example.com", false},
      {"example.com:0", false},
      {"example.com:65536", false},
      {"example.com:44x", false},
      {"::1:80", false},
      {"[::1:80", false},
      {":80", false},
      {"user@host:80", false},
  };
  for (const auto& c : authorities) {
    auto d = http::ParseAuthority(c.in);
    EXPECT_EQ(d.has_value(), c.ok) << c.in;
    if (d && c.ok) {
      EXPECT_EQ(*d, c.d) << c.in;
    }
  }
  auto u = http::ParseAbsoluteUri("http://a.test:8080/p/q?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->destination, (Destination{"a.test", 8080}));
  EXPECT_EQ(u->path, "/p/q?x=1");
  u = http::ParseAbsoluteUri("HTTP://a.test");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->destination.port, 80);
  EXPECT_EQ(u->path, "/");
  EXPECT_FALSE(http::ParseAbsoluteUri("https://a.test/"));
  EXPECT_FALSE(http::ParseAbsoluteUri("/relative"));
}

TEST(HttpParsers, CredentialsAndForwardHead) {
  auto bytes =
      S("GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nProxy-Authorization: Basic "
        "YWxpY2U6czM6Y3JldA==\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n");
  auto p = http::ParseRequest(Bytes(bytes));
  ASSERT_TRUE(p.complete());
  auto account = http::ProxyCredentials(p.value);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->username, "alice");
  EXPECT_EQ(account->password, "s3:cret");  // only the first colon separates
  EXPECT_EQ(http::ForwardHead(p.value, "/x"),
            "GET /x HTTP/1.1\r\nHost: a.test\r\nAccept: */*\r\nConnection: close\r\n\r\n");

  const std::pair<std::string, bool> fields[] = {
      {"Basic YWxpY2U6cHc=", true},  {"basic YWxpY2U6cHc=", true}, {"Bearer YWxpY2U6cHc=", false},
      {"Basic YWxpY2U6cHc", false},  {"Basic YWxpY2U=", false},    {"Basic ====", false},
      {"Basic YW=xY2U6cHc=", false},
  };
  for (const auto& [field, ok] : fields) {
    http::Request r;
    r.headers.emplace_back("proxy-authorization", field);
    EXPECT_EQ(http::ProxyCredentials(r).has_value(), ok) << field;
  }
}

// Where a forwarded request's body ends: the bytes after it (a pipelined request) never count,
// however the body arrives in pieces. Malformed chunked framing ends the body with the line
// where it went wrong.
TEST(HttpParsers, BodyFrameEndsWhereTheRequestSaysItDoes) {
  const std::string next = "GET http://b.test/ HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // what belongs to the request; `next` follows it
  };
  const Case cases[] = {
      {"no body", {}, ""},
      {"zero length", {{"Content-Length", "0"}}, ""},
      {"length", {{"content-length", " 11 "}}, "hello world"},
      {"two equal lengths", {{"Content-Length", "5"}, {"Content-Length", "5"}}, "hello"},
      {"chunked",
       {{"Transfer-Encoding", "chunked"}},
       "5;name=value\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n"},
      {"chunked with trailer",
       {{"Transfer-Encoding", "gzip, Chunked"}},
       "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n"},
      {"bare line feeds", {{"Transfer-Encoding", "chunked"}}, "3\nabc\n0\n\n"},
      {"bad chunk size ends the body at its line", {{"Transfer-Encoding", "chunked"}}, "zz\r\n"},
      {"text after a chunk ends the body at its line",
       {{"Transfer-Encoding", "chunked"}},
       "1\r\naX\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request{
        .method = "POST", .target = "/", .version = "HTTP/1.1", .headers = c.headers};
    const std::vector<std::uint8_t> all = S(c.body + next);
    for (std::size_t piece : {all.size(), std::size_t{1}, std::size_t{7}}) {
      auto frame = http::BodyFrame::For(request);
      ASSERT_TRUE(frame.has_value()) << frame.error().text();
      std::size_t passed = 0;
      for (std::size_t at = 0; at < all.size(); at += piece) {
        const std::size_t n = std::min(piece, all.size() - at);
        const std::size_t took = frame->Take(Bytes(all.data() + at, n));
        EXPECT_TRUE(took == n || frame->Done()) << "piece " << piece;
        passed += took;
      }
      EXPECT_EQ(passed, c.body.size()) << "piece " << piece;
      EXPECT_TRUE(frame->Done()) << "piece " << piece;
    }
  }

  const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
      {{"Content-Length", "abc"}},
      {{"Content-Length", "-1"}},
      {{"Content-Length", "+5"}},
      {{"Content-Length", ""}},
      {{"Content-Length", "99999999999999999999999"}},
      {{"Content-Length", "5"}, {"Content-Length", "6"}},
      {{"Transfer-Encoding", "gzip"}},
      {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
  };
  for (const auto& headers : refused) {
    http::Request request;
    request.headers = headers;
    EXPECT_FALSE(http::BodyFrame::For(request).has_value()) << headers[0].second;
  }
}

}  // namespace
}  // namespace tovlen::net
