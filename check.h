#pragma once

// Three small operations of the application: the exit check that proves a freshly started
// tunnel, the free-port function, and the start-up release of a stale system proxy.

#include <string>
#include <string_view>

#include "deploy/values.h"
#include "internal/core/run.h"
#include "internal/wire/config.h"
#include "platform/error/error.h"

namespace tovlen {

// Fetches the exit-check endpoint `url` through the probe inbound (an HTTP proxy on
// 127.0.0.1:probe.Port with the probe's user name and password) and returns the exit country the
// endpoint reports: empty when the answer names none. Without an answer, the transport's error;
// with an answer other than 200 and a decodable body, "exit check refused".
Result<std::string> exitCheck(const wire::Probe& probe, std::string_view url = deploy::kExitCheck);

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be learnt.
int freePort();

// The primary engine configuration of the start-up release: one mixed inbound on 127.0.0.1 at
// `port` that sets the system proxy, and one direct outbound.
std::string minimalConfig(int port);

// Switches off a system proxy that an earlier run left pointing at its local inbound: starts
// the primary engine from the minimal configuration through `control` and stops it at once.
// Reports nothing; when the start fails, nothing runs and nothing more is done.
void releaseSystemProxy(core::Control& control);

}  // namespace tovlen
