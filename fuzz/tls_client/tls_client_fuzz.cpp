// Random server bytes into the TLS client and straight into each message parser: no crash, no
// hang, every failure an error value.

#include <cstddef>
#include <cstdint>

#include "platform/tls/client.h"
#include "platform/tls/messages.h"
#include "platform/tls/record.h"

namespace {

using namespace tovlen::tls;

void Counter(std::span<std::uint8_t> out) {
  static std::uint8_t n = 0;
  for (auto& b : out) {
    b = ++n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);

  ClientConfig config;
  config.hello.server_name = "example.com";
  config.hello.fingerprint = size % 2 == 0 ? Fingerprint::kChrome : Fingerprint::kFirefox;
  config.hello.random.assign(32, 1);
  config.x25519_private.assign(32, 2);
  auto client = Client::Start(config, {}, Counter);
  if (client) {
    // The first byte decides how the rest is cut, so record and message boundaries fall
    // anywhere.
    std::size_t step = size == 0 ? 1 : std::size_t{data[0]} + 1;
    for (std::size_t at = 1; at < size; at += step) {
      if (!client->Feed(input.subspan(at, std::min(step, size - at)))) {
        break;
      }
      client->TakeOutput();
    }
  }

  for (ByteView rest = input; !rest.empty();) {
    auto record = ParseRecord(rest);
    if (!record || !*record) {
      break;
    }
    rest = rest.subspan((*record)->consumed);
  }
  if (auto message = ParseHandshake(input); message && *message) {
    ByteView body = (*message)->body;
    (void)ParseServerHello(body);
    (void)ParseEncryptedExtensions(body);
    (void)ParseCertificate(body);
    (void)ParseCertificateVerify(body);
    (void)ParseNewSessionTicket(body);
    (void)ParseKeyUpdate(body);
  }
  return 0;
}
