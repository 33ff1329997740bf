#include "platform/net/http_proxy.h"

#include <algorithm>
#include <charconv>

#include <asio/ip/address.hpp>

#include "platform/json/json.h"
#include "platform/net/encoding.h"

namespace tovlen::net::http {
namespace {

constexpr std::string_view kEnd = "\r\n\r\n";

bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') {
    return true;
  }
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return json::EqualFold(a, b);
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      return &v;
    }
  }
  return nullptr;
}

Parsed<Request> ParseRequest(Bytes in) {
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  const std::size_t end = text.find(kEnd);
  if (end == std::string_view::npos) {
    if (text.size() >= kMaxHead) {
      return Parsed<Request>::Bad("http: request head too large");
    }
    // Refuse early what cannot become a request line, so a non-HTTP client is not kept waiting.
    for (char c : text.substr(0, text.find(' '))) {
      if (!IsTokenChar(c)) {
        return Parsed<Request>::Bad("http: bad request line");
      }
    }
    return Parsed<Request>::NeedMore();
  }
  if (end + kEnd.size() > kMaxHead) {
    return Parsed<Request>::Bad("http: request head too large");
  }
  std::string_view head = text.substr(0, end + 2);  // keep the last line's CRLF
  Request r;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol + 2);

  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 ||
      sp2 == sp1 + 1) {
    return Parsed<Request>::Bad("http: bad request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!std::all_of(method.begin(), method.end(), IsTokenChar) || HasControl(target) ||
      target.find(' ') != std::string_view::npos) {
    return Parsed<Request>::Bad("http: bad request line");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return Parsed<Request>::Bad("http: unsupported version");
  }
  r.method = method;
  r.target = target;
  r.version = version;

  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Parsed<Request>::Bad("http: bad header field");
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    if (!std::all_of(name.begin(), name.end(), IsTokenChar) || HasControl(value)) {
      return Parsed<Request>::Bad("http: bad header field");
    }
    r.headers.emplace_back(std::string(name), std::string(value));
  }
  return Parsed<Request>::Complete(std::move(r), end + kEnd.size());
}

Result<Destination> ParseAuthority(std::string_view authority, std::uint16_t default_port) {
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Fail("http: bad host");
    }
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return Fail("http: bad host");
      }
      port = rest.substr(1);
    }
    asio::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) {
      return Fail("http: bad host");
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
    if (host.find(':') != std::string_view::npos) {
      return Fail("http: bad host");
    }
  }
  if (host.empty() || host.find_first_of("@/?#\\ ") != std::string_view::npos) {
    return Fail("http: bad host");
  }
  Destination d{std::string(host), default_port};
  if (!port.empty() || authority.ends_with(':')) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return Fail("http: bad port");
    }
    d.port = static_cast<std::uint16_t>(value);
  }
  if (d.port == 0) {
    return Fail("http: no port");
  }
  return d;
}

Result<AbsoluteUri> ParseAbsoluteUri(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !EqualFold(target.substr(0, kScheme.size()), kScheme)) {
    return Fail("http: not an absolute http uri");
  }
  target.remove_prefix(kScheme.size());
  const std::size_t slash = target.find_first_of("/?");
  std::string_view authority = target.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  if (path.front() == '?') {
    path.insert(path.begin(), '/');
  }
  if (path.find('#') != std::string::npos) {
    path.erase(path.find('#'));
  }
  auto d = ParseAuthority(authority, 80);
  if (!d) {
    return std::unexpected(d.error());
  }
  return AbsoluteUri{std::move(*d), std::move(path)};
}

std::optional<Account> ProxyCredentials(const Request& request) {
  const std::string* field = request.header("Proxy-Authorization");
  if (field == nullptr) {
    return std::nullopt;
  }
  std::string_view v = *field;
  const std::size_t sp = v.find(' ');
  if (sp == std::string_view::npos || !EqualFold(v.substr(0, sp), "basic")) {
    return std::nullopt;
  }
  auto decoded = DecodeBase64(Trim(v.substr(sp + 1)));
  if (!decoded) {
    return std::nullopt;
  }
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return Account{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Result<BodyFrame> BodyFrame::For(const Request& request) {
  BodyFrame frame;
  const std::string* length = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (EqualFold(name, "Content-Length")) {
      if (length != nullptr && Trim(*length) != Trim(value)) {
        return Fail("http: content lengths disagree");
      }
      length = &value;
    }
  }
  if (const std::string* coding = request.header("Transfer-Encoding"); coding != nullptr) {
    std::string_view last = *coding;
    if (auto comma = last.rfind(','); comma != std::string_view::npos) {
      last.remove_prefix(comma + 1);
    }
    if (length != nullptr || !EqualFold(Trim(last), "chunked")) {
      return Fail("http: unsupported body framing");
    }
    frame.state_ = State::kSize;
    return frame;
  }
  if (length != nullptr) {
    std::string_view digits = Trim(*length);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), frame.left_);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail("http: bad content length");
    }
    frame.state_ = frame.left_ > 0 ? State::kLength : State::kDone;
  }
  return frame;
}

std::size_t BodyFrame::Take(Bytes data) {
  std::size_t used = 0;
  while (used < data.size() && state_ != State::kDone) {
    if (state_ == State::kLength || state_ == State::kData) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size() - used));
      used += n;
      left_ -= n;
      if (left_ == 0) {
        state_ = state_ == State::kLength ? State::kDone : State::kDataEnd;
      }
      continue;
    }
    const char c = static_cast<char>(data[used++]);
    if (c != '\n') {
      line_.push_back(c);
      if (line_.size() > kMaxLine) {
        state_ = State::kDone;
      }
      continue;
    }
    line();
  }
  return used;
}

// One whole line of the chunked framing, without its LF.
void BodyFrame::line() {
  std::string_view text = line_;
  if (!text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
  }
  switch (state_) {
    case State::kSize: {
      std::string_view size = Trim(text.substr(0, text.find(';')));
      auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), left_, 16);
      if (size.empty() || ec != std::errc() || end != size.data() + size.size()) {
        state_ = State::kDone;  // malformed: nothing more goes on
      } else {
        state_ = left_ > 0 ? State::kData : State::kTrailer;
      }
      break;
    }
    case State::kDataEnd:
      state_ = text.empty() ? State::kSize : State::kDone;
      break;
    case State::kTrailer:
      if (text.empty()) {
        state_ = State::kDone;
      }
      break;
    default:
      break;
  }
  line_.clear();
}

std::string ForwardHead(const Request& request, std::string_view path, const Destination* host) {
  std::string out;
  out.reserve(512);
  out.append(request.method).append(" ").append(path).append(" ").append(request.version);
  out.append("\r\n");
  for (const auto& [name, value] : request.headers) {
    if (EqualFold(name, "Proxy-Authorization") || EqualFold(name, "Proxy-Connection") ||
        EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive")) {
      continue;
    }
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (request.header("Host") == nullptr && host != nullptr) {
    out.append("Host: ").append(host->text()).append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  return out;
}

}  // namespace tovlen::net::http
