#include "tests/support/reality_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tovlen::testing {

#ifndef TOVLEN_TEST_PKI_DIR
#error "TOVLEN_TEST_PKI_DIR must name tests/support/pki"
#endif

struct RealityServer::Impl {
  SSL_CTX* ctx = nullptr;
};

namespace {

// What the client-hello callback needs about its connection.
struct Connection {
  RealityServer* server = nullptr;
  const RealityServerOptions* options = nullptr;
  const Octets* private_key = nullptr;
  RealityServer::Impl* impl = nullptr;
  Octets hello;  // the ClientHello handshake message as received
  SeenHello seen;
  bool verified = false;
};

std::string Base64Url(const Octets& data) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kDigits[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) {
    out.push_back(kDigits[(acc << (6 - bits)) & 63]);
  }
  return out;
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadExact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

X509* MakeCertificate(EVP_PKEY* key, const std::string& name) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  std::uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  bool ed25519 = EVP_PKEY_is_a(key, "ED25519") == 1;
  X509_sign(cert, key, ed25519 ? nullptr : EVP_sha256());
  return cert;
}

Octets AuthKey(const Octets& shared, const std::uint8_t* random) {
  Octets key(32);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::size_t size = key.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), random, 20) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), shared.data(), static_cast<int>(shared.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>("REALITY"),
                                  7) != 1 ||
      EVP_PKEY_derive(ctx.get(), key.data(), &size) != 1) {
    return {};
  }
  return key;
}

bool OpenToken(const Octets& key, const std::uint8_t* nonce, const Octets& aad,
               const std::uint8_t* sealed, std::uint8_t* plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  int len = 0;
  std::uint8_t tag[16];
  std::memcpy(tag, sealed + 16, 16);
  return EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) ==
             1 &&
         EVP_DecryptUpdate(ctx.get(), plain, &len, sealed, 16) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) == 1;
}

