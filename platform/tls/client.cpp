#include "platform/tls/client.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tovlen::tls {
namespace {

constexpr std::uint8_t kChangeCipherSpecBody[] = {1};

Bytes CertificateVerifyContent(ByteView transcript_hash) {
  Bytes content(64, 0x20);
  std::string_view label = "TLS 1.3, server CertificateVerify";
  Append(content, View(label));
  content.push_back(0);
  Append(content, transcript_hash);
  return content;
}

}  // namespace

Result<Client> Client::Start(ClientConfig config, ClientHooks hooks, const Random& random) {
  auto pub = X25519Public(config.x25519_private);
  if (!pub) {
    return Fail(pub.error());
  }
  config.hello.x25519_public = *pub;
  auto hello = BuildClientHello(config.hello, random);
  if (!hello) {
    return Fail(hello.error());
  }
  if (hooks.stamp_hello) {
    if (auto stamped = hooks.stamp_hello(hello->message); !stamped) {
      return Fail(stamped.error());
    }
  }
  Client client;
  client.config_ = std::move(config);
  client.hooks_ = std::move(hooks);
  client.hello_extensions_ = hello->extensions;
  client.session_id_.assign(hello->message.begin() + kSessionIdOffset,
                            hello->message.begin() + kSessionIdOffset + kSessionIdSize);
  client.transcript_ = hello->message;
  AppendPlainRecord(ContentType::kHandshake, hello->message, client.out_, 0x0301);
  return client;
}

Bytes Client::TakeOutput() {
  Bytes out;
  out.swap(out_);
  key_update_unsent_ = false;
  return out;
}

std::size_t Client::ReadPlaintext(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), PlaintextSize());
  std::memcpy(out.data(), plain_.data() + plain_pos_, n);
  plain_pos_ += n;
  if (plain_pos_ == plain_.size()) {
    plain_.clear();
    plain_pos_ = 0;
  }
  return n;
}

Result<void> Client::Feed(ByteView data) {
  if (error_) {
    return Fail(*error_);
  }
  Append(in_, data);
  auto fed = FeedRecords();
  if (!fed) {
    error_ = fed.error();
    state_ = State::kFailed;
    out_.clear();
  }
  return fed;
}

Result<void> Client::FeedRecords() {
  while (true) {
    auto record = ParseRecord(ByteView(in_).subspan(in_pos_));
    if (!record) {
      return Fail(record.error());
    }
    if (!*record) {
      break;
    }
    std::size_t consumed = (*record)->consumed;
    if (auto handled = OnRecord(**record); !handled) {
      return handled;
    }
    in_pos_ += consumed;
  }
  // Keep the buffer from growing: drop what has been parsed once it is the larger part.
  if (in_pos_ > 0 && in_pos_ * 2 >= in_.size()) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
    in_pos_ = 0;
  }
  return {};
}

Result<void> Client::OnRecord(const Record& record) {
  auto type = static_cast<ContentType>(record.type);
  if (peer_closed_) {
    return {};  // nothing after close_notify counts
  }
  if (type == ContentType::kChangeCipherSpec) {
    // Middlebox compatibility: one unprotected change_cipher_spec may come during the handshake.
    bool in_handshake = state_ != State::kWaitServerHello && state_ != State::kConnected;
    if (!in_handshake || ccs_seen_ || record.fragment.size() != 1 || record.fragment[0] != 1) {
      return Fail("tls: unexpected change cipher spec");
    }
    ccs_seen_ = true;
    return {};
  }
  if (!read_) {
    if (type == ContentType::kAlert) {
      return OnAlert(record.fragment);
    }
    if (type != ContentType::kHandshake || record.fragment.empty()) {
      return Fail("tls: unexpected record");
    }
    return OnHandshakeBytes(record.fragment);
  }
  auto inner = read_->Open(record, content_);
  if (!inner) {
    return Fail(inner.error());
  }
  switch (*inner) {
    case ContentType::kAlert:
      return OnAlert(content_);
    case ContentType::kHandshake:
      if (content_.empty()) {
        return Fail("tls: empty handshake record");
      }
      return OnHandshakeBytes(content_);
    case ContentType::kApplicationData:
      if (state_ != State::kConnected) {
        return Fail("tls: application data before the handshake ended");
      }
      if (PlaintextSize() == 0) {
        plain_.swap(content_);  // the common case: no copy
        plain_pos_ = 0;
      } else {
        Append(plain_, content_);
      }
      return {};
    default:
      return Fail("tls: unexpected record");
  }
}

