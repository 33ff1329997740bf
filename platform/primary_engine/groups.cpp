// Outbound groups: "selector" (a fixed pick) and "urltest" (the member with the lowest delay,
// measured by a request for the group's url through each member).

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/net/http_proxy.h"
#include "platform/primary_engine/cache.h"
#include "platform/primary_engine/engine.h"
#include "platform/primary_engine/internal.h"
#include "platform/primary_engine/log.h"

namespace tovlen::primary_engine {
namespace {

using Clock = std::chrono::steady_clock;
// Errors come back as a value in the tuple instead of an exception, so a failed step can simply be
// turned into an empty delay.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// A member that has not answered the measurement in this time counts as failed.
constexpr auto kMeasureTimeout = std::chrono::seconds(10);
// An answer whose head is longer than this counts as failed, so a member cannot make the
// measurement hold any amount of memory.
constexpr std::size_t kMaxAnswerHead = 64 * 1024;

// Forwards each dial to its current member; on its own it is the selector, and UrlTest adds
// measuring. The member lists are filled by Start, before the loops run, and only read afterwards,
// so current_ alone needs mu_.
class Group : public Outbound {
 public:
  Group(const OutboundOptions& o, Env& env)
      : tag_(o.tag),
        member_tags_(o.outbounds),
        default_(o.default_member),
        interrupt_(o.interrupt_exist_connections),
        env_(env) {}

  asio::awaitable<Result<asio::ip::tcp::socket>> Dial(net::Destination to, Path& path) override {
    Used();
    // The index is read once, so the recorded tag and the member dialled agree even if Switch runs
    // in between. The entry goes in before the member is asked, so nested groups add theirs after
    // it, outermost first.
    const std::size_t i = current();
    path.emplace_back(this, member_tags_[i]);
    co_return co_await members_[i]->Dial(std::move(to), path);
  }

  bool CarriesUdp(Path& path) override {
    Used();
    const std::size_t i = current();
    path.emplace_back(this, member_tags_[i]);
    return members_[i]->CarriesUdp(path);
  }

  Result<void> Start(asio::any_io_executor) override {
    for (const auto& tag : member_tags_) {
      members_.push_back(env_.find(tag));
    }
    if (members_.empty()) {
      return Fail("engine: group \"" + tag_ + "\" has no members");
    }
    // A cached pick wins if it is still a member, then the configured default, then member 0. With
    // members a, b, c and a cached "b" the pick is 1; if "b" has left the list, the default
    // decides.
    std::size_t pick = 0;
    std::optional<std::string> cached =
        env_.cache != nullptr ? env_.cache->Pick(tag_) : std::nullopt;
    if (cached && index(*cached)) {
      pick = *index(*cached);
    } else if (!default_.empty() && index(default_)) {
      pick = *index(default_);
    }
    {
      std::lock_guard lock(mu_);
      current_ = pick;
    }
    announce(pick);
    return {};
  }

 protected:
  virtual void Used() {}

  std::size_t current() const {
    std::lock_guard lock(mu_);
    return current_;
  }

  // Moves the group to member `i`, closing the old member's connections when asked to.
  void Switch(std::size_t i) {
    // The lock covers just the comparison and the change. Logging, the cache and the on_pick
    // callback run without it, so a callback may dial through this group, which takes mu_ again.
    std::size_t old;
    {
      std::lock_guard lock(mu_);
      old = current_;
      if (old == i) {
        return;
      }
      current_ = i;
    }
    env_.log->Info("[" + tag_ + "] now using " + member_tags_[i]);
    if (env_.cache != nullptr) {
      env_.cache->SetPick(tag_, member_tags_[i]);
    }
    announce(i);
    // Comes after current_ has changed, so a client that reconnects on losing its connection is
    // sent to the new member. `this` has the same Group address that Dial stored in the path,
    // which is what the tracker compares.
    if (interrupt_) {
      env_.tracker->CloseThrough(this, member_tags_[old]);
    }
  }

  std::optional<std::size_t> index(const std::string& tag) const {
    for (std::size_t i = 0; i < member_tags_.size(); ++i) {
      if (member_tags_[i] == tag) {
        return i;
      }
    }
    return std::nullopt;
  }

  void announce(std::size_t i) {
    if (env_.context != nullptr && env_.context->on_pick) {
      env_.context->on_pick(tag_, member_tags_[i]);
    }
  }

