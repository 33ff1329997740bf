#pragma once

// The backend API client as the Session's Backend. Header-only, so that the Session itself does
// not depend on the HTTPS stack; whoever wires the two links the api component.

#include "internal/api/client.h"
#include "internal/session/session.h"

namespace tovlen::session {

class ApiBackend : public Backend {
 public:
  explicit ApiBackend(api::Client& client) : client_(client) {}

  Result<std::string> Config(std::string_view country) override { return client_.Config(country); }
  Result<std::string> LinkTelegram() override { return client_.LinkTelegram(); }
  Result<api::Me> Me() override { return client_.Me(); }
  Result<void> Redeem(std::string_view code) override { return client_.Redeem(code); }

 private:
  api::Client& client_;
};

}  // namespace tovlen::session