Result<void> Client::OnAlert(ByteView body) {
  if (body.size() != 2) {
    return Fail("tls: bad alert");
  }
  if (body[1] == 0) {
    peer_closed_ = true;
    return {};
  }
  return Fail("tls: alert " + std::to_string(body[1]) + " from server");
}

Result<void> Client::OnHandshakeBytes(ByteView data) {
  Append(handshake_, data);
  std::size_t used = 0;
  while (true) {
    auto message = ParseHandshake(ByteView(handshake_).subspan(used));
    if (!message) {
      return Fail(message.error());
    }
    if (!*message) {
      break;
    }
    // The message views point into handshake_, which OnMessage does not touch.
    std::size_t size = (*message)->whole.size();
    if (auto handled = OnMessage(**message); !handled) {
      return handled;
    }
    used += size;
    if (state_ == State::kFailed) {
      break;
    }
  }
  handshake_.erase(handshake_.begin(), handshake_.begin() + static_cast<std::ptrdiff_t>(used));
  return {};
}

Result<void> Client::OnMessage(const HandshakeMessage& message) {
  auto type = static_cast<HandshakeType>(message.type);
  auto unexpected = [] { return Fail("tls: unexpected handshake message"); };
  switch (state_) {
    case State::kWaitServerHello:
      if (type != HandshakeType::kServerHello) {
        return unexpected();
      }
      return OnServerHello(message);
    case State::kWaitEncryptedExtensions: {
      if (type != HandshakeType::kEncryptedExtensions) {
        return unexpected();
      }
      auto ee = ParseEncryptedExtensions(message.body);
      if (!ee) {
        return Fail(ee.error());
      }
      if (!ee->alpn.empty() && ee->alpn != "h2" && ee->alpn != "http/1.1") {
        return Fail("tls: server chose an alpn protocol that was not offered");
      }
      alpn_ = ee->alpn;
      Append(transcript_, message.whole);
      state_ = State::kWaitCertificate;
      return {};
    }
    case State::kWaitCertificate: {
      if (type == HandshakeType::kCertificateRequest) {
        return Fail("tls: server asked for a client certificate");
      }
      if (type != HandshakeType::kCertificate) {
        return unexpected();
      }
      auto chain = ParseCertificate(message.body);
      if (!chain) {
        return Fail(chain.error());
      }
      if (hooks_.check_certificate) {
        if (auto checked = hooks_.check_certificate(*chain); !checked) {
          return checked;
        }
      }
      leaf_ = (*chain)[0];
      Append(transcript_, message.whole);
      state_ = State::kWaitCertificateVerify;
      return {};
    }
    case State::kWaitCertificateVerify: {
      if (type != HandshakeType::kCertificateVerify) {
        return unexpected();
      }
      auto verify = ParseCertificateVerify(message.body);
      if (!verify) {
        return Fail(verify.error());
      }
      if (auto ok = VerifySignature(verify->scheme, leaf_,
                                    CertificateVerifyContent(TranscriptHash()), verify->signature);
          !ok) {
        return ok;
      }
      Append(transcript_, message.whole);
      state_ = State::kWaitFinished;
      return {};
    }
    case State::kWaitFinished:
      if (type != HandshakeType::kFinished) {
        return unexpected();
      }
      return OnFinished(message);
    case State::kConnected:
      if (type == HandshakeType::kNewSessionTicket) {
        return ParseNewSessionTicket(message.body);
      }
      if (type == HandshakeType::kKeyUpdate) {
        return OnKeyUpdate(message);
      }
      return unexpected();
    case State::kFailed:
      return Fail("tls: connection failed");
  }
  return unexpected();
}

Result<void> Client::OnServerHello(const HandshakeMessage& message) {
  auto hello = ParseServerHello(message.body);
  if (!hello) {
    return Fail(hello.error());
  }
  if (hello->hello_retry) {
    return Fail("tls: hello retry request is not supported");
  }
  if (hello->version != kTls13) {
    return Fail("tls: server did not choose tls 1.3");
  }
  if (hello->key_share_group != kGroupX25519) {
    return Fail("tls: server did not choose x25519");
  }
  if (hello->session_id != session_id_) {
    return Fail("tls: server did not echo the session id");
  }
  auto suite = SuiteFor(hello->cipher_suite);
  if (!suite) {
    return Fail(suite.error());
  }
  suite_ = *suite;
  auto shared = X25519Shared(config_.x25519_private, hello->key_share);
  if (!shared) {
    return Fail(shared.error());
  }
  Append(transcript_, message.whole);
  auto secrets = DeriveHandshakeSecrets(suite_.hash, *shared, TranscriptHash());
  handshake_secret_ = secrets.handshake_secret;
  client_secret_ = secrets.client;
  server_secret_ = secrets.server;
  auto read = ProtectionFor(suite_, server_secret_);
  auto write = ProtectionFor(suite_, client_secret_);
  if (!read || !write) {
    return Fail("tls: cannot set up the handshake keys");
  }
  if (!LastInBuffer(message)) {
    return Fail("tls: handshake message across a key change");
  }
  read_ = std::move(*read);
  write_ = std::move(*write);
  state_ = State::kWaitEncryptedExtensions;
  return {};
}

