/*
 * Sends backend requests through three layers: authorized supplies the token and repeats a request
 * once after a 401, call walks the base URLs and decides which answers end the request, and send
 * performs a single exchange. Registration goes to call directly, so obtaining a token never
 * requires one. The token, the base that answered and the further bases learnt are written to the
 * Store, where later requests pick them up.
 */
#include "internal/api/client.h"

#include <algorithm>

#include "platform/json/json.h"

namespace tovlen::api {

namespace {

constexpr int kGetPasses = 3;
constexpr std::chrono::milliseconds kFirstPause{400};
constexpr std::size_t kMaxEntries = 8;

// Names match without regard to case and the first match wins. A missing header gives the empty
// text, from which entries makes an empty list.
std::string headerValue(const Header& header, std::string_view name) {
  for (const auto& [k, v] : header) {
    if (json::EqualFold(k, name)) {
      return v;
    }
  }
  return {};
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto start = s.find_first_not_of(kSpace);
  // Text of blanks alone must leave here, because substr with npos as its start would throw.
  if (start == std::string_view::npos) {
    return {};
  }
  auto end = s.find_last_not_of(kSpace);
  return s.substr(start, end - start + 1);
}

// Escapes `text` as a URL query component: unreserved characters stay, a blank becomes "+",
// every other byte "%XX".
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // c is unsigned, so both indexes stay within 0..15 even for bytes above 127. A slash, 0x2F,
      // gives "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The base URLs of an "X-Api-Entries" value: trimmed parts that begin "https://" and end
// "/v1", the first eight of them.
std::vector<std::string> entries(std::string_view value) {
  std::vector<std::string> accepted;
  while (true) {
    auto comma = value.find(',');
    std::string_view part = trimSpace(value.substr(0, comma));
    if (accepted.size() < kMaxEntries && part.starts_with("https://") && part.ends_with("/v1")) {
      accepted.emplace_back(part);
    }
    // Tested before the prefix is removed: npos + 1 wraps to 0, so nothing would be cut off and
    // the loop would not end. Once eight parts are accepted, the rest are still walked but not
    // added.
    if (comma == std::string_view::npos) {
      break;
    }
    value.remove_prefix(comma + 1);
  }
  return accepted;
}

// A body without a readable title still gives an error with the status code, which authorized
// needs to recognise a 401.
Error statusError(int code, std::string_view body) {
  return Status{.Code = code, .Title = title(body)}.Error();
}

// An optional text member of an object: absent and null give none, a string gives itself.
Result<std::optional<std::string>> optionalText(const json::Tree& object, std::string_view name) {
  const json::Tree* m = json::Find(object, name);
  if (m == nullptr || m->is_null()) {
    return std::nullopt;
  }
  if (!m->is_string()) {
    return Fail("json: member \"" + std::string(name) + "\" is not a string");
  }
  return m->get<std::string>();
}

}  // namespace

std::string title(std::string_view body) {
  std::string out;
  // A failed decode returns the empty text even if the reader had already filled in the title.
  if (!json::DecodeRecord(body, [&](json::Reader& r) { r.Text("title", out); })) {
    return {};
  }
  return out;
}

std::string deref(const std::optional<std::string>& text) {
  return text.value_or("");
}

// The order of the candidates is the order of the attempts, and a repeated URL keeps its earliest
// place. With B preferred, A as Base and B, C learnt, the result is B, A, C, so the preferred base
// moves to the front without being tried twice.
std::vector<std::string> Client::bases() const {
  store::State state = Store->Get();
  std::vector<std::string> candidates;
  candidates.push_back(state.Preferred);
  candidates.push_back(Base);
  candidates.insert(candidates.end(), state.Entries.begin(), state.Entries.end());
  candidates.insert(candidates.end(), Seeds.begin(), Seeds.end());
  std::vector<std::string> kept;
  for (auto& c : candidates) {
    if (!c.empty() && std::find(kept.begin(), kept.end(), c) == kept.end()) {
      kept.push_back(std::move(c));
    }
  }
  return kept;
}

// Any HTTP status counts as success here; only a failed exchange is an error. Judging the status
// is left to call.
Result<Client::Sent> Client::send(std::string_view method, const std::string& url,
                                  const std::optional<std::string>& body, std::string_view token) {
  secure::Request request{.method = std::string(method), .url = url, .max_body = kMaxBody};
  request.headers.emplace_back("Accept", "application/json");
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  if (!token.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  }
  auto response = HTTP->Do(request);
  if (!response) {
    return std::unexpected(response.error());
  }
  return Sent{.status = response->status,
              .body = std::move(response->body),
              .header = std::move(response->headers)};
}

Result<Client::Answer> Client::call(std::string_view method, std::string_view path,
                                    const std::optional<std::string>& body, std::string_view token,
                                    bool failover) {
  const int passes = method == "GET" ? kGetPasses : 1;
  // Returned as it stands when there is no base to try.
  Error last("api: no address");
  // Taken once per request, so a preference stored below does not reorder the passes still to
  // come.
  const std::vector<std::string> list = bases();
  for (int pass = 0; pass < passes; ++pass) {
    const bool final_pass = pass == passes - 1;
    for (const auto& base : list) {
      auto sent = send(method, base + std::string(path), body, token);
      if (!sent) {
        // A failed exchange does not show whether the backend acted on the request, so one without
        // failover ends here instead of being sent again.
        if (!failover) {
          return std::unexpected(sent.error());
        }
        last = sent.error();
        continue;
      }
      const int code = sent->status;
      // These two codes lead to the next base even without failover, and the base that gave them
      // is not stored as preferred.
      if (code == 405 || code == 413) {
        last = statusError(code, sent->body);
        continue;
      }
      // Any other answer, even an error status, shows that the base can be reached, so it is
      // stored as preferred. With a single base there is nothing to prefer.
      if (failover && list.size() > 1) {
        Store->Update([&](store::State& s) { s.Preferred = base; });
      }
      // A server error ends the whole pass, not just this base, and the next pass starts again at
      // the top of the list. A GET whose first base keeps answering 503 is sent three times, and
      // the third answer is returned as the error. A one-pass request is in its final pass from
      // the start, so it returns a 503 at once.
      if (code >= 500 && !final_pass) {
        last = statusError(code, sent->body);
        break;
      }
      if (code >= 200 && code <= 299) {
        return Answer{.body = std::move(sent->body), .header = std::move(sent->header)};
      }
      return std::unexpected(statusError(code, sent->body));
    }
    if (!final_pass) {
      Sleep(kFirstPause * (1 << pass));
    }
  }
  // Reached when the final pass ran out of bases; the error is the last one recorded.
  return std::unexpected(last);
}

Result<std::string> Client::token(std::string_view stale) {
  std::lock_guard lock(renewal_);
  store::State state = Store->Get();
  // An empty `stale` accepts any stored token. When two requests get a 401 for the same token, the
  // first registers while the second waits for the lock, then finds a different token stored and
  // returns it without registering again.
  if (!state.Token.empty() && state.Token != stale) {
    return state.Token;
  }
  std::string body = json::ObjectWriter()
                         .Text("appVersion", Version)
                         .Text("deviceId", state.DeviceID)
                         .Text("deviceSecret", state.DeviceSecret)
                         .Text("platform", Platform)
                         .Done();
  // A POST, so a single pass, but with failover: a base that cannot be reached leads to the next
  // one. The empty token keeps the Authorization header out.
  auto answer = call("POST", "/devices", body, "", true);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  std::string fresh;
  auto decoded = json::DecodeRecord(answer->body, [&](json::Reader& r) { r.Text("token", fresh); });
  // On failure the Store is not touched, so a token already there stays.
  if (!decoded || fresh.empty()) {
    return Fail("api: no token in the answer");
  }
  Store->Update([&](store::State& s) { s.Token = fresh; });
  return fresh;
}

Result<Client::Answer> Client::authorized(std::string_view method, std::string_view path,
                                          std::optional<std::string> body) {
  auto used = token("");
  if (!used) {
    return std::unexpected(used.error());
  }
  const bool failover = method == "GET";
  auto answer = call(method, path, body, *used, failover);
  if (!answer) {
    // The cast gives null for errors that carry no Status, such as a failed exchange, and those
    // are returned unchanged.
    const Status* status = answer.error().as<Status>();
    if (status != nullptr && status->Code == 401) {
      auto fresh = token(*used);
      if (!fresh) {
        return std::unexpected(fresh.error());
      }
      // The second answer is returned whatever it is, so another 401 cannot start a loop. `body`
      // was only lent to the first call and is still whole here.
      return call(method, path, body, *fresh, failover);
    }
  }
  return answer;
}

Result<std::string> Client::Config(std::string_view country) {
  std::string path = country.empty()
                         ? std::string("/config?mode=smart&caps=grpc")
                         : "/config?mode=country&country=" + queryEscape(country) + "&caps=grpc";
  auto answer = authorized("GET", path, std::nullopt);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  // Further bases are learnt only from a successful answer; a header with no acceptable part
  // leaves the stored list alone.
  std::vector<std::string> accepted = entries(headerValue(answer->header, "X-Api-Entries"));
  if (!accepted.empty()) {
    // The backend can replace the stored list but never empty it.
    Store->Update([&](store::State& s) { s.Entries = accepted; });
  }
  return std::move(answer->body);
}

Result<api::Me> Client::Me() {
  auto answer = authorized("GET", "/me", std::nullopt);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  json::Tree subscription;
  auto decoded = json::DecodeRecord(answer->body,
                                    [&](json::Reader& r) { r.Any("subscription", subscription); });
  if (!decoded) {
    return std::unexpected(decoded.error());
  }
  api::Me me;
  // The tree starts out null, and a null subscription is a valid account: it gives a default Me,
  // not an error.
  if (subscription.is_null()) {
    return me;
  }
  json::Reader reader(subscription);
  reader.Text("status", me.Status);
  if (auto done = reader.Done(); !done) {
    return std::unexpected(done.error());
  }
  // A date of the wrong type fails the whole call, while an absent or null one ends up as empty
  // text in the result.
  auto expires = optionalText(subscription, "expiresAt");
  if (!expires) {
    return std::unexpected(expires.error());
  }
  auto grace = optionalText(subscription, "graceUntil");
  if (!grace) {
    return std::unexpected(grace.error());
  }
  me.ExpiresAt = deref(*expires);
  me.GraceUntil = deref(*grace);
  return me;
}

Result<void> Client::Redeem(std::string_view code) {
  // As a POST this has no failover, so a code whose exchange failed is not handed in again at
  // another base. The body of a good answer is not read.
  auto answer = authorized("POST", "/codes/redeem", json::ObjectWriter().Text("code", code).Done());
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return {};
}

Result<std::string> Client::LinkTelegram() {
  // An empty object is sent rather than no body, so the request also carries its JSON
  // Content-Type.
  auto answer = authorized("POST", "/link/telegram", std::string("{}"));
  if (!answer) {
    return std::unexpected(answer.error());
  }
  std::string url;
  auto decoded = json::DecodeRecord(answer->body, [&](json::Reader& r) { r.Text("url", url); });
  if (!decoded) {
    return std::unexpected(decoded.error());
  }
  return url;
}

}  // namespace tovlen::api
