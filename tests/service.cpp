// SPDX-License-Identifier: Apache-2.0
#include "service.h"
#include "write_error.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace service {

// Plays a WebSocket service over TLS on one fixed address, misbehaves as a test asks, and records
// what the client did. The constructor prepares TLS and the listening socket and starts a thread;
// there run() accepts connections one at a time and passes each to serve(), which follows the
// chosen Behaviour through hello, handshake, request, answer and close. serve() fills a local
// Connection and publishes it under mutex_ when done, where waitForConnection() picks it up.
// waitFd() and pause() also watch the stop pipe, which the destructor writes to before it joins
// the thread.
bool privateNetwork = false;

sockaddr_in serviceAddress() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  inet_pton(AF_INET, SHOWSETTINGS_HOST, &addr.sin_addr);
  return addr;
}

namespace {

using Clock = std::chrono::steady_clock;

// A connection that is still going after this long is given up.
constexpr auto kConnectionLimit = 25s;
// How long to wait for the TCP end after the client's close_notify. The
// program shuts its sending side right after close_notify, so this is short
// of the second it waits for the service to close.
constexpr auto kTcpEndWait = 500ms;
// Checked before each further read, so the stream can pass this limit by one chunk.
constexpr std::size_t kMaxRequest = std::size_t{64} * 1024;

const std::string kGreeting = R"({"event":"hello"})";
const std::string kPingPayload = "are you there";

// Takes the error number as an argument, so that a caller can save errno before a cleanup call
// changes it.
std::string sysError(const std::string& what, int err) {
  return what + ": " + std::generic_category().message(err);
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Stop also stands for a poll that failed for good.
enum class Wait { Ready, Stop, Timeout };

// Waits until fd is ready for `events`, the stop pipe is readable or the
// deadline passes.
Wait waitFd(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    // The deadline is checked before polling, so one already past gives Timeout even when fd is
    // ready.
    if (now >= deadline) return Wait::Timeout;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    // Waiting in slices of at most a second keeps the value within an int, even for run()'s
    // deadline of time_point::max(); the loop then computes the rest anew.
    const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Stop;
    }
    // Stop wins when both descriptors are ready, so a busy client cannot delay the shutdown.
    if (fds[1].revents != 0) return Wait::Stop;
    // Hang-ups and errors count as ready too; the caller learns which from its next read or write.
    if (fds[0].revents != 0) return Wait::Ready;
  }
}

// Sleeps, waking early when the service stops. False when it stopped.
bool pause(std::chrono::milliseconds duration, int stopFd) {
  pollfd fd{stopFd, POLLIN, 0};
  // Only a full timeout returns 0, so an interrupted or failed poll also counts as stopped.
  return poll(&fd, 1, static_cast<int>(duration.count())) == 0;
}

// Builds an unmasked frame with the final bit set and a one-byte length. The greeting has 17
// bytes, so with opcode 0x1 its frame starts 0x81 0x11.
std::string serverFrame(int opcode, const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(payload.size());  // always < 126 here
  frame += payload;
  return frame;
}

// One accepted TLS connection as the service handles it.
struct Link {
  int fd = -1;
  // Created and freed by serve(); fd is closed there separately.
  SSL* ssl = nullptr;
  int stopFd = -1;
  Clock::time_point deadline;
  // Points at serve()'s local Connection, which other threads see only once it is published.
  Connection* record = nullptr;
  // Application-data records received so far (counted by the message
  // callback, which sees every record header and, for TLS 1.3, the inner
  // content type after decryption).
  int appRecords = 0;
  // Everything the client sent as application data, and for each byte the
  // number of the record that carried it.
  std::string stream;
  // Grows in step with stream: the entry at an index belongs to the byte at the same index.
  std::vector<int> recordOf;
};

void onMessage(int writeP, int, int contentType, const void* buf, std::size_t len, SSL*,
               void* arg) {
  // Records the service itself writes are not counted.
  if (writeP != 0 || len < 1) return;
  auto* link = static_cast<Link*>(arg);
  const auto type = *static_cast<const unsigned char*>(buf);
  if (contentType == SSL3_RT_HEADER && type == SSL3_RT_APPLICATION_DATA) {
    ++link->appRecords;
  } else if (contentType == SSL3_RT_INNER_CONTENT_TYPE && type != SSL3_RT_APPLICATION_DATA) {
    // In TLS 1.3 an encrypted handshake message travels under an application-data header: the
    // header adds one, the inner type takes it away again, and the count ends where it was.
    --link->appRecords;  // a TLS 1.3 handshake message or alert in disguise
  }
}

