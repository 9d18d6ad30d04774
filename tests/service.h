// SPDX-License-Identifier: Apache-2.0
// A TLS WebSocket service on 127.0.0.1:13579 for the program to talk to.
//
// It is listening when the constructor returns and stopped (thread joined)
// when the destructor returns. Connections are served one after another, so
// several runs of the program can use one service. For every connection it
// keeps a record of what actually arrived, and it can misbehave in the ways
// a real service or network might.
#pragma once

#include "pki.h"

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace service {

using namespace std::chrono_literals;

inline constexpr std::uint16_t kPort = SHOWSETTINGS_PORT;

// SHOWSETTINGS_HOST:kPort, where the program connects and the service listens.
sockaddr_in serviceAddress();

// Whether the test process has a network namespace of its own (main.cpp),
// whose loopback interface it may take down, rather than the host's.
extern bool privateNetwork;

// ASCII lower case, as HTTP compares header names and tokens.
std::string lower(std::string text);

// What happens to an incoming TCP connection.
enum class Accept {
  Tls,           // TLS handshake, then WebSocket
  HoldSilently,  // accept, read and discard, never answer
  SpeakFirst,    // send a few bytes at once, then as HoldSilently
  CloseAtOnce,   // close right after accepting
  Never,         // the listen queue is kept full, so connecting never completes
  // Once the client's first bytes (its TLS ClientHello) have arrived:
  AnswerInPlainHttp,  // answer with a plain HTTP 400, as a web server would, and close
  CloseAfterHello,    // close without a word (TCP FIN, nothing left unread)
  ResetAfterHello,    // reset the connection
};

// What the service does with a complete upgrade request.
enum class OnRequest {
  Answer,              // with the correct 101, or Behaviour::response
  Ignore,              // never answer, keep reading
  Close,               // close the connection (TLS and TCP) without answering
  CloseWithoutNotify,  // close TCP without answering and without TLS's close_notify
  Reset,               // reset the connection without answering
};

// What the service does once it has answered the upgrade.
enum class AfterUpgrade {
  Quiet,              // just read
  Greet,              // send a text frame, then read
  GreetTwice,         // Greet, and again the moment the client's next data arrives
  GreetWithResponse,  // the text frame travels in the same TLS record as the 101
  Ping,               // send a ping, then read
  CloseFrame,         // send a Close frame and close_notify, keep reading
  CloseSendSide,      // close_notify and TCP shutdown of the sending side, keep reading
  CloseAtOnce,        // close_notify and close the socket without reading
  Reset,              // once the client's data arrives, close with SO_LINGER 0: a TCP reset
  // The client is stopped (SIGSTOP) before the 101 is sent and continued
  // only once the 101 and a reset have both reached it, so its next send
  // fails every time.
  ResetBeforeClientGoesOn,
  // The same, but the service shuts its sending side (TCP FIN) before the
  // reset, so the client's connection was half closed when it was reset.
  HalfCloseAndResetBeforeClientGoesOn,
};

struct Behaviour {
  const pki::Credential* credential = nullptr;  // null: pki good(); sent with its chain
  Accept accept = Accept::Tls;
  OnRequest onRequest = OnRequest::Answer;
  // Sent instead of the correct 101 response. "{accept}" is replaced by the
  // correct Sec-WebSocket-Accept value for the request's key.
  std::optional<std::string> response{};
  AfterUpgrade after = AfterUpgrade::Quiet;
  // Pause after answering the upgrade before reading anything more.
  std::chrono::milliseconds readDelay{0};
  // Once the client has finished, keep the connection open this long
  // instead of closing it; when chatty, send a ping every 100 ms meanwhile.
  std::chrono::milliseconds holdOpen{0};
  bool chatty = false;
  // Pause after accepting before the TLS handshake, and after a complete
  // upgrade request before answering it.
  std::chrono::milliseconds tlsDelay{0};
  std::chrono::milliseconds answerDelay{0};
  // Speak only TLS 1.1 (at security level 0, which it needs), as a service
  // built for old clients might.
  bool onlyTls11 = false;
  // Speak TLS 1.2 at most, as a service not yet updated for TLS 1.3 might.
  bool onlyTls12 = false;
};

enum class LengthForm { Short, Medium, Long };  // 7-bit, 16-bit, 64-bit

// One WebSocket frame as received from the client.
struct Frame {
  bool fin = false;
  int rsv = 0;  // RSV1..RSV3 as a 3-bit number
  int opcode = 0;
  bool masked = false;
  std::array<unsigned char, 4> maskKey{};
  LengthForm lengthForm = LengthForm::Short;
  std::string payload;  // unmasked
  int tlsRecords = 0;   // application-data records the frame was spread over
};

// How the client's side of a connection ended, as the service saw it.
enum class Ending {
  Open,           // still going when the service stopped looking
  CloseNotify,    // TLS close_notify
  Eof,            // TCP EOF without close_notify
  Reset,          // TCP reset
  Error,          // another TLS or socket error (see Connection::error)
  ServiceClosed,  // the service closed first (CloseAtOnce, Reset)
};

// What the TCP stream did after the client's close_notify.
enum class TcpEnd { NotSeen, Fin, Reset, MoreData, Open };

struct Connection {
  bool tlsHandshake = false;
  std::string tlsVersion;
  std::optional<std::string> serverName;  // SNI
  bool alpnOffered = false;
  std::vector<std::string> alpnProtocols;
  bool requestComplete = false;  // a full header block arrived
  std::string request;           // raw bytes up to and including the blank line
  bool upgraded = false;         // a 101 was sent
  std::vector<Frame> frames;
  std::string unparsed;  // bytes after the request that do not form a whole frame
  Ending ending = Ending::Open;
  TcpEnd tcpAfterCloseNotify = TcpEnd::NotSeen;
  std::string error;
  int pingsWhileHeld = 0;          // pings sent during holdOpen
  std::size_t bytesBeforeTls = 0;  // for HoldSilently: what the client sent
};

class Service {
 public:
  explicit Service(Behaviour behaviour = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Waits until the index-th accepted connection (0-based) has ended.
  std::optional<Connection> waitForConnection(std::size_t index,
                                              std::chrono::milliseconds timeout = 20s) const;
  // Connections accepted so far, finished or not.
  std::size_t accepted() const;

 private:
  void run();
  void serve(int fd, std::size_t index);
  void publish(std::size_t index, const Connection& record, bool done);

  Behaviour behaviour_;
  int listenFd_ = -1;
  int fillerFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  SSL_CTX* ctx_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Connection> records_;
  std::vector<bool> done_;
  std::thread thread_;
};

// An HTTP request head split into its parts; header names are lower-cased.
struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  // Values of every header with this (lower-case) name, in order.
  std::vector<std::string> values(const std::string& name) const;
};
// nullopt when the text is not a well-formed request head ending in CRLF CRLF.
std::optional<Request> parseRequest(const std::string& head);

// base64(SHA-1(key + GUID)), as RFC 6455 defines it.
std::string webSocketAccept(const std::string& key);
// Strict base64 decoding; nullopt for malformed input.
std::optional<std::string> base64Decode(const std::string& text);

}  // namespace service