// Reads the facts of the hello and, for a recognised client, returns the authentication key.
Octets Recognise(SSL* ssl, Connection& c) {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  int* present = nullptr;
  std::size_t count = 0;
  if (SSL_client_hello_get1_extensions_present(ssl, &present, &count) == 1) {
    for (std::size_t i = 0; i < count; ++i) {
      c.seen.extensions.push_back(static_cast<std::uint16_t>(present[i]));
    }
    OPENSSL_free(present);
  }
  if (SSL_client_hello_get0_ext(ssl, 0, &data, &size) == 1 && size > 5 && data[2] == 0) {
    std::size_t n = (std::size_t{data[3]} << 8) | data[4];
    if (5 + n <= size) {
      c.seen.server_name.assign(reinterpret_cast<const char*>(data + 5), n);
    }
  }
  if (SSL_client_hello_get0_ext(ssl, 43, &data, &size) == 1 && size >= 1) {
    for (std::size_t i = 1; i + 1 < size && i <= data[0]; i += 2) {
      if (data[i] == 0x03 && data[i + 1] == 0x04) {
        c.seen.offers_tls13 = true;
      }
    }
  }
  const unsigned char* share = nullptr;
  if (SSL_client_hello_get0_ext(ssl, 51, &data, &size) == 1 && size >= 2) {
    for (std::size_t i = 2; i + 4 <= size;) {
      std::uint16_t group = static_cast<std::uint16_t>((data[i] << 8) | data[i + 1]);
      std::size_t n = (std::size_t{data[i + 2]} << 8) | data[i + 3];
      if (i + 4 + n > size) {
        break;
      }
      if (group == 0x001d && n == 32) {
        share = data + i + 4;
        c.seen.x25519_share = true;
      }
      i += 4 + n;
    }
  }
  if (c.seen.server_name != c.options->server_name) {
    c.seen.refused = "server name";
    return {};
  }
  if (!c.seen.offers_tls13 || share == nullptr) {
    c.seen.refused = "no tls 1.3 with x25519";
    return {};
  }
  const unsigned char* random = nullptr;
  const unsigned char* session_id = nullptr;
  if (SSL_client_hello_get0_random(ssl, &random) != 32 ||
      SSL_client_hello_get0_session_id(ssl, &session_id) != 32 || c.hello.size() < 71) {
    c.seen.refused = "session id";
    return {};
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, c.private_key->data(), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, share, 32), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dh(
      EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
  Octets shared(32);
  std::size_t shared_size = shared.size();
  if (!peer || EVP_PKEY_derive_init(dh.get()) != 1 ||
      EVP_PKEY_derive_set_peer(dh.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dh.get(), shared.data(), &shared_size) != 1) {
    c.seen.refused = "key share";
    return {};
  }
  Octets key = AuthKey(shared, random);
  Octets aad = c.hello;
  std::memset(aad.data() + 39, 0, 32);
  std::uint8_t token[16];
  if (key.empty() || !OpenToken(key, random + 20, aad, session_id, token)) {
    c.seen.refused = "token";
    return {};
  }
  std::int64_t when = (std::int64_t{token[4]} << 24) | (std::int64_t{token[5]} << 16) |
                      (std::int64_t{token[6]} << 8) | token[7];
  if (std::llabs(when - static_cast<std::int64_t>(std::time(nullptr))) >
      c.options->max_time_difference) {
    c.seen.refused = "time";
    return {};
  }
  bool known = false;
  for (const auto& id : c.options->short_ids) {
    std::uint8_t padded[8] = {};
    for (std::size_t i = 0; i + 2 <= id.size() && i / 2 < 8; i += 2) {
      padded[i / 2] = static_cast<std::uint8_t>(std::stoi(id.substr(i, 2), nullptr, 16));
    }
    known = known || std::memcmp(padded, token + 8, 8) == 0;
  }
  if (!known) {
    c.seen.refused = "short id";
    return {};
  }
  return key;
}

int OnClientHello(SSL* ssl, int* alert, void*) {
  auto* c = static_cast<Connection*>(SSL_get_app_data(ssl));
  Octets key = Recognise(ssl, *c);
  if (key.empty()) {
    // The camouflage: an ordinary site with the test PKI's leaf and intermediate.
    if (SSL_use_certificate_chain_file(ssl, TOVLEN_TEST_PKI_DIR "/chain.pem") != 1 ||
        SSL_use_PrivateKey_file(ssl, TOVLEN_TEST_PKI_DIR "/leaf.key", SSL_FILETYPE_PEM) != 1) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ed(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      MakeCertificate(ed.get(), c->options->server_name), X509_free);
  std::uint8_t pub[32];
  std::size_t pub_size = sizeof pub;
  EVP_PKEY_get_raw_public_key(ed.get(), pub, &pub_size);
  std::uint8_t proof[64];
  unsigned int proof_size = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), pub, pub_size, proof, &proof_size);
  if (c->options->wrong_proof) {
    proof[0] ^= 1;
  }
  // An Ed25519 signature is the last 64 bytes of the DER, as long as the proof.
  int der_size = i2d_X509(cert.get(), nullptr);
  Octets der(static_cast<std::size_t>(der_size));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  std::memcpy(der.data() + der.size() - 64, proof, 64);
  const unsigned char* in = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> proven(
      d2i_X509(nullptr, &in, static_cast<long>(der.size())), X509_free);
  if (!proven || SSL_use_certificate(ssl, proven.get()) != 1 ||
      SSL_use_PrivateKey(ssl, ed.get()) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  c->verified = true;
  return SSL_CLIENT_HELLO_SUCCESS;
}

int Listen(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Connects to the VLESS target; only loopback targets exist in tests. A non-empty `from` is the
// loopback address to dial from, so that the target can tell which server the traffic crossed.
int ConnectTarget(std::uint8_t type, const Octets& address, std::uint16_t port,
                  const std::string& from, bool udp = false) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (type == 1 && address.size() == 4) {
    std::memcpy(&addr.sin_addr, address.data(), 4);
  } else if (type == 2 && std::string(address.begin(), address.end()) == "localhost") {
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    return -1;
  }
  int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (!from.empty() && (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
                        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RealityServer::RealityServer(RealityServerOptions options) : options_(std::move(options)) {
  private_key_.resize(32);
  RAND_bytes(private_key_.data(), 32);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key_.data(), 32);
  Octets pub(32);
  std::size_t size = 32;
  EVP_PKEY_get_raw_public_key(key, pub.data(), &size);
  EVP_PKEY_free(key);
  public_key_ = Base64Url(pub);

  impl_ = new Impl;
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(impl_->ctx, TLS1_3_VERSION);
  SSL_CTX_set_num_tickets(impl_->ctx, 2);  // the client must skip NewSessionTicket
  SSL_CTX_set_client_hello_cb(impl_->ctx, OnClientHello, nullptr);

  listener_ = Listen(port_);
  stop_ = ::eventfd(0, 0);
  acceptor_ = std::thread([this] { Accept(); });
}

RealityServer::~RealityServer() {
  std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    w.join();
  }
  ::close(listener_);
  ::close(stop_);
  SSL_CTX_free(impl_->ctx);
  delete impl_;
}

std::vector<SeenHello> RealityServer::hellos() const {
  std::lock_guard lock(mutex_);
  return hellos_;
}

void RealityServer::Wait() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    w.join();
  }
}

std::vector<std::string> RealityServer::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

void RealityServer::Accept() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
      return;
    }
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      Serve(fd);
      ::close(fd);
    });
  }
}

