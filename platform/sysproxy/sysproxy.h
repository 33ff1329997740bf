#pragma once

// The desktop's proxy setting, one backend per desktop behind one interface. Set points the
// web, secure-web and SOCKS proxies at host:port; Off switches them off. Nothing that was set
// before is saved or restored.

#include <memory>
#include <string_view>

#include "platform/error/error.h"

namespace tovlen::sysproxy {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<void> Set(std::string_view host, int port) = 0;
  virtual Result<void> Off() = 0;
};

// The GNOME proxy settings through GSettings (schema org.gnome.system.proxy). Fails at once
// when the schema is not installed; writing fails when no settings backend takes the change.
Result<std::shared_ptr<Backend>> Gnome();

// The backend of the current desktop; on a desktop without one, a backend whose every call
// fails with that reason, so that setting the proxy fails where it was asked for.
std::shared_ptr<Backend> Default();

}  // namespace tovlen::sysproxy
