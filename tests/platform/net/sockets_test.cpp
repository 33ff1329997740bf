#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>

#include "platform/net/dial.h"
#include "platform/net/io.h"
#include "platform/net/relay.h"
#include "platform/net/socks5.h"
#include "platform/net/socks5_client.h"
#include "platform/net/socks5_server.h"

namespace tovlen::net {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// The dial's error text, or "" when it connected.
asio::awaitable<std::string> DialError(Destination to, DialOptions options) {
  auto socket = co_await Dial(std::move(to), options);
  co_return socket ? std::string() : socket.error().text();
}

// Runs the coroutines of one test on the test's thread.
class SocketsTest : public ::testing::Test {
 protected:
  template <class T>
  T Run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    io_.restart();
    io_.run();
    return f.get();
  }

  tcp::acceptor Listen() { return tcp::acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0}); }

  asio::io_context io_;
};

TEST_F(SocketsTest, DialRunsHooksInOrderAndTheFirstErrorAborts) {
  tcp::acceptor listener = Listen();
  const std::uint16_t port = listener.local_endpoint().port();
  std::vector<std::string> seen;
  DialOptions options;
  options.hooks.push_back([&](std::string_view network, std::string_view address, int fd) {
    seen.push_back("first " + std::string(network) + " " + std::string(address) +
                   (fd >= 0 ? " fd" : " nofd"));
    return Result<void>{};
  });
  options.hooks.push_back([&](std::string_view, std::string_view, int) {
    seen.push_back("second");
    return Result<void>{};
  });
  EXPECT_EQ(Run(DialError({"127.0.0.1", port}, options)), "");
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(seen, (std::vector<std::string>{"first tcp4 " + where + " fd", "second"}));

  seen.clear();
  options.hooks.insert(options.hooks.begin() + 1, [&](std::string_view, std::string_view, int) {
    seen.push_back("refuser");
    return Result<void>(Fail("hook: not allowed"));
  });
  EXPECT_EQ(Run(DialError({"127.0.0.1", port}, options)), "hook: not allowed");
  EXPECT_EQ(seen.back(), "refuser");
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(SocketsTest, DialErrors) {
  std::uint16_t closed_port;
  {
    tcp::acceptor gone = Listen();
    closed_port = gone.local_endpoint().port();
  }
  EXPECT_EQ(Run(DialError({"127.0.0.1", closed_port}, {})),
            "dial: 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused");

  // A listener whose backlog is full never completes further connects.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  DialOptions bounded;
  bounded.connect_timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(Run(DialError({"127.0.0.1", ntohs(addr.sin_port)}, bounded)), "dial: connect time-out");
  for (int fd : fillers) {
    ::close(fd);
  }
  ::close(listener);
}

// Two connected pairs with a relay between their inner ends: left <-> [relay] <-> right.
struct Chain {
  tcp::socket left, inner_left, inner_right, right;
};

asio::awaitable<Chain> MakeChain(tcp::acceptor& listener) {
  auto ex = co_await asio::this_coro::executor;
  Chain c{tcp::socket(ex), tcp::socket(ex), tcp::socket(ex), tcp::socket(ex)};
  co_await c.left.async_connect(listener.local_endpoint(), kTuple);
  std::tie(std::ignore, c.inner_left) = co_await listener.async_accept(kTuple);
  co_await c.right.async_connect(listener.local_endpoint(), kTuple);
  std::tie(std::ignore, c.inner_right) = co_await listener.async_accept(kTuple);
  co_return c;
}

asio::awaitable<std::string> ReadToEnd(tcp::socket& s) {
  std::string out;
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    out.append(buf, n);
    if (ec) {
      co_return out;
    }
  }
}

TEST_F(SocketsTest, RelayPassesHalfCloseOnAndEndsWhenBothSidesHave) {
  tcp::acceptor listener = Listen();
  RelayStats stats;
  std::string at_right, at_left;
  Run([&]() -> asio::awaitable<void> {
    Chain c = co_await MakeChain(listener);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { stats = co_await Relay(c.inner_left, c.inner_right); },
        asio::detached);
    co_await asio::async_write(c.left, asio::buffer("hello", 5), kTuple);
    c.left.shutdown(tcp::socket::shutdown_send);
    at_right = co_await ReadToEnd(c.right);  // "hello", then the half-close
    // The other direction still works after the half-close.
    co_await asio::async_write(c.right, asio::buffer("world!", 6), kTuple);
    c.right.shutdown(tcp::socket::shutdown_send);
    at_left = co_await ReadToEnd(c.left);
  }());
  EXPECT_EQ(at_right, "hello");
  EXPECT_EQ(at_left, "world!");
  EXPECT_EQ(stats.up, 5u);
  EXPECT_EQ(stats.down, 6u);
  EXPECT_FALSE(stats.idle);
}

