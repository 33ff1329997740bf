#pragma once

// A sans-I/O TLS 1.3 client: bytes from the server go in with Feed(); bytes for the server come
// out of TakeOutput(); decrypted application data comes out of ReadPlaintext(). It offers only
// TLS 1.3 with an X25519 key share and does no PSK, 0-RTT or client certificates.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/tls/crypto.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/messages.h"
#include "platform/tls/record.h"

namespace tovlen::tls {

struct ClientHooks {
  // Called once with the ClientHello message, its session id still zero; may write the session
  // id (bytes kSessionIdOffset.. of the message).
  std::function<Result<void>(std::span<std::uint8_t> hello)> stamp_hello;
  // Judges the server's certificates (leaf first) as soon as they arrive; an error ends the
  // handshake with that error and nothing more is sent. Without it every chain is accepted,
  // so a caller that needs authentication must set it.
  std::function<Result<void>(const std::vector<Bytes>& chain)> check_certificate;
};

struct ClientConfig {
  ClientHelloParams hello;  // hello.x25519_public is filled from x25519_private
  Bytes x25519_private;     // 32 bytes
};

class Client {
 public:
  // Builds the ClientHello; TakeOutput() then holds its record. `random` draws the GREASE values
  // and extension order of the shape.
  static Result<Client> Start(ClientConfig config, ClientHooks hooks, const Random& random);

  // Takes bytes from the server. After an error the client is dead and keeps failing.
  Result<void> Feed(ByteView data);
  // Bytes to send to the server, oldest first; empties the queue.
  Bytes TakeOutput();

  bool Connected() const { return state_ == State::kConnected; }
  // The server sent close_notify: no more data will come.
  bool PeerClosed() const { return peer_closed_; }
  std::size_t PlaintextSize() const { return plain_.size() - plain_pos_; }
  // Moves up to out.size() bytes of received application data into `out`.
  std::size_t ReadPlaintext(std::span<std::uint8_t> out);

  // Seals application data into the output; only once connected.
  Result<void> Write(ByteView data);
  // Queues close_notify; later writes fail.
  Result<void> Close();

  // The ALPN protocol the server chose, or empty.
  const std::string& alpn() const { return alpn_; }
  // The extension order of the ClientHello that was sent.
  const std::vector<std::uint16_t>& hello_extensions() const { return hello_extensions_; }

 private:
  enum class State {
    kWaitServerHello,
    kWaitEncryptedExtensions,
    kWaitCertificate,
    kWaitCertificateVerify,
    kWaitFinished,
    kConnected,
    kFailed,
  };

  Client() = default;
  Result<void> FeedRecords();
  Result<void> OnRecord(const Record& record);
  Result<void> OnHandshakeBytes(ByteView data);
  Result<void> OnMessage(const HandshakeMessage& message);
  Result<void> OnServerHello(const HandshakeMessage& message);
  Result<void> OnFinished(const HandshakeMessage& message);
  Result<void> OnKeyUpdate(const HandshakeMessage& message);
  Result<void> OnAlert(ByteView body);
  Bytes TranscriptHash() const { return Digest(suite_.hash, transcript_); }
  // Keys may change only at a record boundary: no handshake bytes may follow `message`.
  bool LastInBuffer(const HandshakeMessage& message) const {
    return message.whole.data() + message.whole.size() == handshake_.data() + handshake_.size();
  }

  ClientConfig config_;
  ClientHooks hooks_;
  State state_ = State::kWaitServerHello;
  std::optional<Error> error_;
  bool peer_closed_ = false;
  bool closed_ = false;
  bool key_update_unsent_ = false;  // our KeyUpdate answer is in out_, not yet taken
  bool ccs_seen_ = false;

  Suite suite_;
  Bytes session_id_;
  Bytes transcript_;  // the handshake messages so far, hashed when a secret needs them
  Bytes handshake_secret_;
  Bytes client_secret_;  // the current traffic secret of each direction
  Bytes server_secret_;
  std::optional<RecordProtection> read_;
  std::optional<RecordProtection> write_;
  Bytes leaf_;
  std::string alpn_;
  std::vector<std::uint16_t> hello_extensions_;

  Bytes in_;  // unparsed bytes from the server, from in_pos_
  std::size_t in_pos_ = 0;
  Bytes handshake_;  // handshake bytes not yet a whole message
  Bytes content_;    // scratch for one opened record
  Bytes plain_;      // received application data, from plain_pos_
  std::size_t plain_pos_ = 0;
  Bytes out_;
};

}  // namespace tovlen::tls
