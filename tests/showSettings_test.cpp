// SPDX-License-Identifier: Apache-2.0
// End-to-end tests: the real program against the fixture service.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cases.h"
#include "pki.h"
#include "run.h"
#include "service.h"

#ifndef SHOWSETTINGS_MODULE
#error "SHOWSETTINGS_MODULE must be the module name the program was built with"
#endif
#ifndef OLD_KERNEL_PATH
#error "OLD_KERNEL_PATH must name the helper that runs a program as on an older kernel"
#endif

namespace service {

// Readable names in failure messages.
inline void PrintTo(Ending ending, std::ostream* os) {
  static const char* const names[] = {"Open",  "CloseNotify", "Eof",
                                      "Reset", "Error",       "ServiceClosed"};
  *os << names[static_cast<int>(ending)];
}
inline void PrintTo(TcpEnd end, std::ostream* os) {
  static const char* const names[] = {"NotSeen", "Fin", "Reset", "MoreData", "Open"};
  *os << names[static_cast<int>(end)];
}
inline void PrintTo(LengthForm form, std::ostream* os) {
  static const char* const names[] = {"7-bit", "16-bit", "64-bit"};
  *os << names[static_cast<int>(form)];
}

}  // namespace service

namespace {

using namespace std::chrono_literals;
using service::AfterUpgrade;
using service::Behaviour;
using service::Connection;
using service::Ending;
using service::Service;

const std::string kPayload =
    std::string(R"({"module":")") + SHOWSETTINGS_MODULE + R"(","method":"showSettings"})";
const std::string kEndpoint = "127.0.0.1:13579";

using cases::PrintTo;
using run::expectSent;
using run::kSent;
using run::messageOf;
using run::timestampOf;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Comma-separated tokens of every header with this name, lower-cased.
std::set<std::string> tokens(const service::Request& req, const std::string& name) {
  std::set<std::string> out;
  for (const auto& value : req.values(name)) {
    std::size_t pos = 0;
    while (pos <= value.size()) {
      auto comma = value.find(',', pos);
      if (comma == std::string::npos) comma = value.size();
      auto token = value.substr(pos, comma - pos);
      const auto b = token.find_first_not_of(" \t");
      const auto e = token.find_last_not_of(" \t");
      if (b != std::string::npos) out.insert(service::lower(token.substr(b, e - b + 1)));
      pos = comma + 1;
    }
  }
  return out;
}

void expectFailure(const run::Result& r, const std::string& message) {
  EXPECT_EQ(run::describe(r), "exit 1");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(messageOf(r.err), message);
}

// Exit 1 and one line: `prefix` followed by some reason.
void expectFailureStartingWith(const run::Result& r, const std::string& prefix) {
  EXPECT_EQ(run::describe(r), "exit 1");
  EXPECT_EQ(r.out, "");
  const std::string message = messageOf(r.err);
  EXPECT_TRUE(startsWith(message, prefix)) << message;
  EXPECT_GT(message.size(), prefix.size()) << "no reason given: " << message;
}

Connection connection(const Service& svc, std::size_t index = 0) {
  auto c = svc.waitForConnection(index);
  if (!c) {
    ADD_FAILURE() << "connection " << index << " never ended at the service (accepted "
                  << svc.accepted() << ")";
    return {};
  }
  return *c;
}

// The one text frame the program must send, and nothing else.
void expectCommandFrame(const Connection& c) {
  EXPECT_TRUE(c.upgraded);
  ASSERT_EQ(c.frames.size(), 1u) << "unparsed bytes: " << c.unparsed.size();
  const auto& f = c.frames[0];
  EXPECT_TRUE(f.fin);
  EXPECT_EQ(f.rsv, 0);
  EXPECT_EQ(f.opcode, 0x1);
  EXPECT_TRUE(f.masked);
  EXPECT_EQ(f.lengthForm,
            kPayload.size() < 126 ? service::LengthForm::Short : service::LengthForm::Medium);
  EXPECT_EQ(f.payload, kPayload);
  EXPECT_EQ(f.tlsRecords, 1);
  EXPECT_EQ(c.unparsed, "");
}

// The program closed TLS properly and then its TCP sending side.
void expectCleanClose(const Connection& c) {
  EXPECT_EQ(c.ending, Ending::CloseNotify) << c.error;
  EXPECT_EQ(c.tcpAfterCloseNotify, service::TcpEnd::Fin);
}

// ---------------------------------------------------------------------------
// Delivery: whatever a working service does after the 101, the command
// arrives intact, as the only frame, and the program reports success.

struct DeliveryCase {
  const char* name;
  AfterUpgrade after;
};
class Delivery : public testing::TestWithParam<DeliveryCase> {};

TEST_P(Delivery, SendsOnce) {
  Service svc({.after = GetParam().after});
  const auto r = run::program();
  expectSent(r);
  const Connection c = connection(svc);
  EXPECT_TRUE(c.tlsHandshake);
  expectCommandFrame(c);
  expectCleanClose(c);
}

INSTANTIATE_TEST_SUITE_P(
    AfterUpgrade, Delivery,
    testing::Values(DeliveryCase{"Quiet", AfterUpgrade::Quiet},
                    DeliveryCase{"Greets", AfterUpgrade::Greet},
                    DeliveryCase{"GreetsWithinTheUpgradeRecord", AfterUpgrade::GreetWithResponse},
                    DeliveryCase{"Pings", AfterUpgrade::Ping},
                    DeliveryCase{"SendsCloseFrame", AfterUpgrade::CloseFrame},
                    DeliveryCase{"ClosesItsSendingSide", AfterUpgrade::CloseSendSide}),
    cases::ByName{});

// Kernels that refuse what a run asks of them: populating memory ahead of
// use (before Linux 5.14), Landlock (before 5.13, or built without it), no
// new privileges, seccomp filters, or every layer of confinement at once,
// as under qemu-user. The run does without and delivers the command.
struct RefusingKernelCase {
  const char* name;
  const char* refused;  // old_kernel's features
  // Under the emulator, which refuses every layer itself, the run needs
  // no old_kernel (which cannot set its filter there).
  bool asUnderEmulation = false;
};
class OlderKernel : public testing::TestWithParam<RefusingKernelCase> {};

TEST_P(OlderKernel, StillDelivers) {
  std::vector<std::string> launcher{OLD_KERNEL_PATH, GetParam().refused};
  if (!run::kEmulator.empty()) {
    if (!GetParam().asUnderEmulation) GTEST_SKIP() << run::kNoConfinementUnderEmulation;
    launcher.clear();
  }
  Service svc;
  const auto r = run::program({.launcher = launcher});
  expectSent(r);
  const Connection c = connection(svc);
  expectCommandFrame(c);
  expectCleanClose(c);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, OlderKernel,
    testing::Values(RefusingKernelCase{"WithoutPopulatingMemory", "populate"},
                    RefusingKernelCase{"WithoutLandlock", "landlock"},
                    RefusingKernelCase{"WithoutNoNewPrivileges", "no_new_privs"},
                    RefusingKernelCase{"WithoutSeccompFilters", "seccomp"},
                    RefusingKernelCase{"WithoutAnyLayer", "no_new_privs,landlock,seccomp", true}),
    cases::ByName{});

// Services that drop the connection right after the 101, closing it or,
// once the frame has arrived, resetting it: the frame was written before
// anything of that could reach the program, so the run has succeeded, and
// ending the connection that is gone changes nothing. (A reset that
// reaches the program before it sends is a write error: WriteError.)
class AbruptService : public testing::TestWithParam<DeliveryCase> {};

TEST_P(AbruptService, StillSucceeds) {
  Service svc({.after = GetParam().after});
  expectSent(run::program());
  EXPECT_TRUE(connection(svc).upgraded);
}

INSTANTIATE_TEST_SUITE_P(AfterUpgrade, AbruptService,
                         testing::Values(DeliveryCase{"Closes", AfterUpgrade::CloseAtOnce},
                                         DeliveryCase{"ResetsOnTheFrame", AfterUpgrade::Reset}),
                         cases::ByName{});

// ---------------------------------------------------------------------------
// What goes over the wire before the frame.

TEST(Handshake, OffersNeitherSniNorAlpn) {
  Service svc;
  expectSent(run::program());
  const Connection c = connection(svc);
  EXPECT_TRUE(c.tlsHandshake);
  EXPECT_EQ(c.serverName, std::nullopt);
  EXPECT_FALSE(c.alpnOffered);
  EXPECT_TRUE(c.alpnProtocols.empty());
}

TEST(Handshake, UpgradeRequestIsAPlainWebSocketRequest) {
  Service svc;
  expectSent(run::program());
  const Connection c = connection(svc);
  ASSERT_TRUE(c.requestComplete);
  const auto req = service::parseRequest(c.request);
  ASSERT_TRUE(req) << c.request;
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->target, "/");
  EXPECT_EQ(req->version, "HTTP/1.1");
  EXPECT_EQ(req->values("host"), std::vector<std::string>{kEndpoint});
  EXPECT_EQ(tokens(*req, "upgrade").count("websocket"), 1u) << c.request;
  EXPECT_EQ(tokens(*req, "connection").count("upgrade"), 1u) << c.request;
  EXPECT_EQ(req->values("sec-websocket-version"), std::vector<std::string>{"13"});
  const auto keys = req->values("sec-websocket-key");
  ASSERT_EQ(keys.size(), 1u) << c.request;
  const auto key = service::base64Decode(keys[0]);
  ASSERT_TRUE(key) << "not base64: " << keys[0];
  EXPECT_EQ(key->size(), 16u) << keys[0];
  // Nothing else: no Origin, no subprotocol or extension offer, no body.
  const std::set<std::string> allowed{
      "host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version", "user-agent"};
  for (const auto& [name, value] : req->headers) {
    EXPECT_EQ(allowed.count(name), 1u) << "unexpected header " << name << ": " << value;
    EXPECT_EQ(req->values(name).size(), 1u) << "repeated header " << name;
  }
}

TEST(Handshake, TwoRunsSendTheSamePayloadWithFreshKeys) {
  Service svc;
  expectSent(run::program());
  expectSent(run::program());
  const Connection first = connection(svc, 0);
  const Connection second = connection(svc, 1);
  ASSERT_EQ(first.frames.size(), 1u);
  ASSERT_EQ(second.frames.size(), 1u);
  EXPECT_EQ(first.frames[0].payload, kPayload);
  EXPECT_EQ(second.frames[0].payload, kPayload);
  EXPECT_NE(first.frames[0].maskKey, second.frames[0].maskKey);
  const auto key = [](const Connection& c) {
    const auto req = service::parseRequest(c.request);
    return req ? req->values("sec-websocket-key") : std::vector<std::string>{};
  };
  EXPECT_FALSE(key(first).empty());
  EXPECT_NE(key(first), key(second));
}

// ---------------------------------------------------------------------------
// Refusal: every way the service can fail to be the right, working service
// gives exit 1, one exact line and no command.

TEST(Refusal, NothingListening) {
  const auto r = run::program();
  expectFailure(r, "dial error:connect to " + kEndpoint + ": Connection refused");
}

struct UpgradeCase {
  const char* name;
  const char* response;
};
class RejectedUpgrade : public testing::TestWithParam<UpgradeCase> {};

TEST_P(RejectedUpgrade, IsBad) {
  Service svc({.response = std::string(GetParam().response)});
  const auto r = run::program();
  expectFailure(r, "dial error:websocket: bad handshake");
  const Connection c = connection(svc);
  EXPECT_TRUE(c.requestComplete);
  EXPECT_TRUE(c.frames.empty());
  EXPECT_EQ(c.unparsed, "");
}

INSTANTIATE_TEST_SUITE_P(
    Response, RejectedUpgrade,
    testing::Values(
        UpgradeCase{"Ok200",
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"
                    "hello"},
        UpgradeCase{"NotFoundWithBody",
                    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n"
                    "Content-Length: 22\r\n\r\n<h1>no such thing</h1>"},
        UpgradeCase{"WrongAccept",
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"},
        UpgradeCase{"NoAccept",
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\n\r\n"},
        UpgradeCase{"NoUpgradeHeader",
                    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: {accept}\r\n\r\n"},
        UpgradeCase{"UpgradeToAnotherProtocol",
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"},
        UpgradeCase{"NoConnectionHeader",
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Accept: {accept}\r\n\r\n"},
        UpgradeCase{"ConnectionKeepAlive",
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: keep-alive\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"},
        UpgradeCase{"Http10",
                    "HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"}),
    cases::ByName{});

// Header names and these tokens are case-insensitive, and Connection may
// carry a list: a correct 101 written differently is still accepted.
class AcceptedUpgrade : public testing::TestWithParam<UpgradeCase> {};

TEST_P(AcceptedUpgrade, Delivers) {
  Service svc({.response = std::string(GetParam().response)});
  expectSent(run::program());
  const Connection c = connection(svc);
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0].payload, kPayload);
}

INSTANTIATE_TEST_SUITE_P(
    Response, AcceptedUpgrade,
    testing::Values(
        UpgradeCase{"MixedCaseTokens",
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n"
                    "Connection: upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"},
        UpgradeCase{"ConnectionList",
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"},
        UpgradeCase{"LowerCaseOtherReasonExtras",
                    "HTTP/1.1 101 Web Socket Protocol Handshake\r\nserver: fixture\r\n"
                    "upgrade: websocket\r\nconnection: Upgrade\r\n"
                    "sec-websocket-accept: {accept}\r\ncache-control: no-cache\r\n\r\n"}),
    cases::ByName{});

struct CertificateCase {
  const char* name;
  const pki::Credential& (pki::TestPki::*credential)() const;
  const char* reason;
  // The line goes on to say what the test's own SSL_CERT_FILE holds.
  bool caFileNamed = false;
};
class UntrustedCertificate : public testing::TestWithParam<CertificateCase> {};

TEST_P(UntrustedCertificate, Fails) {
  const auto& pki = pki::TestPki::instance();
  Service svc({.credential = &(pki.*GetParam().credential)()});
  const auto r = run::program();
  expectFailure(r, "dial error:tls handshake with " + kEndpoint +
                       ": certificate verify failed: " + GetParam().reason +
                       (GetParam().caFileNamed ? pki::caFileHoldsOnlyTheCa() : ""));
  const Connection c = connection(svc);
  EXPECT_FALSE(c.tlsHandshake);
  EXPECT_FALSE(c.requestComplete);
  EXPECT_EQ(c.request, "");
}

INSTANTIATE_TEST_SUITE_P(
    Certificate, UntrustedCertificate,
    testing::Values(
        CertificateCase{"UnknownIssuer", &pki::TestPki::untrustedIssuer,
                        "unable to get local issuer certificate; issuer \"CN=Unknown "
                        "test CA,O=showSettings tests\" is not in the trust store; the "
                        "service did not send it, as it should if it is an intermediate "
                        "CA",
                        true},
        CertificateCase{"Expired", &pki::TestPki::expired, "certificate has expired"},
        CertificateCase{"WrongIp", &pki::TestPki::wrongIp, "IP address mismatch"},
        CertificateCase{"CommonNameOnly", &pki::TestPki::nameOnly, "IP address mismatch"}),
    cases::ByName{});

// ---------------------------------------------------------------------------
// Services that stall: the program gives up after its 10 s limit, naming
// the step it was on, and never hangs. Connecting, TLS and the upgrade
// share that one limit: a service slow at two steps, each well within
// 10 s, still runs out of it.

struct StallCase {
  const char* name;
  Behaviour behaviour;
  const char* step;
};
class Stall : public testing::TestWithParam<StallCase> {};

TEST_P(Stall, TimesOut) {
  Service svc(GetParam().behaviour);
  const auto r = run::program();
  expectFailure(
      r, std::string("dial error:") + GetParam().step + " " + kEndpoint + ": timed out after 10s");
  // Well short of the run's 30 s deadline, with room for a loaded machine
  // and for an emulator, under which the program takes seconds to start.
  EXPECT_LT(r.elapsed, 20s) << "the limit ran far longer than 10 s";
  EXPECT_GE(r.elapsed, 9s) << "gave up long before its limit";
  if (GetParam().behaviour.accept == service::Accept::HoldSilently) {
    EXPECT_GT(connection(svc).bytesBeforeTls, 0u) << "the TLS handshake never reached the service";
  } else if (GetParam().behaviour.accept == service::Accept::Tls) {
    const Connection c = connection(svc);
    EXPECT_TRUE(c.requestComplete);
    EXPECT_TRUE(c.frames.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Service, Stall,
    testing::Values(StallCase{"NeverAccepts", {.accept = service::Accept::Never}, "connect to"},
                    StallCase{"NeverSpeaksTls",
                              {.accept = service::Accept::HoldSilently},
                              "tls handshake with"},
                    StallCase{"NeverAnswersTheUpgrade",
                              {.onRequest = service::OnRequest::Ignore},
                              "websocket upgrade with"},
                    StallCase{"SlowToStartTlsAndSlowToAnswer",
                              {.tlsDelay = 6s, .answerDelay = 6s},
                              "websocket upgrade with"}),
    cases::ByName{});

// The connection breaks while the program waits for the 101.
struct BrokenUpgradeCase {
  const char* name;
  service::OnRequest onRequest;
  const char* reason;
};
class BrokenUpgrade : public testing::TestWithParam<BrokenUpgradeCase> {};

TEST_P(BrokenUpgrade, IsAnUpgradeError) {
  Service svc({.onRequest = GetParam().onRequest});
  expectFailure(run::program(),
                "dial error:websocket upgrade with " + kEndpoint + ": " + GetParam().reason);
  EXPECT_TRUE(connection(svc).requestComplete);
}

INSTANTIATE_TEST_SUITE_P(Service, BrokenUpgrade,
                         testing::Values(BrokenUpgradeCase{"Resets", service::OnRequest::Reset,
                                                           "Connection reset by peer"},
                                         BrokenUpgradeCase{"Closes", service::OnRequest::Close,
                                                           "end of stream"}),
                         cases::ByName{});

// A service that speaks only TLS 1.1 is refused whatever OpenSSL's
// configuration allows: with none at all, and with one that allows every
// version at security level 0. (Debian's own sets TLS 1.2 as the minimum,
// which would hide a program that set none.)
struct OldTlsCase {
  const char* name;
  const char* configuration;
};
class OldTls : public testing::TestWithParam<OldTlsCase> {};

// What a client that allows TLS 1.1 gets from the service.
std::string negotiatedVersion() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL* ssl = SSL_new(ctx);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = service::serviceAddress();
  std::string version = "no connection";
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    SSL_set_fd(ssl, fd);
    version = SSL_connect(ssl) == 1 ? SSL_get_version(ssl) : "no handshake";
    SSL_shutdown(ssl);
  }
  close(fd);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return version;
}

TEST_P(OldTls, IsRefused) {
  const std::string file = pki::TestPki::instance().caFile() + ".openssl.cnf";
  {
    std::ofstream out(file);
    out << GetParam().configuration;
  }
  Service svc({.onlyTls11 = true});
  ASSERT_EQ(negotiatedVersion(), "TLSv1.1") << "the service must really speak TLS 1.1";
  const auto r = run::program({.env = {{"OPENSSL_CONF", file}}});
  (void)std::remove(file.c_str());
  // The reason is OpenSSL's, which newer Asio follows with the library's name.
  const std::string refused =
      "dial error:tls handshake with " + kEndpoint + ": tlsv1 alert protocol version";
  EXPECT_EQ(run::describe(r), "exit 1");
  EXPECT_EQ(r.out, "");
  const std::string message = messageOf(r.err);
  EXPECT_TRUE(message == refused || message == refused + " (SSL routines)") << message;
  const Connection c = connection(svc, 1);
  EXPECT_FALSE(c.tlsHandshake);
  EXPECT_EQ(c.request, "");
}

INSTANTIATE_TEST_SUITE_P(Configuration, OldTls,
                         testing::Values(OldTlsCase{"Empty", ""},
                                         OldTlsCase{"AllowsEveryVersion",
                                                    "openssl_conf = init\n"
                                                    "[init]\nssl_conf = ssl\n"
                                                    "[ssl]\nsystem_default = system\n"
                                                    "[system]\nMinProtocol = TLSv1\n"
                                                    "CipherString = DEFAULT:@SECLEVEL=0\n"}),
                         cases::ByName{});

TEST(Refusal, ServiceClosesRightAfterAccepting) {
  Service svc({.accept = service::Accept::CloseAtOnce});
  expectFailureStartingWith(run::program(), "dial error:tls handshake with " + kEndpoint + ": ");
  EXPECT_EQ(svc.accepted(), 1u);
}

// ---------------------------------------------------------------------------
// The send fails: the service resets the connection right after the 101,
// and the program finds the reset before it can send.

TEST(WriteError, IsReportedAndNothingElse) {
  constexpr int kRuns = 5;
  Service svc({.after = AfterUpgrade::ResetBeforeClientGoesOn});
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const auto r = run::program();
    expectFailure(r, "write error:send to " + kEndpoint + ": Connection reset by peer");
    const Connection c = connection(svc, static_cast<std::size_t>(i));
    EXPECT_TRUE(c.upgraded);
    EXPECT_TRUE(c.frames.empty());
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// A service that greets, greets again just as the command comes in, and
// reads only after a while still gets the whole command: the program must
// not tear the connection down (a close with unread data sends a reset,
// and a reset drops what the service has not read yet) before the service
// has read and closed.

TEST(LateReader, GetsTheWholeFrameEveryTime) {
  constexpr int kRunsPerDelay = 10;
  for (const auto delay : {100ms, 200ms, 300ms}) {
    Service svc({.after = AfterUpgrade::GreetTwice, .readDelay = delay});
    for (int i = 0; i < kRunsPerDelay; ++i) {
      SCOPED_TRACE("read delay " + std::to_string(delay.count()) + " ms, run " +
                   std::to_string(i + 1));
      expectSent(run::program());
      const Connection c = connection(svc, static_cast<std::size_t>(i));
      expectCommandFrame(c);
      expectCleanClose(c);
      if (HasFailure()) return;
    }
  }
}

// ---------------------------------------------------------------------------
// After sending, the program waits for the service to close, but only for
// about a second, however quiet or talkative the service is meanwhile.

struct HoldCase {
  const char* name;
  bool chatty;
};
class KeptOpen : public testing::TestWithParam<HoldCase> {};

TEST_P(KeptOpen, EndsPromptly) {
  Service svc({.after = AfterUpgrade::Greet, .holdOpen = 20s, .chatty = GetParam().chatty});
  const auto r = run::program();
  expectSent(r);
  // The success line comes once the command is sent, just before the
  // wait; what follows it is the wait and the exit.
  ASSERT_TRUE(r.lineAt);
  const auto wait = r.elapsed - *r.lineAt;
  // Far short of the 20 s the service holds on, with room for a loaded
  // machine.
  EXPECT_LT(wait, 10s) << "waited for the service to close, not a second";
  EXPECT_GE(wait, 900ms) << "did not wait a second for the service to close";
  if (GetParam().chatty) {
    // The service stops talking once its pings bounce off a closed socket.
    const Connection c = connection(svc);
    expectCommandFrame(c);
    EXPECT_GT(c.pingsWhileHeld, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Service, KeptOpen,
                         testing::Values(HoldCase{"Silent", false}, HoldCase{"Pinging", true}),
                         cases::ByName{});

// ---------------------------------------------------------------------------
// Nothing from the command line, the proxy settings or closed standard
// input and output changes what the program does.

struct InputCase {
  const char* name;
  run::Options options;
};
class IgnoredInput : public testing::TestWithParam<InputCase> {};

TEST_P(IgnoredInput, StillDeliversTheCommand) {
  Service svc;
  expectSent(run::program(GetParam().options));
  const Connection c = connection(svc);
  expectCommandFrame(c);
}

const std::string kDeadProxy = "http://127.0.0.1:9";

INSTANTIATE_TEST_SUITE_P(
    Input, IgnoredInput,
    testing::Values(InputCase{"HelpFlag", {.args = {"--help"}}},
                    InputCase{"SeveralArguments",
                              {.args = {"-v", "org.other.module", "showOtherThing"}}},
                    InputCase{"EmptyArgument", {.args = {""}}},
                    InputCase{"ClosedStandardInputAndOutput", {.closeStdinAndStdout = true}},
                    InputCase{"ProxyVariables",
                              {.env = {{"http_proxy", kDeadProxy},
                                       {"HTTP_PROXY", kDeadProxy},
                                       {"https_proxy", kDeadProxy},
                                       {"HTTPS_PROXY", kDeadProxy},
                                       {"all_proxy", kDeadProxy},
                                       {"ALL_PROXY", kDeadProxy},
                                       {"no_proxy", "example.com"},
                                       {"NO_PROXY", "example.com"}}}}),
    cases::ByName{});

// ---------------------------------------------------------------------------
// The log line.

// Where the caller sends standard error, the line goes, as the caller
// left it: a file it can read too at the offset the caller reached (the
// run reads nothing through it, but a description of its own would write
// elsewhere), a file appended to, a socket (which cannot be reopened
// write-only), a FIFO opened for reading and writing (reopened
// write-only); or nowhere, where it was closed.
struct StandardErrorCase {
  const char* name;
  // Opens what the run gets as standard error, in `dir`; -1: none; -2:
  // none, nor standard input and output.
  int (*open)(const std::filesystem::path& dir);
  // What the caller finds there afterwards, from `dir` and the run's line.
  std::string (*found)(const std::filesystem::path& dir, int fd);
};

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file holding "before\nlater\n", opened with `flags`, its offset past
// "before\n".
int fileWithText(const std::filesystem::path& dir, int flags) {
  std::ofstream(dir / "stderr") << "before\nlater\n";
  const int fd = open((dir / "stderr").c_str(), flags | O_CLOEXEC);
  lseek(fd, 7, SEEK_SET);
  return fd;
}

std::string readAvailable(int fd) {
  std::string text;
  std::array<char, 4096> buf{};
  for (ssize_t got = 0; (got = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
    text.append(buf.data(), static_cast<std::size_t>(got));
  }
  if (text.empty()) {
    for (ssize_t got = 0; (got = read(fd, buf.data(), buf.size())) > 0;) {
      text.append(buf.data(), static_cast<std::size_t>(got));
    }
  }
  return text;
}

// The other end of a pair made by the case, kept for `found`.
int otherEnd = -1;

const StandardErrorCase kStandardErrors[] = {
    {"FileReadWriteAtAnOffset", [](const auto& dir) { return fileWithText(dir, O_RDWR); },
     [](const auto& dir, int) { return fileText(dir / "stderr"); }},
    {"FileAppended", [](const auto& dir) { return fileWithText(dir, O_WRONLY | O_APPEND); },
     [](const auto& dir, int) { return fileText(dir / "stderr"); }},
    {"Socket",
     [](const auto&) {
       std::array<int, 2> ends{-1, -1};
       socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data());
       otherEnd = ends[1];
       return ends[0];
     },
     [](const auto&, int) { return readAvailable(otherEnd); }},
    {"FifoReadWrite",
     [](const auto& dir) {
       mkfifo((dir / "fifo").c_str(), 0600);
       const int fd = open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
       otherEnd = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       return fd;
     },
     [](const auto&, int) { return readAvailable(otherEnd); }},
    {"Closed", [](const auto&) { return -1; }, [](const auto&, int) { return std::string(); }},
    // Standard input and output closed too: /dev/null takes all three.
    {"ClosedWithInputAndOutput", [](const auto&) { return -2; },
     [](const auto&, int) { return std::string(); }},
};

class StandardError : public testing::TestWithParam<StandardErrorCase> {};

TEST_P(StandardError, GetsTheLineAsTheCallerLeftIt) {
  const auto dir = pki::makeTempDirectory("showSettings-stderr");
  otherEnd = -1;
  const int fd = GetParam().open(dir);
  Service svc;
  run::Options options{.closeStdinAndStdout = fd == -2, .closeStandardError = fd < 0};
  if (fd >= 0) options.inherit = {{fd, STDERR_FILENO}};
  const auto r = run::program(options);
  EXPECT_EQ(run::describe(r), "exit 0");
  const std::string found = GetParam().found(dir, fd);
  if (fd >= 0) close(fd);
  if (otherEnd >= 0) close(otherEnd);
  std::filesystem::remove_all(dir);
  const std::string before = std::string(GetParam().name).starts_with("File") ? "before\n" : "";
  // Read-write at an offset: written over what followed; appended: after it.
  const std::string after = std::string(GetParam().name) == "FileAppended" ? "later\n" : "";
  ASSERT_TRUE(found.starts_with(before + after)) << found;
  if (fd >= 0) {
    EXPECT_EQ(messageOf(found.substr(before.size() + after.size())), kSent) << found;
  }
  expectCommandFrame(connection(svc));
}

INSTANTIATE_TEST_SUITE_P(Log, StandardError, testing::ValuesIn(kStandardErrors), cases::ByName{});

TEST(Log, ClosedStderrDoesNotKillTheProgram) {
  Service svc;
  const auto r = run::program({.closeStderr = true});
  EXPECT_EQ(run::describe(r), "exit 0");
  EXPECT_EQ(r.out, "");
  expectCommandFrame(connection(svc));
}

// A line longer than the 4,096 bytes it is put together in is cut to fit
// them, between characters, and is still one line, ending with its
// newline. The issuer not found comes before the settings, which a long
// SSL_CERT_DIR makes long: it survives the cut.
struct LongLineCase {
  const char* name;
  const char* directory;  // repeated, each followed by ':', until the list is 5,000 bytes
  // Whether the 4,096th byte of the line falls within a character of two
  // bytes (it is padded to), or between characters.
  bool cutWithinCharacter = false;
};
class LongLine : public testing::TestWithParam<LongLineCase> {};

TEST_P(LongLine, IsCutToOneLineBetweenCharacters) {
  const LongLineCase& c = GetParam();
  // The line's message holds 4,096 bytes less the stamp (20) and the newline.
  constexpr std::size_t kRoom = 4096 - 20 - 1;
  const std::string start = "dial error:tls handshake with " + kEndpoint +
                            ": certificate verify failed: unable to get local issuer certificate" +
                            pki::kCaNotSent + "; SSL_CERT_DIR=\"";
  std::string directories = "/";
  while (directories.size() < 5000) directories += std::string(c.directory) + ":";
  const auto byteAfterRoom = [&] { return (start + directories)[kRoom]; };
  if (((byteAfterRoom() & 0xc0) == 0x80) != c.cutWithinCharacter) directories.insert(0, "/");
  ASSERT_EQ((byteAfterRoom() & 0xc0) == 0x80, c.cutWithinCharacter);

  Service svc;
  const auto r = run::program({.env = {{"SSL_CERT_DIR", directories}}, .unset = {"SSL_CERT_FILE"}});
  EXPECT_EQ(run::describe(r), "exit 1");
  EXPECT_EQ(r.err.size(), c.cutWithinCharacter ? 4095u : 4096u);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(messageOf(r.err),
            (start + directories).substr(0, kRoom - (c.cutWithinCharacter ? 1 : 0)));
  EXPECT_TRUE(connection(svc).frames.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Log, LongLine,
    testing::Values(LongLineCase{.name = "Ascii", .directory = "nonexistent/certificates"},
                    LongLineCase{.name = "CutBetweenCharacters", .directory = "несуществующий"},
                    LongLineCase{.name = "CutWithinCharacter",
                                 .directory = "несуществующий",
                                 .cutWithinCharacter = true}),
    cases::ByName{});

struct ZoneCase {
  const char* name;
  const char* tz;
  long offset;            // seconds east of UTC
  bool fromFile = false;  // a zone of the system's time zone data
};
class LocalTime : public testing::TestWithParam<ZoneCase> {};

TEST_P(LocalTime, TimestampIsTheLocalTimeOfTheRun) {
  if (GetParam().fromFile &&
      !std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / GetParam().tz)) {
    GTEST_SKIP() << "no tzdata";
  }
  Service svc;
  const std::time_t before = std::time(nullptr);
  const auto r = run::program({.env = {{"TZ", GetParam().tz}}});
  const std::time_t after = std::time(nullptr);
  expectSent(r);
  std::vector<std::string> expected;
  for (std::time_t t = before - 1; t <= after + 1; ++t) {
    const std::time_t shifted = t + GetParam().offset;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    char buf[32];
    (void)std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    expected.emplace_back(buf);
  }
  const std::string stamp = timestampOf(r.err);
  EXPECT_NE(std::find(expected.begin(), expected.end(), stamp), expected.end())
      << "logged " << stamp << ", expected " << expected.front() << " .. " << expected.back();
}

INSTANTIATE_TEST_SUITE_P(Zone, LocalTime,
                         testing::Values(ZoneCase{"Utc", "UTC0", 0},
                                         ZoneCase{"EastHalfHour", "XYZ-05:30", 5 * 3600 + 1800},
                                         ZoneCase{"West", "ABC+08", -8L * 3600},
                                         // From a file, which a confined run reads before it
                                         // can no longer: UTC+05:30 all year.
                                         ZoneCase{"ZoneFile", "Asia/Kolkata", 5 * 3600 + 1800,
                                                  true}),
                         cases::ByName{});

}  // namespace