// Records the SNI and ALPN extensions the client offered, whether or not
// the handshake goes on to succeed.
int onClientHello(SSL* ssl, int*, void*) {
  // serve() stores the Link with SSL_set_app_data before the handshake starts, so it is present
  // here.
  auto* link = static_cast<Link*>(SSL_get_app_data(ssl));
  const unsigned char* data = nullptr;
  std::size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len) == 1) {
    // server_name_list: u16 length, then entries of u8 type, u16 length, name
    std::string name;
    if (len >= 5) {
      // The first entry's name length is in bytes 3 and 4 and the name starts at byte 5. For a
      // three-letter name len is 8 and 5 + 3 fits; a length that runs past the data leaves the
      // name empty.
      const std::size_t nameLen = (std::size_t{data[3]} << 8) | data[4];
      if (5 + nameLen <= len) name.assign(reinterpret_cast<const char*>(data + 5), nameLen);
    }
    link->record->serverName = name;
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data,
                                &len) == 1) {
    link->record->alpnOffered = true;
    // Starts after the two-byte list length. For the bytes 00 03 02 68 32, the entry at 2 has
    // length 2 and gives "h2", and the index moves to 5, the end. An entry that overruns the data
    // ends the walk.
    for (std::size_t i = 2; i < len;) {
      const std::size_t n = data[i];
      if (i + 1 + n > len) break;
      link->record->alpnProtocols.emplace_back(reinterpret_cast<const char*>(data + i + 1), n);
      i += 1 + n;
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

struct Outcome {
  int n = 0;  // > 0: the call succeeded
  // Stays Open when the service stopped or the time limit passed, since the client did not end the
  // connection; error then tells which.
  Ending ending = Ending::Open;
  std::string error;
};

// Turns a failed OpenSSL call into the way the connection ended. sysErr must be errno as it stood
// right after that call, since later calls may change it.
Outcome classify(int sslError, int sysErr) {
  if (sslError == SSL_ERROR_ZERO_RETURN) return {0, Ending::CloseNotify, {}};
  const unsigned long code = ERR_peek_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  if (sslError == SSL_ERROR_SYSCALL) {
    // A reset can show up in errno or as a system error in OpenSSL's queue, so both are looked at.
    if (sysErr == ECONNRESET ||
        (ERR_GET_LIB(code) == ERR_LIB_SYS && ERR_GET_REASON(code) == ECONNRESET)) {
      return {0, Ending::Reset, sysError("read", ECONNRESET)};
    }
    // OpenSSL can report a stream that ends without close_notify in two ways: as a system error
    // with nothing set, as here, or as the unexpected-EOF reason tested below.
    if (code == 0 && sysErr == 0) return {0, Ending::Eof, {}};
    return {0, Ending::Error, sysErr != 0 ? sysError("socket", sysErr) : std::string(text)};
  }
  if (sslError == SSL_ERROR_SSL && ERR_GET_LIB(code) == ERR_LIB_SSL &&
      ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return {0, Ending::Eof, {}};
  }
  return {0, Ending::Error, text};
}

// Runs a non-blocking OpenSSL call until it succeeds or fails for good.
template <class Op>
Outcome tlsCall(Link& link, Op op) {
  for (;;) {
    // SSL_get_error also looks at the error queue, so an old entry would distort its verdict.
    // errno is zeroed for the same reason: classify() takes 0 to mean that no system error
    // occurred.
    ERR_clear_error();
    errno = 0;
    const int r = op();
    const int sysErr = errno;
    if (r > 0) return {r, Ending::Open, {}};
    const int err = SSL_get_error(link.ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Waits for the direction OpenSSL asks for, which need not match the call: a read may have
      // to write first.
      const Wait w = waitFd(link.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, link.stopFd,
                            link.deadline);
      // The same op runs again with the same buffer, as OpenSSL requires when a write is repeated.
      if (w == Wait::Ready) continue;
      return {0, Ending::Open, w == Wait::Stop ? "service stopped" : "connection limit reached"};
    }
    return classify(err, sysErr);
  }
}

// Reads one chunk of application data into link.stream.
Outcome readSome(Link& link) {
  char buf[64 * 1024];
  Outcome out = tlsCall(link, [&] { return SSL_read(link.ssl, buf, sizeof buf); });
  if (out.n > 0) {
    link.stream.append(buf, static_cast<std::size_t>(out.n));
    // One SSL_read returns data from at most one record, so all its bytes get the current record
    // number.
    link.recordOf.insert(link.recordOf.end(), static_cast<std::size_t>(out.n), link.appRecords);
  }
  return out;
}

// Partial writes are not enabled, so a positive result means that all of data was handed over.
Outcome writeAll(Link& link, const std::string& data) {
  return tlsCall(link,
                 [&] { return SSL_write(link.ssl, data.data(), static_cast<int>(data.size())); });
}

// Reads until the client's side ends.
Outcome readToEnd(Link& link) {
  for (;;) {
    // The result returned here has n at 0 or below; its ending tells how the client finished.
    Outcome out = readSome(link);
    if (out.n <= 0) return out;
  }
}

// Splits what followed the request into WebSocket frames.
void parseFrames(const Link& link, std::size_t from, Connection& rec) {
  const auto& s = link.stream;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t p = from;
  // A frame needs at least its two fixed bytes. Each break below leaves p at the start of the
  // incomplete frame, so its header stays in unparsed too.
  while (s.size() - p >= 2) {
    Frame f;
    // The first byte holds the final bit, three reserved bits and the opcode: 0x81 is a final
    // frame with opcode 1.
    f.fin = (byte(p) & 0x80) != 0;
    f.rsv = (byte(p) >> 4) & 0x07;
    f.opcode = byte(p) & 0x0f;
    f.masked = (byte(p + 1) & 0x80) != 0;
    std::uint64_t len = byte(p + 1) & 0x7f;
    std::size_t header = 2;
    // 126 and 127 announce a longer length field of two or eight bytes, high byte first. The
    // second byte 0xFE means masked with the two-byte form, and 0x01 0x00 after it means 256.
    if (len == 126) {
      f.lengthForm = LengthForm::Medium;
      header += 2;
      if (s.size() - p < header) break;
      len = (std::uint64_t{byte(p + 2)} << 8) | byte(p + 3);
    } else if (len == 127) {
      f.lengthForm = LengthForm::Long;
      header += 8;
      if (s.size() - p < header) break;
      len = 0;
      for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | byte(p + 2 + i);
    }
    if (f.masked) {
      if (s.size() - p < header + 4) break;
      for (std::size_t i = 0; i < 4; ++i) f.maskKey[i] = byte(p + header + i);
      header += 4;
    }
    // Compared by subtraction because adding a 64-bit length sent by the client could wrap around.
    // The checks above ensure that p + header does not exceed the size.
    if (len > s.size() - p - header) break;
    f.payload = s.substr(p + header, static_cast<std::size_t>(len));
    if (f.masked) {
      for (std::size_t i = 0; i < f.payload.size(); ++i) {
        f.payload[i] = static_cast<char>(f.payload[i] ^ f.maskKey[i % 4]);
      }
    }
    const std::size_t end = p + header + static_cast<std::size_t>(len);
    // Counts the records the frame touches: first and last byte both in record 2 gives 1, from
    // record 2 to record 3 gives 2.
    f.tlsRecords = link.recordOf[end - 1] - link.recordOf[p] + 1;
    rec.frames.push_back(std::move(f));
    p = end;
  }
  rec.unparsed = s.substr(p);
}

// What the raw TCP stream does after the close_notify record.
TcpEnd tcpEnd(const Link& link) {
  // Uses its own short deadline and not the connection's, since a client that keeps TCP open is a
  // result to record.
  const Wait w = waitFd(link.fd, POLLIN, link.stopFd, Clock::now() + kTcpEndWait);
  if (w != Wait::Ready) return TcpEnd::Open;
  char buf[512];
  // Reads the socket directly, past OpenSSL, as only the TCP stream matters now.
  const ssize_t n = recv(link.fd, buf, sizeof buf, 0);
  if (n == 0) return TcpEnd::Fin;
  if (n > 0) return TcpEnd::MoreData;
  return errno == ECONNRESET ? TcpEnd::Reset : TcpEnd::Open;
}

// Waits (briefly) until the peer has acknowledged everything sent, so that
// closing cannot throw away data still queued here.
void drainSendQueue(int fd) {
  const auto deadline = Clock::now() + 1s;
  int queued = 0;
  // SIOCOUTQ also counts bytes sent but not yet acknowledged. The loop ends after a second at the
  // latest, or when the ioctl fails.
  while (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

void setLingerZero(int fd) {
  // Linger on with a time of zero makes the next close() send a reset and drop queued data, so
  // whatever must still arrive has to be drained first.
  linger off{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty.
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::vector<std::string> Request::values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    // parseRequest() stores names in lower case, so name must be given that way. Repeated headers
    // come back in the order they were sent.
    if (key == name) out.push_back(value);
  }
  return out;
}

std::optional<Request> parseRequest(const std::string& head) {
  // Insisting on the final blank line means that the searches for line ends below always find one.
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) return std::nullopt;
  Request req;
  std::size_t pos = head.find("\r\n");
  const std::string line = head.substr(0, pos);
  const auto sp1 = line.find(' ');
  // Without a first space the search starts at npos and finds nothing; npos + 1 would wrap to 0
  // and search from the start.
  const auto sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  pos += 2;
  // Stops at the closing blank line. In a 17-byte head with a 7-byte request line and the field
  // "A: b", pos goes from 9 to 15, which is 17 - 2.
  while (pos < head.size() - 2) {
    const auto end = head.find("\r\n", pos);
    const std::string field = head.substr(pos, end - pos);
    const auto colon = field.find(':');
    // A field without a colon or without a name rejects the whole request.
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    req.headers.emplace_back(lower(field.substr(0, colon)), trim(field.substr(colon + 1)));
    pos = end + 2;
  }
  return req;
}

// Computes the handshake answer of the WebSocket protocol: SHA-1 over the key and the protocol's
// fixed GUID, in Base64. The 20-byte digest becomes 28 characters, which fit in out with the
// terminating zero.
std::string webSocketAccept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digestLen, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 failed");
  }
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(digestLen));
  return {reinterpret_cast<const char*>(out), static_cast<std::size_t>(n)};
}

