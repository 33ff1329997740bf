#include "platform/tls/stream.h"

#include <string>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace tovlen::tls {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, Client client)
    : socket_(std::move(socket)), client_(std::move(client)), wake_(socket_.get_executor()) {
  wake_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<Result<void>> TlsStream::Flush() {
  while (writing_) {
    co_await wake_.async_wait(kNoThrow);
  }
  // The write that failed may have carried this caller's data.
  if (write_failed_) {
    co_return Fail(*write_failed_);
  }
  writing_ = true;
  Result<void> result;
  while (true) {
    // Whatever was sealed meanwhile (a KeyUpdate answer, other data) goes out in order.
    Bytes out = client_.TakeOutput();
    if (out.empty()) {
      break;
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), kNoThrow);
    if (ec) {
      write_failed_ = "tls: write failed: " + ec.message();
      result = Fail(*write_failed_);
      break;
    }
  }
  writing_ = false;
  wake_.cancel();
  co_return result;
}

asio::awaitable<Result<void>> TlsStream::ReadMore() {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), kNoThrow);
  if (ec == asio::error::eof) {
    co_return Fail("tls: connection closed without close_notify");
  }
  if (ec) {
    co_return Fail("tls: read failed: " + ec.message());
  }
  if (auto fed = client_.Feed(ByteView(buffer_.data(), n)); !fed) {
    co_return fed;
  }
  // A reply the data asked for (a KeyUpdate answer) goes out with the running write, if there is
  // one; waiting for that write here could stall a peer that waits for us to read.
  if (writing_) {
    co_return Result<void>{};
  }
  co_return co_await Flush();
}

asio::awaitable<Result<std::size_t>> TlsStream::ReadSome(std::span<std::uint8_t> out) {
  while (client_.PlaintextSize() == 0) {
    if (client_.PeerClosed()) {
      co_return 0;
    }
    if (auto more = co_await ReadMore(); !more) {
      co_return std::unexpected(more.error());
    }
  }
  co_return client_.ReadPlaintext(out);
}

asio::awaitable<Result<void>> TlsStream::Write(std::span<const std::uint8_t> data) {
  if (auto sealed = client_.Write(data); !sealed) {
    co_return sealed;
  }
  co_return co_await Flush();
}

asio::awaitable<TlsStream::Completion> TlsStream::ReadSomeCode(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) {
    co_return Completion{};
  }
  auto n = co_await ReadSome({static_cast<std::uint8_t*>(buffer.data()), buffer.size()});
  if (!n) {
    last_error_ = n.error().text();
    co_return Completion{std::make_error_code(std::errc::protocol_error), 0};
  }
  if (*n == 0) {
    co_return Completion{asio::error::eof, 0};
  }
  co_return Completion{{}, *n};
}

asio::awaitable<TlsStream::Completion> TlsStream::WriteSomeCode(asio::const_buffer buffer) {
  std::size_t n = std::min(buffer.size(), kMaxWrite);
  auto written = co_await Write({static_cast<const std::uint8_t*>(buffer.data()), n});
  if (!written) {
    last_error_ = written.error().text();
    co_return Completion{std::make_error_code(std::errc::protocol_error), 0};
  }
  co_return Completion{{}, n};
}

asio::awaitable<Result<void>> TlsStream::Close() {
  if (auto closed = client_.Close(); !closed) {
    co_return closed;
  }
  auto flushed = co_await Flush();
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return flushed;
}

asio::awaitable<Result<void>> RunHandshake(TlsStream& stream) {
  if (auto sent = co_await stream.Flush(); !sent) {
    co_return sent;
  }
  while (!stream.client_.Connected()) {
    if (stream.client_.PeerClosed()) {
      co_return Fail("tls: server closed the connection during the handshake");
    }
    if (auto more = co_await stream.ReadMore(); !more) {
      co_return more;
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> Handshake(
    asio::ip::tcp::socket socket, RealityOptions options, RealityDeps deps,
    std::chrono::steady_clock::duration timeout) {
  auto client = StartReality(options, deps);
  if (!client) {
    co_return std::unexpected(client.error());
  }
  auto stream = std::make_unique<TlsStream>(std::move(socket), std::move(*client));
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(stream->socket().get_executor());
  timer.expires_after(timeout);
  auto done = co_await (RunHandshake(*stream) || timer.async_wait(kNoThrow));
  if (done.index() == 1) {
    co_return std::unexpected(Error("tls: handshake timed out"));
  }
  if (auto& result = std::get<0>(done); !result) {
    co_return std::unexpected(result.error());
  }
  co_return stream;
}

}  // namespace tovlen::tls
