#include "platform/net/http_server.h"

#include "platform/net/http_proxy.h"
#include "platform/net/io.h"

namespace tovlen::net::http {

asio::awaitable<Result<ProxyRequest>> Accept(asio::ip::tcp::socket& socket,
                                             const std::vector<Account>& accounts,
                                             std::vector<std::uint8_t>& buffered) {
  Parsed<Request> parsed;
  for (;;) {
    parsed = ParseRequest(Bytes(buffered));
    if (parsed.complete()) {
      break;
    }
    if (parsed.bad()) {
      co_await WriteAll(socket, kBadRequest, "http");
      co_return Fail(parsed.error);
    }
    if (auto r = co_await ReadMore(socket, buffered, "http"); !r) {
      co_return std::unexpected(r.error());
    }
  }
  Consume(buffered, parsed.used);
  const Request& request = parsed.value;

  if (!accounts.empty()) {
    auto account = ProxyCredentials(request);
    if (!account || !HasAccount(accounts, account->username, account->password)) {
      co_await WriteAll(socket, kAuthRequired, "http");
      co_return Fail("http: authentication required");
    }
  }

  ProxyRequest out;
  if (request.method == "CONNECT") {
    auto d = ParseAuthority(request.target);
    if (!d) {
      co_await WriteAll(socket, kBadRequest, "http");
      co_return std::unexpected(d.error());
    }
    out.connect = true;
    out.destination = std::move(*d);
    co_return out;
  }
  auto uri = ParseAbsoluteUri(request.target);
  if (!uri) {
    co_await WriteAll(socket, kBadRequest, "http");
    co_return std::unexpected(uri.error());
  }
  auto body = BodyFrame::For(request);
  if (!body) {
    co_await WriteAll(socket, kBadRequest, "http");
    co_return std::unexpected(body.error());
  }
  out.destination = std::move(uri->destination);
  out.head = ForwardHead(request, uri->path, &out.destination);
  out.body = std::move(*body);
  co_return out;
}

}  // namespace tovlen::net::http