std::optional<std::string> base64Decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    unsigned value = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding is accepted only in the last two places of the last group.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        value <<= 6;
        continue;
      }
      if (pad > 0) return std::nullopt;
      const auto index = alphabet.find(c);
      if (index == std::string::npos) return std::nullopt;
      value = (value << 6) | static_cast<unsigned>(index);
    }
    // Four characters carry 24 bits, and each padding sign drops one byte. "TWE=" has the values
    // 19, 22 and 4 and one sign, and gives the two bytes "Ma".
    out += static_cast<char>((value >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((value >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(value & 0xff);
  }
  return out;
}

Service::Service(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
  if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(sysError("pipe2", errno));

  const pki::Credential& cred =
      behaviour_.credential ? *behaviour_.credential : pki::TestPki::instance().good();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cred.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, cred.key.get()) != 1) {
    throw std::runtime_error("cannot set up the service's TLS context");
  }
  for (X509* const issuer : cred.chain) {
    // The add1 form takes its own reference, so the credential keeps its certificates.
    if (SSL_CTX_add1_chain_cert(ctx_, issuer) != 1) {
      throw std::runtime_error("cannot add the service's certificate chain");
    }
  }
  if (behaviour_.onlyTls11) {
    // Level 0 admits the old algorithms that TLS 1.1 depends on; at a higher level OpenSSL may
    // refuse the handshake.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_1_VERSION);
  } else {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (behaviour_.onlyTls12) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  }
  SSL_CTX_set_client_hello_cb(ctx_, onClientHello, nullptr);

  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) throw std::runtime_error(sysError("socket", errno));
  const int on = 1;
  // Lets a new Service bind the port while connections of an earlier one are still in TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = serviceAddress();
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    close(listenFd_);
    throw std::runtime_error(sysError("cannot listen on " SHOWSETTINGS_AUTHORITY, err));
  }
  const bool full = behaviour_.accept == Accept::Never;
  // A backlog of 0 holds one connection; the filler takes that place, so
  // the kernel drops every further SYN and connecting just hangs.
  listen(listenFd_, full ? 0 : 16);
  if (full) {
    fillerFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fillerFd_ < 0 || connect(fillerFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error(sysError("cannot fill the listen queue", errno));
    }
  }
  // Started last, as run() uses the context, the socket and the pipe from its first step.
  thread_ = std::thread([this] { run(); });
}

