// Feeds arbitrary bytes to the SOCKS5 and HTTP proxy request parsers. The first byte picks the
// parser; every parser must answer complete, need-more or bad without reading past the input,
// and a complete answer must not claim more bytes than it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/net/http_proxy.h"
#include "platform/net/socks5.h"

namespace {

template <class T>
void Check(const tovlen::net::Parsed<T>& p, std::size_t size) {
  if (p.complete() && p.used > size) {
    std::abort();
  }
  if (p.bad() && p.error.empty()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovlen::net;
  if (size == 0) {
    return 0;
  }
  Bytes in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      Check(socks5::ParseGreeting(in), in.size());
      break;
    case 1:
      Check(socks5::ParseUserPass(in), in.size());
      break;
    case 2:
      Check(socks5::ParseRequest(in), in.size());
      break;
    case 3:
      Check(socks5::ParseUdpHeader(in), in.size());
      break;
    case 4:
      Check(socks5::ParseReply(in), in.size());
      break;
    default: {
      auto p = http::ParseRequest(in);
      Check(p, in.size());
      if (p.complete()) {
        (void)http::ProxyCredentials(p.value);
        (void)http::ParseAuthority(p.value.target);
        if (auto uri = http::ParseAbsoluteUri(p.value.target)) {
          (void)http::ForwardHead(p.value, uri->path, &uri->destination);
        }
      }
      break;
    }
  }
  return 0;
}