  std::string tag_;
  std::vector<std::string> member_tags_;
  std::vector<Outbound*> members_;
  std::string default_;
  bool interrupt_;
  Env& env_;               // the engine's, which outlives its outbounds
  mutable std::mutex mu_;  // guards current_
  std::size_t current_ = 0;
};

struct Url {
  bool tls = true;
  net::Destination destination;
  std::string path;
};

Result<Url> ParseUrl(std::string_view text) {
  Url u;
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    u.tls = false;
    rest = text.substr(7);
  } else {
    return Fail("want an http or https url");
  }
  const std::size_t slash = rest.find_first_of("/?#");
  auto d = net::http::ParseAuthority(rest.substr(0, slash), u.tls ? 443 : 80);
  if (!d) {
    return Fail("bad url host");
  }
  u.destination = *d;
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The slash is added before the fragment is cut, so a url ending in "#top" right after the host
  // leaves "/" and not an empty path.
  if (u.path.front() != '/') {
    u.path.insert(u.path.begin(), '/');
  }
  if (auto hash = u.path.find('#'); hash != std::string::npos) {
    u.path.erase(hash);
  }
  return u;
}

// Measures its members in a loop that runs as a coroutine and moves the group to a clearly faster
// one. measuring_ tells whether that coroutine exists; it is tested and set under state_mu_, so
// there is at most one per group.
class UrlTest final : public Group {
 public:
  UrlTest(const OutboundOptions& o, Url url, Env& env)
      : Group(o, env),
        url_(std::move(url)),
        interval_(o.interval),
        tolerance_(std::chrono::milliseconds(o.tolerance)),
        idle_timeout_(o.idle_timeout),
        tls_(asio::ssl::context::tls_client) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(asio::ssl::verify_peer);
  }

  Result<void> Start(asio::any_io_executor loop) override {
    // Must come first: it links members_ and sets the starting pick, both of which Run relies on.
    if (auto r = Group::Start(loop); !r) {
      return r;
    }
    std::lock_guard lock(state_mu_);
    loop_ = loop;
    last_used_ = Clock::now();
    measuring_ = true;
    asio::co_spawn(loop_, Run(), asio::detached);
    return {};
  }

 protected:
  // Called for each dial and UDP check through the group. Measuring reaches members directly and
  // so does not count as use of this group, but a member that is itself a group does see it as use
  // and stays awake.
  void Used() override {
    std::lock_guard lock(state_mu_);
    last_used_ = Clock::now();
    if (!measuring_ && loop_) {
      // Measuring stopped while idle; this connection starts it again.
      measuring_ = true;
      asio::co_spawn(loop_, Run(), asio::detached);
    }
  }

 private:
  // Measures at once, then waits interval_ after the end of each round. With an idle timeout of 30
  // minutes and the last use at minute 5, a check at minute 33 sees 28 minutes and goes on, while
  // one at minute 36 sees 31 and stops.
  asio::awaitable<void> Run() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (env_.context->cancelled()) {
        co_return;
      }
      co_await MeasureAll();
      timer.expires_after(interval_);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec || env_.context->cancelled()) {
        // measuring_ stays true on this way out, so Used() does not spawn another loop in a
        // cancelled context.
        co_return;
      }
      // Testing last_used_ and clearing measuring_ under one lock means a Used() call either comes
      // first and keeps the loop going, or comes after and starts a new one. The lock ends with
      // the iteration, so it is not held across a co_await.
      std::lock_guard lock(state_mu_);
      if (Clock::now() - last_used_ >= idle_timeout_) {
        env_.log->Debug("[" + tag_ + "] idle; measuring stops");
        measuring_ = false;
        if (env_.context->on_idle) {
          env_.context->on_idle(tag_);
        }
        co_return;
      }
    }
  }

  asio::awaitable<void> MeasureAll() {
    std::vector<std::optional<Duration>> delays;
    // Members are measured one after another, so their requests do not compete for bandwidth. Each
    // can take up to kMeasureTimeout: five silent members make a round of about 50 seconds.
    for (std::size_t i = 0; i < members_.size(); ++i) {
      delays.push_back(co_await Measure(*members_[i]));
      if (delays.back()) {
        env_.log->Debug("[" + tag_ + "] " + member_tags_[i] + ": " +
                        std::to_string(delays.back()->count()) + "ms");
      } else {
        env_.log->Debug("[" + tag_ + "] " + member_tags_[i] + ": failed");
      }
    }
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < delays.size(); ++i) {
      // The strict comparison gives a tie to the member listed first.
      if (delays[i] && (!best || *delays[i] < *delays[*best])) {
        best = i;
      }
    }
    const std::size_t cur = current();
    // Tolerance keeps the group from flapping between similar members. With a tolerance of 50 and
    // the current member at 200 ms, a best of 150 stays (200 is not below 200) and a best of 140
    // switches. A current member that failed is left for any that answered; when all failed, the
    // pick stays.
    if (best && (!delays[cur] || *delays[*best] + tolerance_ < *delays[cur])) {
      Switch(*best);
    }
    if (env_.context->on_measured) {
      env_.context->on_measured(tag_);
    }
  }

  asio::awaitable<std::optional<Duration>> Measure(Outbound& member) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, kMeasureTimeout);
    // Whichever side finishes first makes the operator cancel the other. A request that fails
    // early also finishes, with an empty delay, so it does not wait out the timer.
    auto result = co_await (Request(member) || timer.async_wait(kTuple));
    if (result.index() == 0) {
      co_return std::get<0>(result);
    }
    co_return std::nullopt;
  }

  // The time from the start of the connect to the answer's headers.
  asio::awaitable<std::optional<Duration>> Request(Outbound& member) {
    const auto start = Clock::now();
    // Needed by Dial but then dropped: the measurement is not registered with the tracker, so a
    // Switch does not close it.
    Path path;
    auto socket = co_await member.Dial(url_.destination, path);
    if (!socket) {
      co_return std::nullopt;
    }
    const std::string host = url_.destination.host;
    // The Host header leaves out the scheme's default port and puts brackets around an IPv6
    // address, so "::1" is sent as "[::1]".
    std::string request = "GET " + url_.path + " HTTP/1.1\r\nHost: " +
                          (url_.destination.port == (url_.tls ? 443 : 80)
                               ? (host.find(':') != std::string::npos ? "[" + host + "]" : host)
                               : url_.destination.text()) +
                          "\r\nUser-Agent: tovlen\r\nConnection: close\r\n\r\n";
    asio::streambuf answer(kMaxAnswerHead);
    bool ok = false;
    if (url_.tls) {
      // The stream only refers to the socket, so the socket has to outlive it.
      asio::ssl::stream<asio::ip::tcp::socket&> stream(*socket, tls_);
      SSL* ssl = stream.native_handle();
      // verify_peer alone checks the certificate chain, not whom it was issued to, so the expected
      // address or name is set before the handshake. SNI is sent for names only, as it does not
      // allow IP literals.
      if (url_.destination.isIp()) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
      }
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
      if (hec) {
        co_return std::nullopt;
      }
      auto [wec, w] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
      if (wec) {
        co_return std::nullopt;
      }
      auto [rec, n] = co_await asio::async_read_until(stream, answer, "\r\n\r\n", kTuple);
      ok = !rec;
    } else {
      auto [wec, w] = co_await asio::async_write(*socket, asio::buffer(request), kTuple);
      if (wec) {
        co_return std::nullopt;
      }
      auto [rec, n] = co_await asio::async_read_until(*socket, answer, "\r\n\r\n", kTuple);
      ok = !rec;
    }
    if (!ok) {
      co_return std::nullopt;
    }
    // Only the protocol prefix is checked, not the status: "HTTP/1.1 404" counts as an answer just
    // like "HTTP/1.1 200", since the delay is what matters.
    const std::string_view head(static_cast<const char*>(answer.data().data()),
                                std::min<std::size_t>(answer.size(), 12));
    if (!head.starts_with("HTTP/1.")) {
      co_return std::nullopt;
    }
    co_return std::chrono::duration_cast<Duration>(Clock::now() - start);
  }

  Url url_;
  Duration interval_;
  Duration tolerance_;
  Duration idle_timeout_;
  asio::ssl::context tls_;
  std::mutex state_mu_;  // guards loop_, last_used_ and measuring_; never held with mu_
  asio::any_io_executor loop_;
  Clock::time_point last_used_;
  bool measuring_ = false;
};