TEST_F(SocketsTest, RelayMovesBulkDataUnchangedBothWays) {
  tcp::acceptor listener = Listen();
  // Large enough for the relay to move it by splicing; a pattern that shows reordering.
  std::string up(6 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) {
    up[i] = static_cast<char>((i * 7919) >> 3);
  }
  std::string down(up.rbegin(), up.rend());
  RelayStats stats;
  std::string at_right, at_left;
  Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Chain c = co_await MakeChain(listener);
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { stats = co_await Relay(c.inner_left, c.inner_right); },
        asio::detached);
    auto send = [](tcp::socket& s, const std::string& data) -> asio::awaitable<void> {
      co_await asio::async_write(s, asio::buffer(data), kTuple);
      s.shutdown(tcp::socket::shutdown_send);
    };
    asio::co_spawn(ex, send(c.left, up), asio::detached);
    asio::co_spawn(ex, send(c.right, down), asio::detached);
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { at_right = co_await ReadToEnd(c.right); },
        asio::detached);
    at_left = co_await ReadToEnd(c.left);
  }());
  io_.restart();
  io_.run();
  EXPECT_EQ(at_right.size(), up.size());
  EXPECT_TRUE(at_right == up);
  EXPECT_TRUE(at_left == down);
  EXPECT_EQ(stats.up, up.size());
  EXPECT_EQ(stats.down, down.size());
}

TEST_F(SocketsTest, RelayEndsQuietlyWhenAPeerGoesAwayMidTransfer) {
  tcp::acceptor listener = Listen();
  const std::string bulk(8 * 1024 * 1024, 'b');
  bool relay_done = false;
  Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Chain c = co_await MakeChain(listener);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await Relay(c.inner_left, c.inner_right);
          relay_done = true;
          c.inner_left.close();
          c.inner_right.close();
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(c.left, asio::buffer(bulk), kTuple);
        },
        asio::detached);
    // Take part of the transfer, then go away with data unread: the relay's next write to this
    // side fails (with a broken pipe for spliced data), which must end the relay, not the process.
    std::vector<char> some(256 * 1024);
    co_await asio::async_read(c.right, asio::buffer(some), kTuple);
    c.right.close();
    co_await ReadToEnd(c.left);
  }());
  EXPECT_TRUE(relay_done);
}

TEST_F(SocketsTest, GenericRelayPassesHalfCloseOn) {
  tcp::acceptor listener = Listen();
  RelayStats stats;
  std::string at_right, at_left;
  Run([&]() -> asio::awaitable<void> {
    Chain c = co_await MakeChain(listener);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          // Named: g++ 12 destroys a temporary with a destructor twice inside co_await.
          StreamEnd end_left = SocketEnd(c.inner_left);
          StreamEnd end_right = SocketEnd(c.inner_right);
          stats = co_await RelayStreams(c.inner_left, c.inner_right, std::move(end_left),
                                        std::move(end_right));
        },
        asio::detached);
    co_await asio::async_write(c.right, asio::buffer("first", 5), kTuple);
    c.right.shutdown(tcp::socket::shutdown_send);
    at_left = co_await ReadToEnd(c.left);
    co_await asio::async_write(c.left, asio::buffer("second", 6), kTuple);
    c.left.shutdown(tcp::socket::shutdown_send);
    at_right = co_await ReadToEnd(c.right);
  }());
  EXPECT_EQ(at_left, "first");
  EXPECT_EQ(at_right, "second");
  EXPECT_EQ(stats.up, 6u);
  EXPECT_EQ(stats.down, 5u);
}

TEST_F(SocketsTest, RelayEndsAfterTheIdleTimeout) {
  tcp::acceptor listener = Listen();
  RelayStats stats;
  std::string at_left;
  Run([&]() -> asio::awaitable<void> {
    Chain c = co_await MakeChain(listener);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          stats = co_await Relay(c.inner_left, c.inner_right, std::chrono::milliseconds(100));
          c.inner_left.close();
          c.inner_right.close();
        },
        asio::detached);
    at_left = co_await ReadToEnd(c.left);
  }());
  EXPECT_TRUE(stats.idle);
  EXPECT_EQ(at_left, "");
}