void RealityServer::ServePlain(int fd) {
  auto fail = [this](std::string text) {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(text));
  };
  Octets head(18);
  if (!ReadExact(fd, head.data(), head.size())) {
    return fail("short vless request");
  }
  Octets rest(head[17] + 4u);
  std::uint8_t length = 0;
  if (!ReadExact(fd, rest.data(), rest.size()) ||
      (rest.back() == 2 && !ReadExact(fd, &length, 1))) {
    return fail("short vless request");
  }
  std::uint8_t type = rest.back();
  Octets address(type == 1 ? 4 : type == 3 ? 16 : length);
  if (!ReadExact(fd, address.data(), address.size()) || head[0] != 0 ||
      !std::equal(options_.uuid.begin(), options_.uuid.end(), head.begin() + 1) ||
      rest[rest.size() - 4] != 1) {
    return fail("bad vless request");
  }
  std::uint16_t port =
      static_cast<std::uint16_t>((rest[rest.size() - 3] << 8) | rest[rest.size() - 2]);
  int target = ConnectTarget(type, address, port, options_.dial_from);
  static const std::uint8_t kResponse[] = {0, 0};
  if (target < 0 || !SendAll(fd, kResponse, 2)) {
    return fail("target unreachable");
  }
  bool open[2] = {true, true};  // client to target, target to client
  std::uint8_t buf[1 << 16];
  while (open[0] || open[1]) {
    pollfd fds[3] = {
        {open[0] ? fd : -1, POLLIN, 0}, {open[1] ? target : -1, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 || (fds[2].revents & POLLIN) != 0) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      int from = i == 0 ? fd : target;
      int to = i == 0 ? target : fd;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(to, buf, static_cast<std::size_t>(n))) {
        open[i] = false;
        ::shutdown(to, SHUT_WR);
      }
    }
  }
  ::close(target);
}