// The part of the document that selector and urltest share.
void ParseMembers(Members& m, OutboundOptions& o) {
  m.Texts("outbounds", o.outbounds);
  if (o.outbounds.empty()) {
    m.fail("engine: " + m.where("outbounds") + ": a group needs at least one member");
  }
  m.Flag("interrupt_exist_connections", o.interrupt_exist_connections);
}

}  // namespace

void RegisterGroups(Registries& r) {
  r.outbounds["selector"] = {
      [](Members& m, OutboundOptions& o) {
        ParseMembers(m, o);
        m.Text("default", o.default_member);
      },
      [](const OutboundOptions& o, Env& env) -> Result<std::unique_ptr<Outbound>> {
        return std::make_unique<Group>(o, env);
      }};
  r.outbounds["urltest"] = {
      [](Members& m, OutboundOptions& o) {
        ParseMembers(m, o);
        if (!m.Text("url", o.url) || o.url.empty()) {
          m.fail("engine: " + m.where("url") + ": missing");
        } else if (auto u = ParseUrl(o.url); !u) {
          m.fail("engine: " + m.where("url") + ": " + u.error().text());
        }
        m.Time("interval", o.interval);
        // With a zero interval the timer in Run would expire at once and the rounds would follow
        // each other without a pause.
        if (o.interval.count() <= 0) {
          m.fail("engine: " + m.where("interval") + ": must be longer than zero");
        }
        // Int works on a long long; the upper bound passed to it fits an int, so the cast back
        // loses nothing.
        long long tolerance = o.tolerance;
        m.Int("tolerance", 0, 1000000, tolerance);
        o.tolerance = static_cast<int>(tolerance);
        m.Time("idle_timeout", o.idle_timeout);
      },
      [](const OutboundOptions& o, Env& env) -> Result<std::unique_ptr<Outbound>> {
        // The options carry the url as text, so it is parsed again here for UrlTest; the parse
        // step above checks it to report the error with its place in the document.
        auto url = ParseUrl(o.url);
        if (!url) {
          return Fail("engine: urltest \"" + o.tag + "\": url: " + url.error().text());
        }
        return std::make_unique<UrlTest>(o, *url, env);
      }};
}

}  // namespace tovlen::primary_engine
