#pragma once

// The bridge engine's share of a preparation: every VLESS outbound over REALITY of the server
// configuration moves into the bridge engine, and the primary engine reaches it through a
// loopback SOCKS5 link with fresh credentials.

#include <string>

#include "internal/wire/config.h"
#include "platform/json/json.h"

namespace tovlen::wire {

// Replaces each bridged outbound of `outbounds` (a JSON array; anything else bridges nothing),
// at its place, by its link outbound, and returns the bridge engine configuration, or the empty
// text when nothing was bridged. Per bridged outbound, in order: one env.FreePort call (the link
// port), then two env.Secret calls (user name, then password).
std::string bridge(json::Tree& outbounds, const Env& env);

// The bridge engine outbound that reaches the server of `outbound`, whose "tls" object is `tls`
// and whose REALITY object is `reality`, under `tag`.
json::Tree vless(const std::string& tag, const json::Tree& outbound, const json::Tree& tls,
                 const json::Tree& reality);

}  // namespace tovlen::wire
