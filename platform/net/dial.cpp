#include "platform/net/dial.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tovlen::net {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  return Destination{ep.address().to_string(), ep.port()}.text();
}

}  // namespace

Result<void> RunHooks(const std::vector<DialHook>& hooks, std::string_view network,
                      const std::string& address, int fd) {
  for (const auto& hook : hooks) {
    if (auto r = hook(network, address, fd); !r) {
      return r;
    }
  }
  return {};
}

asio::awaitable<Result<asio::ip::tcp::socket>> Dial(Destination to, const DialOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = options.connect_timeout.count() > 0
                            ? std::chrono::steady_clock::now() + options.connect_timeout
                            : std::chrono::steady_clock::time_point::max();

  std::vector<asio::ip::tcp::endpoint> endpoints;
  asio::error_code ec;
  auto ip = asio::ip::make_address(to.host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, to.port);
  } else {
    asio::ip::tcp::resolver resolver(ex);
    const std::string service = std::to_string(to.port);
    auto [rec, results] = co_await resolver.async_resolve(to.host, service, kTuple);
    if (rec) {
      co_return Fail("dial: resolve " + to.host + ": " + rec.message());
    }
    for (const auto& entry : results) {
      endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) {
      co_return Fail("dial: resolve " + to.host + ": no address");
    }
  }

  std::string last = "no address";
  for (const auto& ep : endpoints) {
    asio::ip::tcp::socket socket(ex);
    socket.open(ep.protocol(), ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    const char* network = ep.address().is_v4() ? "tcp4" : "tcp6";
    const std::string address = EndpointText(ep);
    if (auto r = RunHooks(options.hooks, network, address, socket.native_handle()); !r) {
      co_return std::unexpected(r.error());
    }
    asio::error_code cec;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      std::tie(cec) = co_await socket.async_connect(ep, kTuple);
    } else {
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return Fail("dial: connect time-out");
      }
      asio::steady_timer timer(ex, deadline);
      auto result = co_await (socket.async_connect(ep, kTuple) || timer.async_wait(kTuple));
      if (result.index() == 1) {
        co_return Fail("dial: connect time-out");
      }
      std::tie(cec) = std::get<0>(result);
    }
    if (!cec) {
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      co_return std::move(socket);
    }
    last = cec.message();
  }
  co_return Fail("dial: " + to.text() + ": " + last);
}

asio::awaitable<Result<asio::ip::udp::endpoint>> ResolveUdp(Destination to) {
  asio::error_code ec;
  auto ip = asio::ip::make_address(to.host, ec);
  if (!ec) {
    co_return asio::ip::udp::endpoint(ip, to.port);
  }
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  const std::string service = std::to_string(to.port);
  auto [rec, results] = co_await resolver.async_resolve(to.host, service, kTuple);
  if (rec || results.empty()) {
    co_return Fail("dial: resolve " + to.host + ": " + (rec ? rec.message() : "no address"));
  }
  co_return results.begin()->endpoint();
}

}  // namespace tovlen::net
