#include "platform/bridge_engine/socks.h"

#include <arpa/inet.h>

#include <array>

namespace tovlen::bridge_engine::socks {
namespace {

constexpr std::uint8_t kAtypIpv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIpv6 = 4;

// ATYP, address and port starting at in[0].
Parsed<Address> parseAddress(Bytes in) {
  if (in.empty()) {
    return Parsed<Address>::NeedMore();
  }
  Address a;
  std::size_t at = 1;
  char text[INET6_ADDRSTRLEN] = {};
  switch (in[0]) {
    case kAtypIpv4:
      if (in.size() < at + 4) {
        return Parsed<Address>::NeedMore();
      }
      ::inet_ntop(AF_INET, in.data() + at, text, sizeof text);
      a.host = text;
      at += 4;
      break;
    case kAtypIpv6:
      if (in.size() < at + 16) {
        return Parsed<Address>::NeedMore();
      }
      ::inet_ntop(AF_INET6, in.data() + at, text, sizeof text);
      a.host = text;
      at += 16;
      break;
    case kAtypDomain: {
      if (in.size() < 2) {
        return Parsed<Address>::NeedMore();
      }
      const std::size_t n = in[1];
      if (n == 0) {
        return Parsed<Address>::Bad("socks: empty host name");
      }
      if (in.size() < 2 + n) {
        return Parsed<Address>::NeedMore();
      }
      a.host.assign(reinterpret_cast<const char*>(in.data() + 2), n);
      at = 2 + n;
      break;
    }
    default:
      return Parsed<Address>::Bad("socks: unknown address type");
  }
  if (in.size() < at + 2) {
    return Parsed<Address>::NeedMore();
  }
  a.port = static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
  return Parsed<Address>::Complete(std::move(a), at + 2);
}

}  // namespace

Parsed<std::vector<std::uint8_t>> ParseGreeting(Bytes in) {
  using P = Parsed<std::vector<std::uint8_t>>;
  if (in.empty()) {
    return P::NeedMore();
  }
  if (in[0] != kVersion) {
    return P::Bad("socks: not version 5");
  }
  if (in.size() < 2) {
    return P::NeedMore();
  }
  const std::size_t n = in[1];
  if (in.size() < 2 + n) {
    return P::NeedMore();
  }
  return P::Complete(std::vector<std::uint8_t>(in.begin() + 2, in.begin() + 2 + n), 2 + n);
}

Parsed<Credentials> ParseCredentials(Bytes in) {
  using P = Parsed<Credentials>;
  if (in.empty()) {
    return P::NeedMore();
  }
  if (in[0] != kAuthVersion) {
    return P::Bad("socks: bad authentication version");
  }
  if (in.size() < 2) {
    return P::NeedMore();
  }
  const std::size_t ulen = in[1];
  if (in.size() < 3 + ulen) {
    return P::NeedMore();
  }
  const std::size_t plen = in[2 + ulen];
  if (in.size() < 3 + ulen + plen) {
    return P::NeedMore();
  }
  Credentials c;
  c.user.assign(reinterpret_cast<const char*>(in.data() + 2), ulen);
  c.pass.assign(reinterpret_cast<const char*>(in.data() + 3 + ulen), plen);
  return P::Complete(std::move(c), 3 + ulen + plen);
}

Parsed<Request> ParseRequest(Bytes in) {
  using P = Parsed<Request>;
  if (in.empty()) {
    return P::NeedMore();
  }
  if (in[0] != kVersion) {
    return P::Bad("socks: not version 5");
  }
  if (in.size() < 4) {
    return P::NeedMore();
  }
  auto address = parseAddress(in.subspan(3));
  if (address.status != vless::Status::kComplete) {
    return address.status == vless::Status::kBad ? P::Bad(address.error) : P::NeedMore();
  }
  return P::Complete(Request{in[1], std::move(address.value)}, 3 + address.used);
}

Parsed<Datagram> ParseDatagram(Bytes in) {
  using P = Parsed<Datagram>;
  if (in.size() < 4) {
    return P::Bad("socks: short datagram");
  }
  if (in[2] != 0) {
    return P::Bad("socks: fragments are not supported");
  }
  auto address = parseAddress(in.subspan(3));
  if (address.status != vless::Status::kComplete) {
    // A datagram arrives whole: what is missing will never come.
    return P::Bad(address.status == vless::Status::kBad ? address.error : "socks: short datagram");
  }
  const std::size_t offset = 3 + address.used;
  return P::Complete(Datagram{std::move(address.value), offset}, offset);
}

void AppendAddress(std::vector<std::uint8_t>& out, const Address& a) {
  std::array<std::uint8_t, 16> raw{};
  if (::inet_pton(AF_INET, a.host.c_str(), raw.data()) == 1) {
    out.push_back(kAtypIpv4);
    out.insert(out.end(), raw.begin(), raw.begin() + 4);
  } else if (::inet_pton(AF_INET6, a.host.c_str(), raw.data()) == 1) {
    out.push_back(kAtypIpv6);
    out.insert(out.end(), raw.begin(), raw.end());
  } else {
    const std::size_t n = std::min<std::size_t>(a.host.size(), 255);
    out.push_back(kAtypDomain);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), a.host.begin(), a.host.begin() + static_cast<std::ptrdiff_t>(n));
  }
  out.push_back(static_cast<std::uint8_t>(a.port >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port & 0xff));
}

std::vector<std::uint8_t> EncodeReply(Reply reply, const Address& bound) {
  std::vector<std::uint8_t> out{kVersion, static_cast<std::uint8_t>(reply), 0};
  AppendAddress(out, bound);
  return out;
}

std::vector<std::uint8_t> EncodeDatagramHeader(const Address& from) {
  std::vector<std::uint8_t> out{0, 0, 0};
  AppendAddress(out, from);
  return out;
}

}  // namespace tovlen::bridge_engine::socks
