#pragma once

// SOCKS version 5 (with user name/password authentication): message parsers over bytes and
// builders for the messages we send. The coroutine layers on sockets are socks5_server.h and
// socks5_client.h.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/address.h"
#include "platform/net/parse.h"

namespace tovlen::net::socks5 {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kAuthVersion =
    1;  // version of the user name/password sub-negotiation

enum class Method : std::uint8_t { kNoAuth = 0x00, kUserPass = 0x02, kNoAcceptable = 0xff };
enum class Command : std::uint8_t { kConnect = 0x01, kBind = 0x02, kUdpAssociate = 0x03 };
enum class AddressType : std::uint8_t { kIpv4 = 0x01, kDomain = 0x03, kIpv6 = 0x04 };
enum class Reply : std::uint8_t {
  kSucceeded = 0x00,
  kGeneralFailure = 0x01,
  kNotAllowed = 0x02,
  kNetworkUnreachable = 0x03,
  kHostUnreachable = 0x04,
  kConnectionRefused = 0x05,
  kTtlExpired = 0x06,
  kCommandNotSupported = 0x07,
  kAddressNotSupported = 0x08,
};

// Client greeting: VER NMETHODS METHODS...
struct Greeting {
  std::vector<Method> methods;
  bool offers(Method m) const;
};
Parsed<Greeting> ParseGreeting(Bytes in);

// User name/password request: VER ULEN UNAME PLEN PASSWD
Parsed<Account> ParseUserPass(Bytes in);

// Request: VER CMD RSV ATYP DST.ADDR DST.PORT
struct Request {
  Command command = Command::kConnect;
  Destination destination;
};
Parsed<Request> ParseRequest(Bytes in);

// ATYP ADDR PORT, the address form shared by requests, replies and UDP headers.
Parsed<Destination> ParseAddress(Bytes in);

// UDP datagram header: RSV RSV FRAG ATYP DST.ADDR DST.PORT; `used` is the header's length.
struct UdpHeader {
  std::uint8_t fragment = 0;
  Destination destination;
};
Parsed<UdpHeader> ParseUdpHeader(Bytes in);

// Client side: the server's method choice (VER METHOD), its answer to user name/password
// (VER STATUS) and its reply to a request (VER REP RSV ATYP BND.ADDR BND.PORT).
Parsed<Method> ParseMethodChoice(Bytes in);
Parsed<bool> ParseAuthStatus(Bytes in);  // true when the server accepted the pair
struct ReplyMessage {
  Reply reply = Reply::kSucceeded;
  Destination bound;
};
Parsed<ReplyMessage> ParseReply(Bytes in);

// Builders. AppendAddress writes ATYP ADDR PORT, choosing the type from the host text; a name
// longer than 255 bytes cannot be written and is the caller's to refuse (see Encodable).
bool Encodable(const Destination& d);
void AppendAddress(std::vector<std::uint8_t>& out, const Destination& d);
std::vector<std::uint8_t> BuildGreeting(bool with_password);
std::vector<std::uint8_t> BuildMethodChoice(Method m);
std::vector<std::uint8_t> BuildUserPass(const Account& account);
std::vector<std::uint8_t> BuildAuthStatus(bool ok);
std::vector<std::uint8_t> BuildRequest(Command c, const Destination& d);
std::vector<std::uint8_t> BuildReply(Reply r, const Destination& bound);
std::vector<std::uint8_t> BuildUdpHeader(const Destination& d);

}  // namespace tovlen::net::socks5
