// Loopback benchmark of the bridge engine against the no-proxy case measured in the same run:
// download throughput with one and eight streams and completed short exchanges per second with
// 64 concurrent clients, on the path socks inbound -> vless (security none) -> the VLESS test
// server -> the origin; then the process's resident size under that load.
// Run: build/release/bench/bridge/bridge_bench [seconds per measure]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/loopback.h"
#include "platform/bridge_engine/engine.h"
#include "tests/support/free_port.h"
#include "tests/support/vless_server.h"

namespace {

namespace bench = tovlen::bench;
namespace be = tovlen::bridge_engine;

constexpr std::string_view kUuid = "27a8c4e0-51b9-4f3d-8e6a-0c9d2b7f1e35";
constexpr std::string_view kUser = "bench-user";
constexpr std::string_view kPass = "bench-pass";

// The peak resident size of the whole process so far.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::atol(line.c_str() + 6);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  bench::PrepareProcess();

  bench::Origin origin;
  tovlen::testing::VlessServer server(*be::ParseUuid(kUuid));
  const int socks = tovlen::testing::FreePort();
  std::ostringstream doc;
  doc << R"({"log":{"loglevel":"error","access":"none"},)"
      << R"("inbounds":[{"tag":"in-a","listen":"127.0.0.1","port":)" << socks
      << R"(,"protocol":"socks","settings":{"auth":"password","udp":true,"ip":"127.0.0.1",)"
      << R"("accounts":[{"user":")" << kUser << R"(","pass":")" << kPass << R"("}]}}],)"
      << R"("outbounds":[{"tag":"a","protocol":"vless","settings":{"vnext":[{"address":)"
      << R"("127.0.0.1","port":)" << server.port() << R"(,"users":[{"id":")" << kUuid
      << R"(","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"none"}}],)"
      << R"("routing":{"rules":[{"inboundTag":["in-a"],"outboundTag":"a"}]}})";
  std::istringstream in(doc.str());
  auto config = be::Load(in);
  if (!config) {
    std::fprintf(stderr, "bench: %s\n", config.error().text().c_str());
    return 1;
  }
  auto engine = be::Create(std::move(*config));
  if (!engine || !(*engine)->Start()) {
    std::fprintf(stderr, "bench: the engine did not start\n");
    return 1;
  }
  const bench::Proxy proxy{static_cast<std::uint16_t>(socks), kUser, kPass};
  const std::uint16_t o = origin.port();

  std::printf("%-30s %14s %14s %8s %6s\n", "measure", "no proxy", "bridge", "ratio", "goal");
  auto row = [](const char* name, double base, double via, const char* unit, double goal) {
    std::printf("%-30s %11.2f %-2s %11.2f %-2s %8.3f %6.2f\n", name, base, unit, via, unit,
                via / base, goal);
  };
  for (int streams : {1, 8}) {
    const double base = bench::Throughput({}, o, streams, seconds);
    const double via = bench::Throughput(proxy, o, streams, seconds);
    row(streams == 1 ? "1 stream" : "8 streams", base / 1e9 * 8, via / 1e9 * 8, "Gb",
        streams == 1 ? 0.7 : 0.4);
  }
  const double baseRate = bench::ConnectionRate({}, o, 64, seconds);
  const double rate = bench::ConnectionRate(proxy, o, 64, seconds);
  row("connections/s, 64 clients", baseRate, rate, "/s", 0.15);
  std::printf("peak resident size of the process: %.1f MiB (goal < 64 MiB)\n",
              static_cast<double>(peakResidentKiB()) / 1024);
  (*engine)->Close();
  return 0;
}
