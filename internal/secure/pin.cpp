#include "internal/secure/pin.h"

#include <signal.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <charconv>
#include <mutex>

#include "deploy/values.h"

namespace tovlen::secure {

namespace {

constexpr std::string_view kPinFailure = "certificate chain does not end at a pinned root";

// Set by the pinned-key check when it rejects a chain. A handshake runs on the thread that
// performs its request, so the flag of that thread tells Do why the request failed.
thread_local bool t_pin_failed = false;

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The pin of a certificate: SHA-256 of its DER SubjectPublicKeyInfo, standard base64.
std::string pinOf(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) {
    return {};
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(n), digest);
  OPENSSL_free(der);
  return base64(digest, sizeof digest);
}

// Replaces OpenSSL's chain verification: the normal verification first, then the pinned-key
// check on the chain it built. The certificates as the server sent them are not looked at.
int verifyChain(X509_STORE_CTX* ctx, void* arg) {
  const Pins& pins = *static_cast<const Pins*>(arg);
  if (X509_verify_cert(ctx) != 1) {
    return 0;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    std::string pin = pinOf(sk_X509_value(chain, i));
    if (!pin.empty() && (pin == pins[0] || pin == pins[1])) {
      return 1;
    }
  }
  t_pin_failed = true;
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// libcurl hands each new connection's SSL_CTX here before the handshake.
CURLcode setupContext(CURL*, void* ssl_ctx, void* pins) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The trusted roots are OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1 ||
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set_cert_verify_callback(ctx, verifyChain, pins);
  return CURLE_OK;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one transfer collects.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool stopped = false;   // the body was cut by max_body or ended by `enough`
  bool answered = false;  // a final answer's status and headers are in
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::size_t cap = t.request->max_body;
  std::size_t take = n;
  if (cap > 0 && t.response.body.size() + n > cap) {
    take = cap - t.response.body.size();
    t.stopped = true;
  }
  t.response.body.append(data, take);
  if (!t.stopped && t.request->enough && t.request->enough(t.response.status, t.response.body)) {
    t.stopped = true;
  }
  // A short count stops the transfer; Do turns this stop into success.
  return t.stopped ? 0 : n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim answer): only the last one counts.
    t.response.headers.clear();
    t.answered = false;
    t.response.status = 0;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t.response.status);
    }
    return line.size();
  }
  if (trim(line).empty()) {
    // The end of this answer's headers. An interim answer and a redirect that is followed are
    // not the answer.
    const int kind = t.response.status / 100;
    t.answered = kind != 1 && !(kind == 3 && !t.response.Header("Location").empty());
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

std::string describe(CURLcode code) {
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return "secure: timed out";
  }
  std::string text = curl_easy_strerror(code);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return "secure: " + text;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Transfers run with CURLOPT_NOSIGNAL (they may run on many threads at once), so a write to
    // a connection the peer closed must not raise SIGPIPE.
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(Settings tls, std::chrono::milliseconds timeout, std::optional<Proxy> proxy)
      : tls_(std::move(tls)), timeout_(timeout), proxy_(std::move(proxy)) {}

  ~CurlClient() override {
    for (CURL* h : idle_) {
      curl_easy_cleanup(h);
    }
  }

  Result<Response> Do(const Request& request) override {
    CURL* h = take();
    if (h == nullptr) {
      return Fail("secure: cannot make a transfer");
    }
    Transfer t;
    t.request = &request;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip before a body.
    headers = curl_slist_append(headers, "Expect:");

    configure(h);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    t_pin_failed = false;
    CURLcode code = curl_easy_perform(h);
    bool pin_failed = t_pin_failed;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not point at this call's locals once it is back in the pool.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    give(h);

    if (code == CURLE_WRITE_ERROR && t.stopped) {
      return std::move(t.response);
    }
    if (pin_failed) {
      return Fail(std::string(kPinFailure));
    }
    if (code != CURLE_OK) {
      if (request.keep_partial && t.answered) {
        return std::move(t.response);
      }
      return Fail(describe(code));
    }
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }

 private:
  // Every option but those of the single request; the handle was reset before.
  void configure(CURL* h) {
    long ms = static_cast<long>(timeout_.count());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Roots come from OpenSSL's default paths (setupContext), not from libcurl's bundle.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, setupContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls_.pins);
    if (proxy_) {
      std::string host =
          proxy_->host.find(':') != std::string::npos ? "[" + proxy_->host + "]" : proxy_->host;
      std::string url = "http://" + host + ":" + std::to_string(proxy_->port);
      curl_easy_setopt(h, CURLOPT_PROXY, url.c_str());
      // No host is exempt, whatever NO_PROXY says: the exit check must cross the tunnel.
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
      curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy_->username.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy_->password.c_str());
      curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    } else {
      // The empty text switches proxies off, also those named by the environment.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
  }

  // An idle handle, whose live connections come along, or a new one.
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) {
    if (proxy_) {
      curl_easy_cleanup(h);
      return;
    }
    std::lock_guard lock(mu_);
    idle_.push_back(h);
  }

  const Settings tls_;
  const std::chrono::milliseconds timeout_;
  const std::optional<Proxy> proxy_;
  std::mutex mu_;            // guards idle_
  std::vector<CURL*> idle_;  // handles not in use, each with its cached connections
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) {
      return v;
    }
  }
  return {};
}

Settings TLS() {
  return Settings{.pins = {std::string(deploy::kPin1), std::string(deploy::kPin2)}};
}

std::shared_ptr<HttpClient> Client(std::chrono::milliseconds timeout, std::optional<Proxy> proxy) {
  return Client(TLS(), timeout, std::move(proxy));
}

std::shared_ptr<HttpClient> Client(Settings tls, std::chrono::milliseconds timeout,
                                   std::optional<Proxy> proxy) {
  globalInit();
  return std::make_shared<CurlClient>(std::move(tls), timeout, std::move(proxy));
}

}  // namespace tovlen::secure
