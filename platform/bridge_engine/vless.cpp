#include "platform/bridge_engine/vless.h"

#include <arpa/inet.h>

#include <array>

namespace tovlen::bridge_engine::vless {
namespace {

// Version, id, add-ons length, command, port, address type.
constexpr std::size_t kFixed = 1 + 16 + 1 + 1 + 2 + 1;

}  // namespace

Result<std::vector<std::uint8_t>> EncodeRequest(const Request& request) {
  std::vector<std::uint8_t> out;
  out.reserve(kFixed + 1 + request.host.size());
  out.push_back(kVersion);
  out.insert(out.end(), request.id.begin(), request.id.end());
  out.push_back(0);  // no add-ons
  out.push_back(static_cast<std::uint8_t>(request.command));
  out.push_back(static_cast<std::uint8_t>(request.port >> 8));
  out.push_back(static_cast<std::uint8_t>(request.port & 0xff));
  std::array<std::uint8_t, 16> raw{};
  if (::inet_pton(AF_INET, request.host.c_str(), raw.data()) == 1) {
    out.push_back(static_cast<std::uint8_t>(AddressType::kIpv4));
    out.insert(out.end(), raw.begin(), raw.begin() + 4);
  } else if (::inet_pton(AF_INET6, request.host.c_str(), raw.data()) == 1) {
    out.push_back(static_cast<std::uint8_t>(AddressType::kIpv6));
    out.insert(out.end(), raw.begin(), raw.end());
  } else {
    if (request.host.empty() || request.host.size() > 255) {
      return Fail("vless: bad host name");
    }
    out.push_back(static_cast<std::uint8_t>(AddressType::kDomain));
    out.push_back(static_cast<std::uint8_t>(request.host.size()));
    out.insert(out.end(), request.host.begin(), request.host.end());
  }
  return out;
}

Parsed<Request> ParseRequest(Bytes in) {
  if (in.empty()) {
    return Parsed<Request>::NeedMore();
  }
  if (in[0] != kVersion) {
    return Parsed<Request>::Bad("vless: unknown version");
  }
  if (in.size() < 18) {
    return Parsed<Request>::NeedMore();
  }
  Request r;
  std::copy(in.begin() + 1, in.begin() + 17, r.id.begin());
  const std::size_t addons = in[17];
  std::size_t at = 18 + addons;
  if (in.size() < at + 4) {
    return Parsed<Request>::NeedMore();
  }
  const std::uint8_t command = in[at];
  if (command != static_cast<std::uint8_t>(Command::kTcp) &&
      command != static_cast<std::uint8_t>(Command::kUdp)) {
    return Parsed<Request>::Bad("vless: unknown command");
  }
  r.command = static_cast<Command>(command);
  r.port = static_cast<std::uint16_t>(in[at + 1] << 8 | in[at + 2]);
  const std::uint8_t type = in[at + 3];
  at += 4;
  char text[INET6_ADDRSTRLEN] = {};
  switch (static_cast<AddressType>(type)) {
    case AddressType::kIpv4:
      if (in.size() < at + 4) {
        return Parsed<Request>::NeedMore();
      }
      ::inet_ntop(AF_INET, in.data() + at, text, sizeof text);
      r.host = text;
      at += 4;
      break;
    case AddressType::kIpv6:
      if (in.size() < at + 16) {
        return Parsed<Request>::NeedMore();
      }
      ::inet_ntop(AF_INET6, in.data() + at, text, sizeof text);
      r.host = text;
      at += 16;
      break;
    case AddressType::kDomain: {
      if (in.size() < at + 1) {
        return Parsed<Request>::NeedMore();
      }
      const std::size_t n = in[at];
      if (n == 0) {
        return Parsed<Request>::Bad("vless: empty host name");
      }
      if (in.size() < at + 1 + n) {
        return Parsed<Request>::NeedMore();
      }
      r.host.assign(reinterpret_cast<const char*>(in.data() + at + 1), n);
      at += 1 + n;
      break;
    }
    default:
      return Parsed<Request>::Bad("vless: unknown address type");
  }
  return Parsed<Request>::Complete(std::move(r), at);
}

std::vector<std::uint8_t> EncodeResponse() {
  return {kVersion, 0};
}

Parsed<std::size_t> ParseResponse(Bytes in) {
  if (in.empty()) {
    return Parsed<std::size_t>::NeedMore();
  }
  if (in[0] != kVersion) {
    return Parsed<std::size_t>::Bad("vless: unknown response version");
  }
  if (in.size() < 2) {
    return Parsed<std::size_t>::NeedMore();
  }
  const std::size_t addons = in[1];
  if (in.size() < 2 + addons) {
    return Parsed<std::size_t>::NeedMore();
  }
  return Parsed<std::size_t>::Complete(addons, 2 + addons);
}

Result<void> AppendDatagram(std::vector<std::uint8_t>& out, Bytes payload) {
  if (payload.size() > kMaxDatagram) {
    return Fail("vless: datagram too large");
  }
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

Parsed<std::pair<std::size_t, std::size_t>> ParseDatagram(Bytes in) {
  using P = Parsed<std::pair<std::size_t, std::size_t>>;
  if (in.size() < 2) {
    return P::NeedMore();
  }
  const std::size_t n = static_cast<std::size_t>(in[0] << 8 | in[1]);
  if (in.size() < 2 + n) {
    return P::NeedMore();
  }
  return P::Complete({2, n}, 2 + n);
}

}  // namespace tovlen::bridge_engine::vless