Service::~Service() {
  const char byte = 1;
  // The byte is not read back, so the pipe stays readable and each later wait sees the stop as
  // well.
  [[maybe_unused]] const auto written = write(stopPipe_[1], &byte, 1);
  // The thread uses the descriptors and the TLS context, so it must have ended before they are
  // released.
  thread_.join();
  if (fillerFd_ >= 0) close(fillerFd_);
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  SSL_CTX_free(ctx_);
}

std::optional<Connection> Service::waitForConnection(std::size_t index,
                                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The index may name a connection that has not arrived yet. The wait covers both its arrival and
  // its end, and a timeout gives nullopt.
  if (!changed_.wait_for(lock, timeout, [&] { return index < done_.size() && done_[index]; })) {
    return std::nullopt;
  }
  return records_[index];
}

std::size_t Service::accepted() const {
  std::lock_guard lock(mutex_);
  // Counts connections from the moment they are accepted, including one still being served.
  return records_.size();
}

void Service::publish(std::size_t index, const Connection& record, bool done) {
  {
    std::lock_guard lock(mutex_);
    // The slot exists already: run() adds it before it calls serve(). The lock is released before
    // waiters are woken, so they can take it at once.
    records_[index] = record;
    done_[index] = done;
  }
  changed_.notify_all();
}