void RealityServer::Serve(int fd) {
  if (options_.plain) {
    return ServePlain(fd);
  }
  auto fail = [this](std::string text) {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(text));
  };
  // The ClientHello, whole, in its first record (ours always fits one).
  std::uint8_t header[5];
  if (!ReadExact(fd, header, 5) || header[0] != 22) {
    return fail("no hello record");
  }
  Octets record(5 + ((std::size_t{header[3]} << 8) | header[4]));
  std::memcpy(record.data(), header, 5);
  if (!ReadExact(fd, record.data() + 5, record.size() - 5)) {
    return fail("short hello record");
  }
  Connection c;
  c.server = this;
  c.options = &options_;
  c.private_key = &private_key_;
  c.impl = impl_;
  c.hello.assign(record.begin() + 5, record.end());

  SSL* ssl = SSL_new(impl_->ctx);
  std::unique_ptr<SSL, decltype(&SSL_free)> owner(ssl, SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_app_data(ssl, &c);
  SSL_set_msg_callback_arg(ssl, &key_updates_received_);
  SSL_set_msg_callback(ssl, [](int write_p, int, int content_type, const void* buf, std::size_t len,
                               SSL*, void* arg) {
    if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
        static_cast<const std::uint8_t*>(buf)[0] == SSL3_MT_KEY_UPDATE) {
      ++*static_cast<std::atomic<int>*>(arg);
    }
  });
  SSL_set_accept_state(ssl);
  if (!options_.ciphersuites.empty() &&
      SSL_set_ciphersuites(ssl, options_.ciphersuites.c_str()) != 1) {
    return fail("bad ciphersuites");
  }
  BIO_write(in, record.data(), static_cast<int>(record.size()));

  auto drain = [&]() {
    std::uint8_t buf[1 << 16];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) {
      if (!SendAll(fd, buf, static_cast<std::size_t>(n))) {
        return false;
      }
    }
    return true;
  };
  auto feed = [&]() {
    std::uint8_t buf[1 << 16];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return false;
    }
    BIO_write(in, buf, static_cast<int>(n));
    if (SSL_is_init_finished(ssl) != 1) {
      handshake_bytes_ += static_cast<std::size_t>(n);
    }
    return true;
  };

  bool recorded = false;
  auto record_hello = [&] {
    if (!recorded) {
      recorded = true;
      std::lock_guard lock(mutex_);
      hellos_.push_back(c.seen);
    }
  };
  while (true) {
    int r = SSL_do_handshake(ssl);
    record_hello();
    if (!drain()) {
      return fail("send failed");
    }
    if (r == 1) {
      break;
    }
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !feed()) {
      return fail("handshake failed");
    }
  }

  std::size_t sent = 0;
  bool updated = false;
  int target = -1;
  Octets vless;  // the VLESS request until its header is complete
  // UDP (command 2): datagrams with a 2-byte length each; `uplink` holds an incomplete one.
  bool udp = false;
  Octets uplink;
  auto to_target = [&](const std::uint8_t* data, std::size_t size) {
    if (!udp) {
      return SendAll(target, data, size);
    }
    uplink.insert(uplink.end(), data, data + size);
    std::size_t at = 0;
    while (uplink.size() - at >= 2) {
      std::size_t n = (std::size_t{uplink[at]} << 8) | uplink[at + 1];
      if (uplink.size() - at - 2 < n) {
        break;
      }
      ::send(target, uplink.data() + at + 2, n, 0);
      at += 2 + n;
    }
    uplink.erase(uplink.begin(), uplink.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  };
  bool client_done = false;
  std::uint8_t buf[1 << 16];
  while (true) {
    // Everything OpenSSL has decrypted so far.
    while (true) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        if (!c.verified) {
          camouflage_bytes_ += static_cast<std::size_t>(n);
        } else if (target != -1) {
          if (target >= 0 && !to_target(buf, static_cast<std::size_t>(n))) {
            return fail("target send failed");
          }
        } else {
          vless.insert(vless.end(), buf, buf + n);
        }
        continue;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_ZERO_RETURN) {
        if (client_done) {
          break;
        }
        ++close_notifies_;
        client_done = true;
        if (target >= 0) {
          ::shutdown(target, SHUT_WR);
        }
      } else if (e != SSL_ERROR_WANT_READ) {
        drain();
        if (target >= 0) {
          ::close(target);
        }
        return fail("read failed");
      }
      break;
    }
    if (!drain()) {
      return fail("send failed");
    }
    if (c.verified && target == -1 && !vless.empty()) {
      // version 0, uuid, add-ons, command, port, address type, address
      std::size_t need = 18;
      if (vless.size() >= need) {
        need += vless[17] + 4;
      }
      if (vless.size() >= need) {
        std::uint8_t type = vless[need - 1];
        std::size_t length = type == 1 ? 4 : type == 3 ? 16 : 0;
        if (type == 2 && vless.size() > need) {
          length = 1 + vless[need];
        }
        if (length == 0 && vless.size() > need) {
          return fail("bad vless address type");
        }
        if (length != 0 && vless.size() >= need + length) {
          std::size_t at = 18 + vless[17];
          if (vless[0] != 0 ||
              !std::equal(options_.uuid.begin(), options_.uuid.end(), vless.begin() + 1) ||
              (vless[at] != 1 && vless[at] != 2)) {
            return fail("bad vless request");
          }
          std::uint16_t port = static_cast<std::uint16_t>((vless[at + 1] << 8) | vless[at + 2]);
          Octets address(vless.begin() + static_cast<std::ptrdiff_t>(need + (type == 2)),
                         vless.begin() + static_cast<std::ptrdiff_t>(need + length));
          udp = vless[at] == 2;
          target = ConnectTarget(type, address, port, options_.dial_from, udp);
          if (target < 0) {
            return fail("target unreachable");
          }
          static const std::uint8_t kResponse[] = {0, 0};
          SSL_write(ssl, kResponse, 2);
          to_target(vless.data() + need + length, vless.size() - need - length);
          vless.clear();
          if (client_done) {
            ::shutdown(target, SHUT_WR);
          }
          if (!drain()) {
            return fail("send failed");
          }
        }
      }
    }
    pollfd fds[3] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}, {target, POLLIN, 0}};
    if (::poll(fds, target >= 0 ? 3 : 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
      break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!feed()) {
        break;  // the client went away
      }
    }
    if (target >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(target, buf + 2, sizeof buf - 2, 0);
      if (udp && n >= 0) {
        buf[0] = static_cast<std::uint8_t>(n >> 8);
        buf[1] = static_cast<std::uint8_t>(n);
        if (SSL_write(ssl, buf, static_cast<int>(n + 2)) <= 0 || !drain()) {
          return fail("write failed");
        }
        continue;
      }
      if (n <= 0) {
        // The target is done: say so with close_notify and wait for the client to go.
        SSL_shutdown(ssl);
        drain();
        ::close(target);
        target = -2;
        continue;
      }
      if (SSL_write(ssl, buf + 2, static_cast<int>(n)) <= 0) {
        return fail("write failed");
      }
      sent += static_cast<std::size_t>(n);
      if (options_.key_update_after != 0 && !updated && sent >= options_.key_update_after) {
        updated = true;
        for (int i = 0; i < options_.key_update_burst; ++i) {
          SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
          SSL_do_handshake(ssl);  // sends it now
          ++key_updates_;
        }
      }
      if (!drain()) {
        return fail("send failed");
      }
    }
  }
  if (target >= 0) {
    ::close(target);
  }
}

}  // namespace tovlen::testing
