#include "platform/net/socks5.h"

#include <algorithm>

#include <asio/ip/address.hpp>

namespace tovlen::net::socks5 {
namespace {

std::uint16_t Port(Bytes in, std::size_t at) {
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

void AppendPort(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
}

template <class T>
Parsed<T> Carry(const Parsed<Destination>& address, std::size_t offset, T value) {
  if (address.bad()) {
    return Parsed<T>::Bad(address.error);
  }
  if (address.needMore()) {
    return Parsed<T>::NeedMore();
  }
  return Parsed<T>::Complete(std::move(value), offset + address.used);
}

}  // namespace

bool Greeting::offers(Method m) const {
  return std::find(methods.begin(), methods.end(), m) != methods.end();
}

Parsed<Greeting> ParseGreeting(Bytes in) {
  if (in.size() < 2) {
    return in.empty() || in[0] == kVersion ? Parsed<Greeting>::NeedMore()
                                           : Parsed<Greeting>::Bad("socks5: not version 5");
  }
  if (in[0] != kVersion) {
    return Parsed<Greeting>::Bad("socks5: not version 5");
  }
  const std::size_t n = in[1];
  if (n == 0) {
    return Parsed<Greeting>::Bad("socks5: no methods offered");
  }
  if (in.size() < 2 + n) {
    return Parsed<Greeting>::NeedMore();
  }
  Greeting g;
  for (std::size_t i = 0; i < n; ++i) {
    g.methods.push_back(static_cast<Method>(in[2 + i]));
  }
  return Parsed<Greeting>::Complete(std::move(g), 2 + n);
}

Parsed<Account> ParseUserPass(Bytes in) {
  if (in.empty()) {
    return Parsed<Account>::NeedMore();
  }
  if (in[0] != kAuthVersion) {
    return Parsed<Account>::Bad("socks5: bad authentication version");
  }
  if (in.size() < 2) {
    return Parsed<Account>::NeedMore();
  }
  const std::size_t ulen = in[1];
  if (in.size() < 2 + ulen + 1) {
    return Parsed<Account>::NeedMore();
  }
  const std::size_t plen = in[2 + ulen];
  const std::size_t total = 3 + ulen + plen;
  if (in.size() < total) {
    return Parsed<Account>::NeedMore();
  }
  Account a;
  a.username.assign(reinterpret_cast<const char*>(in.data() + 2), ulen);
  a.password.assign(reinterpret_cast<const char*>(in.data() + 3 + ulen), plen);
  return Parsed<Account>::Complete(std::move(a), total);
}

Parsed<Destination> ParseAddress(Bytes in) {
  if (in.empty()) {
    return Parsed<Destination>::NeedMore();
  }
  Destination d;
  std::size_t len = 0;
  switch (static_cast<AddressType>(in[0])) {
    case AddressType::kIpv4: {
      len = 1 + 4 + 2;
      if (in.size() < len) {
        return Parsed<Destination>::NeedMore();
      }
      asio::ip::address_v4::bytes_type b;
      std::copy_n(in.begin() + 1, 4, b.begin());
      d.host = asio::ip::address_v4(b).to_string();
      d.port = Port(in, 5);
      break;
    }
    case AddressType::kIpv6: {
      len = 1 + 16 + 2;
      if (in.size() < len) {
        return Parsed<Destination>::NeedMore();
      }
      asio::ip::address_v6::bytes_type b;
      std::copy_n(in.begin() + 1, 16, b.begin());
      d.host = asio::ip::address_v6(b).to_string();
      d.port = Port(in, 17);
      break;
    }
    case AddressType::kDomain: {
      if (in.size() < 2) {
        return Parsed<Destination>::NeedMore();
      }
      const std::size_t n = in[1];
      if (n == 0) {
        return Parsed<Destination>::Bad("socks5: empty domain name");
      }
      len = 2 + n + 2;
      if (in.size() < len) {
        return Parsed<Destination>::NeedMore();
      }
      d.host.assign(reinterpret_cast<const char*>(in.data() + 2), n);
      // Control bytes have no place in a name, and a line break in one would forge log lines.
      if (std::any_of(d.host.begin(), d.host.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return Parsed<Destination>::Bad("socks5: bad domain name");
      }
      d.port = Port(in, 2 + n);
      break;
    }
    default:
      return Parsed<Destination>::Bad("socks5: unknown address type");
  }
  return Parsed<Destination>::Complete(std::move(d), len);
}

Parsed<Request> ParseRequest(Bytes in) {
  if (in.empty()) {
    return Parsed<Request>::NeedMore();
  }
  if (in[0] != kVersion) {
    return Parsed<Request>::Bad("socks5: not version 5");
  }
  if (in.size() < 4) {
    return Parsed<Request>::NeedMore();
  }
  if (in[1] < 1 || in[1] > 3) {
    return Parsed<Request>::Bad("socks5: unknown command");
  }
  if (in[2] != 0) {
    return Parsed<Request>::Bad("socks5: reserved byte not zero");
  }
  auto address = ParseAddress(in.subspan(3));
  Request r{static_cast<Command>(in[1]), address.value};
  return Carry(address, 3, std::move(r));
}

Parsed<UdpHeader> ParseUdpHeader(Bytes in) {
  if (in.size() < 3) {
    return Parsed<UdpHeader>::NeedMore();
  }
  if (in[0] != 0 || in[1] != 0) {
    return Parsed<UdpHeader>::Bad("socks5: reserved bytes not zero");
  }
  auto address = ParseAddress(in.subspan(3));
  UdpHeader h{in[2], address.value};
  return Carry(address, 3, std::move(h));
}

Parsed<Method> ParseMethodChoice(Bytes in) {
  if (in.size() < 2) {
    return Parsed<Method>::NeedMore();
  }
  if (in[0] != kVersion) {
    return Parsed<Method>::Bad("socks5: not version 5");
  }
  return Parsed<Method>::Complete(static_cast<Method>(in[1]), 2);
}

Parsed<bool> ParseAuthStatus(Bytes in) {
  if (in.size() < 2) {
    return Parsed<bool>::NeedMore();
  }
  if (in[0] != kAuthVersion) {
    return Parsed<bool>::Bad("socks5: bad authentication version");
  }
  return Parsed<bool>::Complete(in[1] == 0, 2);
}

Parsed<ReplyMessage> ParseReply(Bytes in) {
  if (in.empty()) {
    return Parsed<ReplyMessage>::NeedMore();
  }
  if (in[0] != kVersion) {
    return Parsed<ReplyMessage>::Bad("socks5: not version 5");
  }
  if (in.size() < 4) {
    return Parsed<ReplyMessage>::NeedMore();
  }
  if (in[2] != 0) {
    return Parsed<ReplyMessage>::Bad("socks5: reserved byte not zero");
  }
  auto address = ParseAddress(in.subspan(3));
  ReplyMessage m{static_cast<Reply>(in[1]), address.value};
  return Carry(address, 3, std::move(m));
}

bool Encodable(const Destination& d) {
  return d.isIp() || (!d.host.empty() && d.host.size() <= 255);
}

void AppendAddress(std::vector<std::uint8_t>& out, const Destination& d) {
  asio::error_code ec;
  auto ip = asio::ip::make_address(d.host, ec);
  if (!ec && ip.is_v4()) {
    out.push_back(static_cast<std::uint8_t>(AddressType::kIpv4));
    auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (!ec) {
    out.push_back(static_cast<std::uint8_t>(AddressType::kIpv6));
    auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(static_cast<std::uint8_t>(AddressType::kDomain));
    const std::size_t n = std::min<std::size_t>(d.host.size(), 255);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), d.host.begin(), d.host.begin() + static_cast<std::ptrdiff_t>(n));
  }
  AppendPort(out, d.port);
}

std::vector<std::uint8_t> BuildGreeting(bool with_password) {
  if (with_password) {
    return {kVersion, 1, static_cast<std::uint8_t>(Method::kUserPass)};
  }
  return {kVersion, 1, static_cast<std::uint8_t>(Method::kNoAuth)};
}

std::vector<std::uint8_t> BuildMethodChoice(Method m) {
  return {kVersion, static_cast<std::uint8_t>(m)};
}

std::vector<std::uint8_t> BuildUserPass(const Account& account) {
  const std::size_t ulen = std::min<std::size_t>(account.username.size(), 255);
  const std::size_t plen = std::min<std::size_t>(account.password.size(), 255);
  // Sized up front: g++ 12 at -O3 misreads inserts into a vector that starts this small.
  std::vector<std::uint8_t> out(3 + ulen + plen);
  out[0] = kAuthVersion;
  out[1] = static_cast<std::uint8_t>(ulen);
  std::copy_n(account.username.begin(), ulen, out.begin() + 2);
  out[2 + ulen] = static_cast<std::uint8_t>(plen);
  std::copy_n(account.password.begin(), plen, out.begin() + 3 + static_cast<std::ptrdiff_t>(ulen));
  return out;
}

std::vector<std::uint8_t> BuildAuthStatus(bool ok) {
  return {kAuthVersion, static_cast<std::uint8_t>(ok ? 0x00 : 0x01)};
}

std::vector<std::uint8_t> BuildRequest(Command c, const Destination& d) {
  std::vector<std::uint8_t> out{kVersion, static_cast<std::uint8_t>(c), 0};
  AppendAddress(out, d);
  return out;
}

std::vector<std::uint8_t> BuildReply(Reply r, const Destination& bound) {
  std::vector<std::uint8_t> out{kVersion, static_cast<std::uint8_t>(r), 0};
  AppendAddress(out, bound);
  return out;
}

std::vector<std::uint8_t> BuildUdpHeader(const Destination& d) {
  std::vector<std::uint8_t> out{0, 0, 0};
  AppendAddress(out, d);
  return out;
}

}  // namespace tovlen::net::socks5