void Service::run() {
  const auto forever = Clock::time_point::max();
  for (;;) {
    if (behaviour_.accept == Accept::Never) {
      // Nothing is accepted in this mode, so the stop pipe is the only thing to wait for.
      waitFd(stopPipe_[0], POLLIN, stopPipe_[0], forever);
      return;
    }
    if (waitFd(listenFd_, POLLIN, stopPipe_[0], forever) != Wait::Ready) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The client may be gone before it is accepted; the loop then waits for the next one.
    if (fd < 0) continue;
    // Every write goes out at once, as one segment where it fits.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      records_.emplace_back();
      done_.push_back(false);
      index = records_.size() - 1;
    }
    changed_.notify_all();
    // Runs on this same thread, so further clients wait in the listen queue until this one is
    // done.
    serve(fd, index);
  }
}

void Service::serve(int fd, std::size_t index) {
  Connection rec;
  const auto deadline = Clock::now() + kConnectionLimit;
  // Closes before publishing, so a test that receives the record knows that the service has let go
  // of the socket.
  auto finish = [&] {
    close(fd);
    publish(index, rec, true);
  };

  if (behaviour_.accept == Accept::CloseAtOnce) {
    rec.ending = Ending::ServiceClosed;
    return finish();
  }
  if (behaviour_.accept == Accept::AnswerInPlainHttp ||
      behaviour_.accept == Accept::CloseAfterHello ||
      behaviour_.accept == Accept::ResetAfterHello) {
    // The client's first flight, all of it, so that closing leaves
    // nothing unread, which would reset the connection instead.
    while (waitFd(fd, POLLIN, stopPipe_[0], deadline) == Wait::Ready) {
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      rec.bytesBeforeTls += static_cast<std::size_t>(n);
      int unread = 0;
      // With nothing left unread the flight is taken as complete.
      if (ioctl(fd, FIONREAD, &unread) == 0 && unread == 0) break;
    }
    if (behaviour_.accept == Accept::AnswerInPlainHttp) {
      const std::string answer =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
      [[maybe_unused]] const auto sent = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      drainSendQueue(fd);
    }
    if (behaviour_.accept == Accept::ResetAfterHello) setLingerZero(fd);
    rec.ending = Ending::ServiceClosed;
    return finish();
  }
  if (behaviour_.accept == Accept::SpeakFirst) {
    const std::string_view first = "not TLS\n";
    [[maybe_unused]] const auto sent = send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  }
  if (behaviour_.accept == Accept::HoldSilently || behaviour_.accept == Accept::SpeakFirst) {
    for (;;) {
      if (waitFd(fd, POLLIN, stopPipe_[0], deadline) != Wait::Ready) break;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        rec.bytesBeforeTls += static_cast<std::size_t>(n);
      } else if (n == 0) {
        rec.ending = Ending::Eof;
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        rec.ending = errno == ECONNRESET ? Ending::Reset : Ending::Error;
        break;
      }
    }
    return finish();
  }

  Link link;
  link.fd = fd;
  link.stopFd = stopPipe_[0];
  link.deadline = deadline;
  link.record = &rec;
  link.ssl = SSL_new(ctx_);
  // SSL_set_fd leaves the descriptor with the caller: SSL_free will not close it.
  SSL_set_fd(link.ssl, fd);
  // onClientHello finds the Link through the app data, onMessage through its callback argument.
  // The Link has to outlive the SSL object.
  SSL_set_app_data(link.ssl, &link);
  SSL_set_msg_callback(link.ssl, onMessage);
  SSL_set_msg_callback_arg(link.ssl, &link);
  bool closed = false;  // fd already closed by the service's own choice
  auto end = [&](const Outcome& out) {
    rec.ending = out.ending;
    rec.error = out.error;
  };

  // Called on the spot, so that a return at any stage leaves the conversation but still reaches
  // the cleanup below.
  [&] {
    if (behaviour_.tlsDelay.count() > 0 && !pause(behaviour_.tlsDelay, stopPipe_[0])) return;
    if (Outcome out = tlsCall(link, [&] { return SSL_accept(link.ssl); }); out.n <= 0) {
      return end(out);
    }
    rec.tlsHandshake = true;
    rec.tlsVersion = SSL_get_version(link.ssl);

    std::size_t headEnd = std::string::npos;
    while ((headEnd = link.stream.find("\r\n\r\n")) == std::string::npos) {
      if (link.stream.size() > kMaxRequest) {
        rec.ending = Ending::Error;
        rec.error = "request head too long";
        return;
      }
      if (Outcome out = readSome(link); out.n <= 0) {
        // Keeps the partial head, so that a test can see how far the client got.
        rec.request = link.stream;
        return end(out);
      }
    }
    // Moves past the blank line. What follows it in the stream is where the frames begin.
    headEnd += 4;
    rec.requestComplete = true;
    rec.request = link.stream.substr(0, headEnd);

    auto finishReading = [&] {
      if (behaviour_.readDelay.count() > 0 && !pause(behaviour_.readDelay, stopPipe_[0])) return;
      const Outcome out = readToEnd(link);
      // The client's ending is recorded before the hold, so failed pings during it cannot change
      // it.
      end(out);
      if (out.ending == Ending::CloseNotify) rec.tcpAfterCloseNotify = tcpEnd(link);
      const auto holdUntil = Clock::now() + behaviour_.holdOpen;
      // The hold runs in steps of 100 ms, so that chatty mode sends a ping in each.
      while (Clock::now() < holdUntil && pause(100ms, stopPipe_[0])) {
        if (!behaviour_.chatty) continue;
        if (writeAll(link, serverFrame(0x9, kPingPayload)).n <= 0) break;
        ++rec.pingsWhileHeld;
      }
      if (out.ending == Ending::CloseNotify) {
        ERR_clear_error();
        SSL_shutdown(link.ssl);
      }
    };
    // Ends the connection from this side without reading any further;
    // whatever was sent reaches the peer first.
    auto closeNow = [&](bool reset, bool notify = true) {
      // close_notify is sent before the drain, so that it is delivered as well.
      if (!reset && notify) SSL_shutdown(link.ssl);
      drainSendQueue(fd);
      if (reset) {
        // A reset makes the peer's kernel drop data its reader has not yet
        // taken; give the client a moment to take the 101, so that the
        // reset comes after the upgrade rather than during it.
        if (rec.upgraded) pause(50ms, stopPipe_[0]);
        setLingerZero(fd);
      }
      close(fd);
      // Tells the cleanup not to close fd again, as another thread may have been given the same
      // number by then.
      closed = true;
      rec.ending = Ending::ServiceClosed;
    };
    struct FramesAtExit {
      const Link& link;
      std::size_t from;
      Connection& rec;
      // The destructor runs on each way out from here on, so early returns get their frames parsed
      // too. It needs rec and link, which outlive it.
      ~FramesAtExit() { parseFrames(link, from, rec); }
    } framesAtExit{link, headEnd, rec};

    switch (behaviour_.onRequest) {
      case OnRequest::Answer:
        break;
      case OnRequest::Ignore:
        return finishReading();
      case OnRequest::Close:
      case OnRequest::Reset:
        return closeNow(behaviour_.onRequest == OnRequest::Reset);
      case OnRequest::CloseWithoutNotify:
        return closeNow(false, false);
    }

    if (behaviour_.answerDelay.count() > 0 && !pause(behaviour_.answerDelay, stopPipe_[0])) return;
    std::string key;
    if (const auto req = parseRequest(rec.request)) {
      // When the header is repeated, the first key counts.
      if (const auto keys = req->values("sec-websocket-key"); !keys.empty()) key = keys.front();
    }
    std::string response;
    if (behaviour_.response) {
      response = *behaviour_.response;
      replaceAll(response, "{accept}", webSocketAccept(key));
    } else {
      response =
          "HTTP/1.1 101 Switching Protocols\r\n"
          "Upgrade: websocket\r\n"
          "Connection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          webSocketAccept(key) + "\r\n\r\n";
      // Appended to the same string, so that the greeting leaves in the same write as the 101.
      if (behaviour_.after == AfterUpgrade::GreetWithResponse)
        response += serverFrame(0x1, kGreeting);
    }
    const bool stopClient = behaviour_.after == AfterUpgrade::ResetBeforeClientGoesOn ||
                            behaviour_.after == AfterUpgrade::HalfCloseAndResetBeforeClientGoesOn;
    // Called before the response is written, and the returned list goes to continueProcesses()
    // only after the socket is closed: the reset has to come first.
    const std::vector<pid_t> stopped = stopClient ? stopChildren() : std::vector<pid_t>{};
    if (Outcome out = writeAll(link, response); out.n <= 0) return end(out);
    // With a response supplied by the test, the connection is not marked as upgraded and the after
    // setting is not acted on.
    if (behaviour_.response) return finishReading();
    rec.upgraded = true;

    // Starts as a success, so that modes which send nothing pass the check after the switch.
    Outcome out{1, Ending::Open, {}};
    switch (behaviour_.after) {
      case AfterUpgrade::Quiet:
      case AfterUpgrade::GreetWithResponse:
        break;
      case AfterUpgrade::Greet:
        out = writeAll(link, serverFrame(0x1, kGreeting));
        break;
      case AfterUpgrade::GreetTwice:
        // The second greeting lands while the client, done reading, is
        // sending and closing: unread data a careless close turns into a
        // reset.
        out = writeAll(link, serverFrame(0x1, kGreeting));
        // Waits for the client's first bytes after the upgrade, the sign that it has begun to
        // send.
        if (out.n > 0 && waitFd(fd, POLLIN, stopPipe_[0], deadline) == Wait::Ready) {
          out = writeAll(link, serverFrame(0x1, kGreeting));
        }
        break;
      case AfterUpgrade::Ping:
        out = writeAll(link, serverFrame(0x9, kPingPayload));
        break;
      case AfterUpgrade::CloseFrame:
        // The payload starts with the status code 1000, which is 0x03e8 with the high byte first.
        // The explicit length 2 takes exactly those two bytes.
        out = writeAll(link, serverFrame(0x8, std::string("\x03\xe8", 2) + "going away"));
        // Sends close_notify only; the client's side stays open, and finishReading() goes on to
        // read it.
        SSL_shutdown(link.ssl);
        break;
      case AfterUpgrade::CloseSendSide:
        SSL_shutdown(link.ssl);
        shutdown(fd, SHUT_WR);
        break;
      case AfterUpgrade::CloseAtOnce:
        return closeNow(false);
      case AfterUpgrade::Reset:
        // Waits until the client has sent something, or until stop or deadline, so that the reset
        // meets a client already sending.
        waitFd(fd, POLLIN, stopPipe_[0], deadline);
        return closeNow(true);
      case AfterUpgrade::ResetBeforeClientGoesOn:
      case AfterUpgrade::HalfCloseAndResetBeforeClientGoesOn: {
        // Taken while fd is still open, as the peer cannot be asked for once it is closed.
        const int port = peerPort(fd);
        // A reset of a connection the client has seen closed makes its
        // next send fail with EPIPE, not ECONNRESET.
        if (behaviour_.after == AfterUpgrade::HalfCloseAndResetBeforeClientGoesOn) {
          shutdown(fd, SHUT_WR);
          waitUntilHalfClosed(port);
        }
        setLingerZero(fd);
        close(fd);
        closed = true;
        rec.ending = Ending::ServiceClosed;
        waitUntilClosed(port);
        continueProcesses(stopped);
        return;
      }
    }
    if (out.n <= 0) return end(out);
    finishReading();
  }();

  // Freed while rec is still local; on the path through finish() the socket is closed only
  // afterwards.
  SSL_free(link.ssl);
  if (closed) {
    publish(index, rec, true);
  } else {
    finish();
  }
}

}  // namespace service