Result<void> Client::OnFinished(const HandshakeMessage& message) {
  Bytes expected = FinishedData(suite_.hash, server_secret_, TranscriptHash());
  if (!ConstantTimeEqual(expected, message.body)) {
    return Fail("tls: bad server finished");
  }
  if (!LastInBuffer(message)) {
    return Fail("tls: handshake message across a key change");
  }
  Append(transcript_, message.whole);
  Bytes finished_hash = TranscriptHash();
  auto app = DeriveApplicationSecrets(suite_.hash, handshake_secret_, finished_hash);
  Bytes client_finished = HandshakeBytes(HandshakeType::kFinished,
                                         FinishedData(suite_.hash, client_secret_, finished_hash));
  AppendPlainRecord(ContentType::kChangeCipherSpec, kChangeCipherSpecBody, out_);
  if (auto sealed = write_->Seal(ContentType::kHandshake, client_finished, out_); !sealed) {
    return sealed;
  }
  client_secret_ = app.client;
  server_secret_ = app.server;
  auto read = ProtectionFor(suite_, server_secret_);
  auto write = ProtectionFor(suite_, client_secret_);
  if (!read || !write) {
    return Fail("tls: cannot set up the traffic keys");
  }
  read_ = std::move(*read);
  write_ = std::move(*write);
  transcript_.clear();
  handshake_secret_.clear();
  state_ = State::kConnected;
  return {};
}

Result<void> Client::OnKeyUpdate(const HandshakeMessage& message) {
  auto requested = ParseKeyUpdate(message.body);
  if (!requested) {
    return Fail(requested.error());
  }
  if (!LastInBuffer(message)) {
    return Fail("tls: handshake message across a key change");
  }
  server_secret_ = NextTrafficSecret(suite_.hash, server_secret_);
  auto read = ProtectionFor(suite_, server_secret_);
  if (!read) {
    return Fail(read.error());
  }
  read_ = std::move(*read);
  // One answer covers every request that comes while it is still unsent: a peer that keeps
  // asking while we cannot write then gets one, not a queue that grows with each request.
  if (*requested && !closed_ && !key_update_unsent_) {
    // The answer goes out under the old key; ours changes right after it.
    static constexpr std::uint8_t kNotRequested[] = {0};
    if (auto sealed = write_->Seal(ContentType::kHandshake,
                                   HandshakeBytes(HandshakeType::kKeyUpdate, kNotRequested), out_);
        !sealed) {
      return sealed;
    }
    client_secret_ = NextTrafficSecret(suite_.hash, client_secret_);
    auto write = ProtectionFor(suite_, client_secret_);
    if (!write) {
      return Fail(write.error());
    }
    write_ = std::move(*write);
    key_update_unsent_ = true;
  }
  return {};
}

Result<void> Client::Write(ByteView data) {
  if (error_) {
    return Fail(*error_);
  }
  if (closed_) {
    return Fail("tls: connection closed");
  }
  if (state_ != State::kConnected) {
    return Fail("tls: handshake not finished");
  }
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), kMaxPlaintext);
    if (auto sealed = write_->Seal(ContentType::kApplicationData, data.subspan(0, n), out_);
        !sealed) {
      return sealed;
    }
    data = data.subspan(n);
  }
  return {};
}

Result<void> Client::Close() {
  if (error_) {
    return Fail(*error_);
  }
  if (closed_) {
    return {};
  }
  closed_ = true;
  static constexpr std::uint8_t kCloseNotify[] = {1, 0};
  if (!write_) {
    return {};  // nothing protected was sent yet; the socket's close says it all
  }
  return write_->Seal(ContentType::kAlert, kCloseNotify, out_);
}

}  // namespace tovlen::tls
