#pragma once

// A REALITY test server on 127.0.0.1 built on OpenSSL's own TLS 1.3 server, so our client meets
// an independent TLS implementation. It opens the token in the ClientHello's session id with its
// X25519 private key; a client it recognises gets a fresh Ed25519 certificate whose signature
// field carries the proof and then speaks VLESS, relayed to the target it names on loopback.
// Any other client gets an ordinary certificate (the camouflage site) and nothing else.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovlen::testing {

using Octets = std::vector<std::uint8_t>;

struct RealityServerOptions {
  std::string server_name = "reality.test";  // the SNI the client must send
  std::vector<std::string> short_ids = {"", "0123456789abcdef"};
  Octets uuid = Octets(16, 0x11);  // the one VLESS user
  // After this many bytes to the client, send a KeyUpdate that asks for the client's too
  // (0: never).
  std::size_t key_update_after = 0;
  // How many KeyUpdates to send back to back then.
  int key_update_burst = 1;
  // The TLS 1.3 suites the server accepts, in OpenSSL's spelling (empty: its defaults).
  std::string ciphersuites;
  // Put a wrong proof into the certificate of a recognised client.
  bool wrong_proof = false;
  // Speak VLESS over plain TCP, with no TLS at all (security "none"), for comparisons.
  bool plain = false;
  // Accepted clock difference of the token's time.
  std::int64_t max_time_difference = 120;
  // Dial the VLESS targets from this loopback address (empty: the system's choice).
  std::string dial_from;
};

// What the server saw in one ClientHello.
struct SeenHello {
  std::string server_name;
  bool x25519_share = false;
  bool offers_tls13 = false;
  std::vector<std::uint16_t> extensions;  // in the order sent
  std::string refused;                    // why the client was not recognised; empty when it was
};

class RealityServer {
 public:
  explicit RealityServer(RealityServerOptions options = {});
  ~RealityServer();
  RealityServer(const RealityServer&) = delete;
  RealityServer& operator=(const RealityServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The X25519 public key, base64url without padding.
  const std::string& public_key() const { return public_key_; }

  // Every ClientHello so far, and counters; all safe to read once the client is done.
  std::vector<SeenHello> hellos() const;
  // Application data that camouflaged clients sent.
  std::size_t camouflage_bytes() const { return camouflage_bytes_; }
  // Bytes that clients sent after the ClientHello while their handshake was unfinished.
  std::size_t handshake_bytes() const { return handshake_bytes_; }
  int key_updates() const { return key_updates_; }
  // The KeyUpdates that came from clients.
  int key_updates_received() const { return key_updates_received_; }
  int close_notifies() const { return close_notifies_; }
  // Errors the server met (a bad VLESS header, a failed handshake, ...).
  std::vector<std::string> errors() const;

  // Waits until every connection so far has ended (the clients must close theirs).
  void Wait();

  struct Impl;

 private:
  void Accept();
  void Serve(int fd);
  void ServePlain(int fd);

  RealityServerOptions options_;
  Octets private_key_;
  std::string public_key_;
  int listener_ = -1;
  int stop_ = -1;  // eventfd that wakes every loop for shutdown
  std::uint16_t port_ = 0;
  Impl* impl_ = nullptr;
  std::thread acceptor_;

  mutable std::mutex mutex_;  // guards hellos_, errors_ and workers_
  std::vector<SeenHello> hellos_;
  std::vector<std::string> errors_;
  std::vector<std::thread> workers_;
  std::atomic<std::size_t> camouflage_bytes_{0};
  std::atomic<std::size_t> handshake_bytes_{0};
  std::atomic<int> key_updates_{0};
  std::atomic<int> key_updates_received_{0};
  std::atomic<int> close_notifies_{0};
};

}  // namespace tovlen::testing
