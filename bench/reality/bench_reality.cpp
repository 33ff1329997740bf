// Download throughput: a local HTTP site reached through the REALITY test server, once with our
// TLS client and once over plain TCP (security "none"); then the same through the bridge engine
// (curl -> socks inbound -> vless). The goal is a ratio of at least 0.7.
//   bench_reality

#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>

#include "platform/bridge_engine/engine.h"

#include "tests/platform/tls/helpers.h"

namespace tovlen::tls::testing {
namespace {

// 256 MiB, or 268,435,456 bytes: the least a download must deliver to count as complete.
constexpr std::size_t kSize = std::size_t{256} << 20;

// Opens the stream, asks for the site through VLESS, then sends a plain HTTP request and reads to
// the end. o is a reference, so the caller must keep it alive until the coroutine finishes;
// Download holds it for the whole run.
asio::awaitable<Result<std::size_t>> ReadAllReality(std::uint16_t server, std::uint16_t site,
                                                    RealityOptions options,
                                                    const RealityServerOptions& o) {
  auto stream = co_await Dial(server, std::move(options));
  if (!stream) {
    co_return std::unexpected(stream.error());
  }
  if (auto open = co_await OpenVless(**stream, o, site); !open) {
    co_return std::unexpected(open.error());
  }
  std::string request = "GET / HTTP/1.1\r\n\r\n";
  if (auto sent = co_await (*stream)->Write(View(request)); !sent) {
    co_return std::unexpected(sent.error());
  }
  // Counts bytes as they come without parsing the HTTP response, so Download can test only for a
  // minimum.
  std::size_t total = 0;
  std::array<std::uint8_t, 1 << 16> buf;
  while (true) {
    auto n = co_await (*stream)->ReadSome(buf);
    if (!n) {
      co_return std::unexpected(n.error());
    }
    // Zero bytes without an error is the end of the stream, the normal way out of the loop.
    if (*n == 0) {
      break;
    }
    total += *n;
  }
  co_await CloseAndDrain(**stream);
  co_return total;
}

// The same transfer over a bare socket. The VLESS request and the HTTP request are joined and
// leave in one write.
asio::awaitable<Result<std::size_t>> ReadAllPlain(std::uint16_t server, std::uint16_t site,
                                                  const RealityServerOptions& o) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), server}, kNoThrow);
  Bytes head = VlessRequest(o.uuid, site);
  std::string request = "GET / HTTP/1.1\r\n\r\n";
  head.insert(head.end(), request.begin(), request.end());
  auto [wec, w] = co_await asio::async_write(socket, asio::buffer(head), kNoThrow);
  if (ec || wec) {
    co_return std::unexpected(Error("bench: connect failed"));
  }
  std::size_t total = 0;
  std::array<std::uint8_t, 1 << 16> buf;
  while (true) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    // Asio reports the end of a stream as an error, so this is the normal exit. A connection that
    // breaks midway leaves here too and shows up in Download as a short total.
    if (rec) {
      break;
    }
    total += n;
  }
  co_return total - 2;  // the VLESS response header
}

// Server and io context are kept across iterations, while each iteration gets a new site. Creating
// and destroying the site happens with the timer paused, so only the connection and the transfer
// are timed.
void Download(benchmark::State& state, bool reality) {
  RealityServerOptions o;
  o.plain = !reality;
  RealityServer server(o);
  asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    auto site =
        std::make_unique<LoopbackPeer>([](asio::ip::tcp::socket& s) { ServeBody(s, kSize); });
    state.ResumeTiming();
    auto got = reality
                   ? RunTask(io, ReadAllReality(server.port(), site->port(), OptionsFor(server), o))
                   : RunTask(io, ReadAllPlain(server.port(), site->port(), o));
    // Checked before the next iteration because a partial transfer would still be credited with
    // kSize bytes below.
    if (!got || *got < kSize) {
      state.SkipWithError(got ? "short download" : got.error().text().c_str());
      break;
    }
    state.PauseTiming();
    site.reset();
    state.ResumeTiming();
  }
  // Every iteration counts as kSize, so 4 iterations are reported as 1 GiB over their total time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Builds a socks inbound and a vless outbound that differ between the two cases only in
