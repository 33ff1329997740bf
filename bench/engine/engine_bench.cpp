// Loopback benchmark of the primary engine against the no-proxy case measured in the same run:
// download throughput with one and eight streams (mixed -> direct, and mixed -> socks -> a
// second instance -> direct), new connections per second with 64 concurrent clients, and the
// memory each idle open connection costs. Run: build/rel/bench/engine/engine_bench [seconds]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "platform/primary_engine/engine.h"

namespace {

namespace bench = tovlen::bench;
namespace pe = tovlen::primary_engine;

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident bytes that `count` idle open connections add to this process.
double IdleMemory(std::uint16_t proxy, std::uint16_t origin, int count) {
  std::vector<int> fds;
  // Warm up allocator pools so that the measurement sees connections, not first-use growth.
  for (int i = 0; i < 64; ++i) {
    const int fd = bench::Open({proxy}, origin);
    ::write(fd, "I", 1);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = ResidentBytes();
  for (int i = 0; i < count; ++i) {
    const int fd = bench::Open({proxy}, origin);
    if (fd < 0 || ::write(fd, "I", 1) != 1) {
      std::fprintf(stderr, "bench: idle connection %d failed\n", i);
      std::exit(1);
    }
    fds.push_back(fd);
  }
  // Let the engine and the origin settle every connection into its idle wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = ResidentBytes();
  for (int fd : fds) {
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return static_cast<double>(after - before) / count;
}

struct Instance {
  std::shared_ptr<pe::Context> context;
  std::unique_ptr<pe::Engine> engine;
  std::uint16_t port() const { return engine->ListenPorts().at(0); }
};

Instance StartEngine(const std::string& doc) {
  Instance i;
  i.context = pe::NewContext(nullptr);
  auto options = pe::Parse(*i.context, doc);
  if (!options) {
    std::fprintf(stderr, "bench: %s\n", options.error().text().c_str());
    std::exit(1);
  }
  auto engine = pe::Create(i.context, std::move(*options));
  if (!engine || !(*engine)->Start()) {
    std::fprintf(stderr, "bench: engine did not start\n");
    std::exit(1);
  }
  i.engine = std::move(*engine);
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  bench::PrepareProcess();

  bench::Origin origin;
  const std::string inbound =
      R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":0}],)";
  Instance far = StartEngine(inbound + R"("outbounds":[{"type":"direct"}]})");
  Instance near =
      StartEngine(inbound + R"("outbounds":[{"type":"socks","server":"127.0.0.1","server_port":)" +
                  std::to_string(far.port()) + "}]}");
  const std::uint16_t o = origin.port();

  std::printf("%-34s %14s %14s %8s %6s\n", "measure", "no proxy", "proxy", "ratio", "goal");
  auto row = [](const char* name, double base, double via, const char* unit, double goal) {
    std::printf("%-34s %11.1f %-2s %11.1f %-2s %8.3f ", name, base, unit, via, unit, via / base);
    if (goal > 0) {
      std::printf("%6.2f %s\n", goal, via / base >= goal ? "met" : "MISSED");
    } else {
      std::printf("%6s\n", "-");
    }
  };
  for (int streams : {1, 8}) {
    const double base = bench::Throughput({}, o, streams, seconds);
    const double direct = bench::Throughput({far.port()}, o, streams, seconds);
    const double chain = bench::Throughput({near.port()}, o, streams, seconds);
    const std::string label = std::to_string(streams) + (streams == 1 ? " stream" : " streams");
    row((label + ", mixed -> direct").c_str(), base / 1e9 * 8, direct / 1e9 * 8, "Gb",
        streams == 1 ? 0.8 : 0.65);
    row((label + ", mixed -> socks -> mixed").c_str(), base / 1e9 * 8, chain / 1e9 * 8, "Gb", 0);
  }
  const double base_rate = bench::ConnectionRate({}, o, 64, seconds);
  const double rate = bench::ConnectionRate({far.port()}, o, 64, seconds);
  row("connections/s, 64 clients", base_rate, rate, "/s", 0.35);

  const int idle = 4000;
  const double base_mem = IdleMemory(0, o, idle);
  const double via_mem = IdleMemory(far.port(), o, idle);
  std::printf(
      "memory per idle connection: %.0f B in the engine (%.0f B with the proxy, %.0f B "
      "without; goal <= 16384 B)\n",
      via_mem - base_mem, via_mem, base_mem);
  near.engine->Close();
  far.engine->Close();
  return 0;
}
