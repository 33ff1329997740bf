// The bridge engine's readers over arbitrary bytes: the first byte picks the VLESS request,
// response or datagram parser, or the configuration loader. None may crash; a complete request
// with an address encodes back to the bytes it was read from (when it had no add-ons), and an
// accepted configuration routes every inbound to one of its outbounds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/bridge_engine/config.h"
#include "platform/bridge_engine/vless.h"

namespace {

namespace vless = tovlen::bridge_engine::vless;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bridge_engine: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const vless::Bytes in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto r = vless::ParseRequest(in);
      if (r.status == vless::Status::kComplete) {
        require(r.used <= in.size(), "request used more than it was given");
        // With no add-ons and an address (not a name), encoding gives back the very bytes.
        if (in[17] == 0 && (in[21] == 1 || in[21] == 3)) {
          auto again = vless::EncodeRequest(r.value);
          require(again && again->size() == r.used &&
                      std::equal(again->begin(), again->end(), in.begin()),
                  "request does not encode back to its bytes");
        }
      }
      break;
    }
    case 1: {
      auto r = vless::ParseResponse(in);
      require(r.status != vless::Status::kComplete || r.used == 2 + r.value, "response length");
      break;
    }
    case 2: {
      auto r = vless::ParseDatagram(in);
      if (r.status == vless::Status::kComplete) {
        require(r.value.first + r.value.second == r.used && r.used <= in.size(), "datagram");
      }
      break;
    }
    default: {
      auto config = tovlen::bridge_engine::ParseConfig(
          std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      if (config) {
        for (const auto& inbound : config->inbounds) {
          require(config->route(inbound.tag) != nullptr, "an inbound without an outbound");
        }
      }
      break;
    }
  }
  return 0;
}