// streamSettings. The account u/p has to match the one in the curl command, and the id has to be
// one the server accepts.
std::string EngineConfig(std::uint16_t socks, const RealityServer& server, bool reality) {
  std::string stream = reality ? R"({"network":"tcp","security":"reality","realitySettings":{
      "serverName":"reality.test","fingerprint":"chrome","publicKey":")" +
                                     server.public_key() + R"(","shortId":""}})"
                               : R"({"network":"tcp","security":"none"})";
  return R"({"log":{"loglevel":"warning","access":"none"},
    "inbounds":[{"tag":"in","listen":"127.0.0.1","port":)" +
         std::to_string(socks) + R"(,"protocol":"socks","settings":{"auth":"password",
      "accounts":[{"user":"u","pass":"p"}]}}],
    "outbounds":[{"tag":"out","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1",
      "port":)" +
         std::to_string(server.port()) +
         R"(,"users":[{"id":"11111111-1111-1111-1111-111111111111","encryption":"none"}]}]},
      "streamSettings":)" +
         stream + R"(}],
    "routing":{"rules":[{"inboundTag":["in"],"outboundTag":"out"}]}})";
}

void EngineDownload(benchmark::State& state, bool reality) {
  RealityServerOptions o;
  o.plain = !reality;
  RealityServer server(o);
  std::uint16_t socks = 0;
  {
    // Borrows a free port from the kernel. The inner block closes the acceptor again, so the port
    // is free when the engine starts listening on it.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    socks = a.local_endpoint().port();
  }
  std::istringstream in(EngineConfig(socks, server, reality));
  auto config = bridge_engine::Load(in);
  // A config error is turned into the same Result type that Create returns, so one check below
  // covers loading, creating and starting.
  auto engine =
      config ? bridge_engine::Create(std::move(*config))
             : Result<std::unique_ptr<bridge_engine::Instance>>(std::unexpected(config.error()));
  if (!engine || !(*engine)->Start()) {
    state.SkipWithError("engine did not start");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto site =
        std::make_unique<LoopbackPeer>([](asio::ip::tcp::socket& s) { ServeBody(s, kSize); });
    // An empty --noproxy overrides any exclusion list in the environment that would let curl
    // bypass the proxy for loopback. The body goes to /dev/null, so the only thing on standard
    // output is the number of body bytes received.
    std::string command =
        "curl -sS --noproxy '' -x socks5h://u:p@127.0.0.1:" + std::to_string(socks) +
        " -o /dev/null -w '%{size_download}' " +
        "http://127.0.0.1:" + std::to_string(site->port()) + "/";
    state.ResumeTiming();
    // The timed part includes starting curl and, through pclose, waiting for it to exit, so the
    // rate is a little below that of the transfer alone.
    std::FILE* p = ::popen(command.c_str(), "r");
    char out[64] = {};
    std::size_t n = p ? std::fread(out, 1, sizeof out - 1, p) : 0;
    if (p) {
      ::pclose(p);
    }
    state.PauseTiming();
    site.reset();
    state.ResumeTiming();
    // If curl could not be started, n is 0, the empty string parses as 0 and the run is reported
    // as short.
    if (std::strtoull(std::string(out, n).c_str(), nullptr, 10) < kSize) {
      state.SkipWithError("short download");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  (void)(*engine)->Close();
}

// Wall time is used because much of the work happens outside the benchmark thread, and for the
// engine in a separate curl process. Dividing the rate of a reality case by that of the none case
// with the same function gives the ratio.
BENCHMARK_CAPTURE(Download, reality, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Download, none, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(EngineDownload, reality, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(EngineDownload, none, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tovlen::tls::testing

BENCHMARK_MAIN();
