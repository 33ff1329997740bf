#pragma once

// The backend API client. Every exchange with the service's backend goes through one Client,
// shared by all threads: it keeps the list of base URLs and tries them in order (GET requests
// in three passes, 400 ms and 800 ms apart; other requests in one), registers the device for a
// bearer token when none is stored, and renews the token once when the backend answers 401.
// The token, the learnt base URLs and the preferred base live in the Store's State.
//
// Errors: an answer outside 200..299 that ends a request comes back as an Error carrying an
// api::Status (err.as<api::Status>()); every other failure is an error of another kind.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/status.h"
#include "internal/secure/pin.h"
#include "internal/store/store.h"
#include "platform/error/error.h"

namespace tovlen::api {

// Answer bodies are read to at most this many bytes; the rest is dropped without an error.
inline constexpr std::size_t kMaxBody = 4194304;

using Header = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  // Filled once at start-up, before the first request; never changed afterwards.
  std::shared_ptr<secure::HttpClient> HTTP;  // 10 s, no proxy; shared by every request
  store::Store* Store = nullptr;             // not owned; outlives the Client
  std::string Base;                          // the primary base URL
  std::vector<std::string> Seeds;            // fallback base URLs; empty ones are skipped
  std::string Platform;                      // sent at registration: "macos"
  std::string Version;                       // sent at registration: "1.0.0"
  std::function<void(std::chrono::milliseconds)> Sleep;  // the pauses between passes

  // The engine configuration of a route (a country code, or empty for the smart route). Learns
  // further base URLs from the answer's "X-Api-Entries" header.
  Result<std::string> Config(std::string_view country);
  // The link that joins the account to the messenger bot.
  Result<std::string> LinkTelegram();
  // The account.
  Result<api::Me> Me();
  // Hands a code to the backend; no error means the backend took it.
  Result<void> Redeem(std::string_view code);

 private:
  struct Answer {
    std::string body;
    Header header;
  };
  struct Sent {
    int status = 0;
    std::string body;
    Header header;
  };

  // Sends with the bearer token, registering first when none is stored, and renews the token
  // once on 401. Fails over exactly for GET.
  Result<Answer> authorized(std::string_view method, std::string_view path,
                            std::optional<std::string> body);
  // The stored token unless it is empty or equals `stale`; else registers the device and stores
  // the new token. Holds renewal_ throughout.
  Result<std::string> token(std::string_view stale);
  // The base URLs in the order they are tried.
  std::vector<std::string> bases() const;
  // One request over the bases, with its passes, failover and pauses.
  Result<Answer> call(std::string_view method, std::string_view path,
                      const std::optional<std::string>& body, std::string_view token,
                      bool failover);
  // One exchange with one URL.
  Result<Sent> send(std::string_view method, const std::string& url,
                    const std::optional<std::string>& body, std::string_view token);

  // Held through every token lookup and registration, so concurrent requests wait for one
  // registration. Taken before the Store's mutex, never the other way round.
  std::mutex renewal_;
};

// The "title" member of an error answer's JSON body; empty when there is none.
std::string title(std::string_view body);
// An optional text, or the empty text when absent.
std::string deref(const std::optional<std::string>& text);

}  // namespace tovlen::api