TEST_F(SocketsTest, Socks5ClientAndServerWithPassword) {
  tcp::acceptor listener = Listen();
  socks5::ServerOptions server;
  server.accounts = {{"alice", "s3cret"}};
  struct Outcome {
    Result<void> client = {};
    Result<socks5::Request> server = Fail("not run");
  };
  auto attempt = [&](std::optional<Account> account) {
    Outcome out;
    Run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::socket client(ex);
      co_await client.async_connect(listener.local_endpoint(), kTuple);
      auto [aec, accepted] = co_await listener.async_accept(kTuple);
      asio::co_spawn(
          ex,
          [&, s = std::move(accepted)]() mutable -> asio::awaitable<void> {
            std::vector<std::uint8_t> buffered;
            out.server = co_await socks5::Accept(s, server, buffered);
            if (out.server) {
              const Destination bound{"127.0.0.1", 9};
              co_await socks5::SendReply(s, socks5::Reply::kSucceeded, bound);
              co_await asio::async_write(s, asio::buffer("tunnel", 6), kTuple);
            }
          },
          asio::detached);
      const Destination target{"name.example", 443};
      out.client = co_await socks5::Connect(client, target, account);
      if (out.client) {
        // Bytes right after the reply belong to the tunnel and are not eaten by the handshake.
        char buf[6];
        auto [rec, n] = co_await asio::async_read(client, asio::buffer(buf), kTuple);
        EXPECT_EQ(std::string(buf, n), "tunnel");
      }
    }());
    return out;
  };

  auto ok = attempt(Account{"alice", "s3cret"});
  ASSERT_TRUE(ok.client) << ok.client.error().text();
  ASSERT_TRUE(ok.server);
  EXPECT_EQ(ok.server->destination, (Destination{"name.example", 443}));

  auto wrong = attempt(Account{"alice", "guess"});
  ASSERT_FALSE(wrong.client);
  EXPECT_EQ(wrong.client.error().text(), "socks5: server refused authentication");
  EXPECT_EQ(wrong.server.error().text(), "socks5: authentication failed");

  auto none = attempt(std::nullopt);
  ASSERT_FALSE(none.client);
  EXPECT_EQ(none.client.error().text(), "socks5: server refused the offered method");
  EXPECT_EQ(none.server.error().text(), "socks5: no acceptable method");
}

TEST_F(SocketsTest, UdpAssociateRelaysDatagramsBothWays) {
  tcp::acceptor listener = Listen();
  udp::socket echo(io_, {asio::ip::make_address("127.0.0.1"), 0});
  std::string answer;
  Destination answered_from;
  std::vector<std::string> permitted;
  Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The echo server answers each datagram with "echo:" and its payload.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          char buf[512];
          udp::endpoint from;
          auto [ec, n] = co_await echo.async_receive_from(asio::buffer(buf), from, kTuple);
          std::string reply = "echo:" + std::string(buf, n);
          co_await echo.async_send_to(asio::buffer(reply), from, kTuple);
        },
        asio::detached);

    tcp::socket control(ex);
    co_await control.async_connect(listener.local_endpoint(), kTuple);
    auto [aec, accepted] = co_await listener.async_accept(kTuple);
    socks5::UdpOptions options;
    options.permit = [&](const Destination& d) {
      permitted.push_back(d.text());
      return d.port == echo.local_endpoint().port();
    };
    asio::co_spawn(
        ex,
        [&, s = std::move(accepted)]() mutable -> asio::awaitable<void> {
          std::vector<std::uint8_t> buffered;
          const socks5::ServerOptions no_accounts;
          auto request = co_await socks5::Accept(s, no_accounts, buffered);
          if (request && request->command == socks5::Command::kUdpAssociate) {
            co_await socks5::ServeUdpAssociate(s, *request, options);
          }
        },
        asio::detached);

    const auto greeting = socks5::BuildGreeting(false);
    co_await asio::async_write(control, asio::buffer(greeting), kTuple);
    std::uint8_t choice[2];
    co_await asio::async_read(control, asio::buffer(choice), kTuple);
    const auto request =
        socks5::BuildRequest(socks5::Command::kUdpAssociate, Destination{"0.0.0.0", 0});
    co_await asio::async_write(control, asio::buffer(request), kTuple);
    std::uint8_t reply[10];
    co_await asio::async_read(control, asio::buffer(reply), kTuple);
    auto parsed = socks5::ParseReply(Bytes(reply, sizeof reply));
    EXPECT_TRUE(parsed.complete());
    const udp::endpoint relay(asio::ip::make_address(parsed.value.bound.host),
                              parsed.value.bound.port);

    udp::socket client(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Refused by permit: dropped without an answer.
    auto blocked = socks5::BuildUdpHeader({"127.0.0.1", 9});
    blocked.push_back('x');
    co_await client.async_send_to(asio::buffer(blocked), relay, kTuple);
    auto datagram = socks5::BuildUdpHeader({"127.0.0.1", echo.local_endpoint().port()});
    for (char c : std::string("ping")) {
      datagram.push_back(static_cast<std::uint8_t>(c));
    }
    co_await client.async_send_to(asio::buffer(datagram), relay, kTuple);
    std::uint8_t in[512];
    udp::endpoint from;
    auto [rec, n] = co_await client.async_receive_from(asio::buffer(in), from, kTuple);
    auto header = socks5::ParseUdpHeader(Bytes(in, n));
    EXPECT_TRUE(header.complete());
    answered_from = header.value.destination;
    answer.assign(reinterpret_cast<const char*>(in) + header.used, n - header.used);
    control.close();  // ends the association
  }());
  EXPECT_EQ(answer, "echo:ping");
  EXPECT_EQ(answered_from, (Destination{"127.0.0.1", echo.local_endpoint().port()}));
  EXPECT_EQ(permitted.size(), 2u);
}

}  // namespace
}  // namespace tovlen::net
