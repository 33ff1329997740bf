#include "platform/net/socks5_client.h"

#include <asio/read.hpp>

#include "platform/net/io.h"
#include "platform/net/socks5.h"

namespace tovlen::net::socks5 {
namespace {

// Reads exactly `n` more bytes into `buffer`: nothing past the reply may be taken from the
// socket, since it belongs to the tunnel.
asio::awaitable<Result<void>> ReadExactly(asio::ip::tcp::socket& socket,
                                          std::vector<std::uint8_t>& buffer, std::size_t n) {
  const std::size_t at = buffer.size();
  buffer.resize(at + n);
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(buffer.data() + at, n), kTuple);
  if (ec) {
    co_return Fail(ec == asio::error::eof ? "socks5: connection closed"
                                          : "socks5: " + ec.message());
  }
  co_return Result<void>{};
}

template <class T, class Step>
asio::awaitable<Result<T>> Read(asio::ip::tcp::socket& socket, std::size_t first, Step step) {
  std::vector<std::uint8_t> buffer;
  if (auto r = co_await ReadExactly(socket, buffer, first); !r) {
    co_return std::unexpected(r.error());
  }
  for (;;) {
    Parsed<T> p = step(Bytes(buffer));
    if (p.complete()) {
      co_return std::move(p.value);
    }
    if (p.bad()) {
      co_return Fail(p.error);
    }
    // Only a reply's address can be longer than what was read: a name's length byte tells.
    std::size_t more = 1;
    if (buffer.size() == 5 && buffer[3] == static_cast<std::uint8_t>(AddressType::kDomain)) {
      more = buffer[4] + 2u;
    } else if (buffer.size() == 5) {
      more = (buffer[3] == static_cast<std::uint8_t>(AddressType::kIpv6) ? 16 : 4) + 2 - 1;
    }
    if (auto r = co_await ReadExactly(socket, buffer, more); !r) {
      co_return std::unexpected(r.error());
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> Connect(asio::ip::tcp::socket& socket, const Destination& target,
                                      const std::optional<Account>& account) {
  if (!Encodable(target)) {
    co_return Fail("socks5: name too long");
  }
  if (account && (account->username.size() > 255 || account->password.size() > 255)) {
    co_return Fail("socks5: credentials too long");
  }
  std::vector<std::uint8_t> out = BuildGreeting(account.has_value());
  if (auto w = co_await WriteAll(socket, out, "socks5"); !w) {
    co_return w;
  }
  auto method = co_await Read<Method>(socket, 2, ParseMethodChoice);
  if (!method) {
    co_return std::unexpected(method.error());
  }
  const Method want = account ? Method::kUserPass : Method::kNoAuth;
  if (*method != want) {
    co_return Fail("socks5: server refused the offered method");
  }
  if (account) {
    const auto credentials = BuildUserPass(*account);
    if (auto w = co_await WriteAll(socket, credentials, "socks5"); !w) {
      co_return w;
    }
    auto ok = co_await Read<bool>(socket, 2, ParseAuthStatus);
    if (!ok) {
      co_return std::unexpected(ok.error());
    }
    if (!*ok) {
      co_return Fail("socks5: server refused authentication");
    }
  }
  const auto request = BuildRequest(Command::kConnect, target);
  if (auto w = co_await WriteAll(socket, request, "socks5"); !w) {
    co_return w;
  }
  auto reply = co_await Read<ReplyMessage>(socket, 5, ParseReply);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  if (reply->reply != Reply::kSucceeded) {
    co_return Fail("socks5: connect refused (" + std::to_string(static_cast<int>(reply->reply)) +
                   ")");
  }
  co_return Result<void>{};
}

}  // namespace tovlen::net::socks5
