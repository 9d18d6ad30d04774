// SPDX-License-Identifier: Apache-2.0
// The manual page's DIAGNOSTICS is the contract with users: every line it
// lists is one the real program writes, made to here by a case against
// the test's own service or environment, and every case's line is listed
// there. A line no test can bring about on these machines stands here too,
// with the reason. Placeholders (the manual's italic words) match any text,
// but a case's line must be the one of the manual that spells most of what
// the run wrote out: a placeholder cannot take in what another line spells
// out. The success line is the page's own string.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "allocation_log.h"
#include "cases.h"
#include "pki.h"
#include "run.h"
#include "service.h"
#include "system_trust.h"

#ifndef MANUAL_PAGE_PATH
#error "MANUAL_PAGE_PATH must name the program's manual page"
#endif
#ifndef SHOWSETTINGS_CONFINEMENT
#error "SHOWSETTINGS_CONFINEMENT must say whether the program under test confines itself"
#endif
#ifndef SHOWSETTINGS_PORTABLE
#error "SHOWSETTINGS_PORTABLE must say whether the program under test is the portable build"
#endif

namespace {

// Whether the build has AddressSanitizer, as the program's has.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using cases::PrintTo;
using service::AfterUpgrade;
using service::Behaviour;
using service::Service;

// `text` with each of groff's \[uXXXX] escapes as the character in UTF-8.
std::string decodeCharacters(const std::string& text) {
  static const std::regex kEscape(R"(\\\[u([0-9A-Fa-f]{4,6})\])");
  std::string out;
  auto at = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kEscape), end; it != end; ++it) {
    out.append(at, (*it)[0].first);
    const auto code = std::stoul((*it)[1].str(), nullptr, 16);
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
    at = (*it)[0].second;
  }
  return out.append(at, text.cend());
}

// What DIAGNOSTICS lists: each .TP or .TQ heading's line, as a terminal
// shows it, with each italic placeholder written <word>; the success
// line as the page's string "sent" gives it on a UTF-8 terminal (its
// first definition); and each heading the parser does not know, which
// must not be passed over.
struct Manual {
  std::vector<std::string> lines;
  std::vector<std::string> unknownHeadings;
};

Manual readManual() {
  std::ifstream page(MANUAL_PAGE_PATH);
  Manual manual;
  std::string sent;
  std::string line;
  bool inDiagnostics = false;
  bool heading = false;
  while (std::getline(page, line)) {
    if (const auto ds = line.find(".ds sent "); sent.empty() && ds != std::string::npos) {
      sent = decodeCharacters(line.substr(ds + 9));
    }
    if (line.starts_with(".SH ")) inDiagnostics = line == ".SH DIAGNOSTICS";
    if (!inDiagnostics) continue;
    if (heading && !line.starts_with(".B ")) manual.unknownHeadings.push_back(line);
    if (heading && line.starts_with(".B ")) {
      std::string text = line.substr(3);
      const std::pair<const char*, const char*> escapes[] = {{"\\*[sent]", sent.c_str()},
                                                             {"\\-", "-"},
                                                             {"\\(dq", "\""},
                                                             {"\\(aq", "'"},
                                                             {"\\(rs", "\\"},
                                                             {"\\fI", "<"},
                                                             {"\\fP", ">"},
                                                             {"\\fB", ">"}};
      for (const auto& [escape, shown] : escapes) {
        for (auto at = text.find(escape); at != std::string::npos; at = text.find(escape, at)) {
          text.replace(at, std::strlen(escape), shown);
        }
      }
      manual.lines.push_back(text);
    }
    heading = line == ".TP" || line == ".TQ";
  }
  return manual;
}

// How much of a manual line is spelled out: its length without its
// placeholders.
std::size_t literalLength(const std::string& line) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '<') {
      i = line.find('>', i);
    } else {
      ++length;
    }
  }
  return length;
}

// Whether a message is the manual's line: the same text, each <word>
// standing for any text. OpenSSL's reasons in the TLS handshake, other
// than a failed verification, may be followed by "(SSL routines)", as
// the manual says.
bool matches(const std::string& message, const std::string& line) {
  std::string pattern;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '<') {
      const auto close = line.find('>', i);
      pattern += ".+";
      i = close;
    } else {
      if (std::strchr("\\^$.|?*+()[]{}", line[i]) != nullptr) pattern += '\\';
      pattern += line[i];
    }
  }
  if (line.starts_with("dial error:tls handshake with") &&
      line.find("certificate verify failed") == std::string::npos) {
    pattern += "( \\(SSL routines\\))?";
  }
  return std::regex_match(message, std::regex(pattern));
}

// Whether `line` is the manual's line that spells most of `message` out:
// it matches, and no other line of the manual matches as literally.
// Otherwise a placeholder of `line` takes in what another line spells out.
// "" when it is, else the other line.
std::string otherLineAsLiteral(const std::string& message, const std::string& line) {
  static const std::vector<std::string> listed = readManual().lines;
  for (const auto& other : listed) {
    if (other != line && matches(message, other) && literalLength(other) >= literalLength(line)) {
      return other;
    }
  }
  return "";
}

bool mostLiterally(const std::string& message, const std::string& line) {
  return matches(message, line) && otherLineAsLiteral(message, line).empty();
}

// A run of the program that ends with a case's line, and why it cannot be
// had ("" when it can).
struct Outcome {
  std::optional<run::Result> result;
  std::string cannot;
};

struct DiagnosticCase {
  const char* name;
  const char* line;  // as the manual lists it
  Outcome (*produce)();
};

Outcome ran(const run::Result& r) { return {r, ""}; }
Outcome cannot(std::string why) { return {std::nullopt, std::move(why)}; }

Outcome against(const Behaviour& behaviour, const run::Options& options = {}) {
  Service svc(behaviour);
  return ran(run::program(options));
}

Outcome presenting(const pki::Credential& (pki::TestPki::*credential)() const,
                   const run::Options& options = {}) {
  return against({.credential = &(pki::TestPki::instance().*credential)()}, options);
}

// A file or directory for a trust setting, holding `cert` in PEM, made in
// a scratch directory that is removed when the tests end.
std::string placed(const char* name, X509* cert) {
  static const struct Scratch {
    std::filesystem::path dir = pki::makeTempDirectory("showSettings-diagnostics");
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } scratch;
  const auto path = scratch.dir / name;
  if (!std::filesystem::exists(path)) pki::appendPem(path, cert);
  return path.string();
}

// Sets the address of the loopback interface of the test's own network
// namespace: 0.0.0.0 removes 127.0.0.1, and with it the only route there.
bool setLoopbackAddress(const char* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  auto* const in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, address, &in->sin_addr);
  const bool ok = ioctl(fd, SIOCSIFADDR, &ifr) == 0;
  close(fd);
  return ok;
}

// The first run whose line `line` matches, failing one allocation after
// another: the first, second and so on of a run, or the last, the one
// before and so on; at most 200 runs.
Outcome outOfMemory(const char* line, bool fromTheEnd) {
  if (const auto why = allocation_log::whyNoShim(); !why.empty()) return cannot(why);
  Service svc;
  allocation_log::Shim shim;
  shim.run(0);
  const auto count = shim.read().allocations;
  std::optional<run::Result> last;
  for (std::uint64_t i = 0; i < 200 && i < count; ++i) {
    last = shim.run(fromTheEnd ? count - i : i + 1);
    if (mostLiterally(run::messageOf(last->err), line)) break;
  }
  return {last, last ? "" : "the shim counted no allocation"};
}

const char* const kStepOutOfMemory = "dial error:<step>: out of memory";
const char* const kSendOutOfMemory = "write error:send to 127.0.0.1:13579: out of memory";
const char* const kOutOfMemory = "dial error:out of memory";

const DiagnosticCase kCases[] = {
    {"Sent", "Команда отправлена", [] { return against({}); }},
    // Connecting.
    {"ConnectRefused", "dial error:connect to 127.0.0.1:13579: Connection refused",
     [] { return ran(run::program()); }},
    {"ConnectTimedOut", "dial error:connect to 127.0.0.1:13579: timed out after 10s",
     [] { return against({.accept = service::Accept::Never}); }},
    {"ConnectOther", "dial error:connect to 127.0.0.1:13579: <reason>",
     [] {
       // Without 127.0.0.1 on the loopback interface, no route leads there.
       if (!service::privateNetwork) {
         return cannot("the host's loopback interface is not the test's to change");
       }
       if (!setLoopbackAddress("0.0.0.0")) return cannot("cannot remove 127.0.0.1 from lo");
       const auto r = run::program();
       EXPECT_TRUE(setLoopbackAddress("127.0.0.1"));
       return ran(r);
     }},
    // Setting TLS up.
    {"NoTrustStore",
     "dial error:tls setup: no trust store found (install the CA certificates, or set "
     "SSL_CERT_FILE or SSL_CERT_DIR)",
     [] {
       Service svc;
       std::optional<run::Result> r;
       const auto setUp = pki::withSystemTrust({}, [&] {
         r = run::program({.unset = {"SSL_CERT_FILE", "SSL_CERT_DIR"}});
       });
       return setUp.empty() ? Outcome{r, ""} : cannot("no trust store to hide: " + setUp);
     }},
    {"TlsSetUpFails", "dial error:tls setup: <reason>",
     [] {
       if (SHOWSETTINGS_PORTABLE) {
         return cannot(
             "the portable executable reads no OpenSSL configuration and takes no preload: "
             "nothing here can break its OpenSSL");
       }
       // A configuration whose only provider is missing leaves no ciphers.
       const std::string file = pki::TestPki::instance().caFile() + ".broken.cnf";
       std::ofstream(file) << "openssl_conf = init\n[init]\nproviders = providers\n"
                              "[providers]\nextra = extra\n[extra]\n"
                              "module = /nonexistent/extra.so\nactivate = 1\n";
       auto outcome = against({}, {.env = {{"OPENSSL_CONF", file}}});
       std::filesystem::remove(file);
       return outcome;
     }},
    // The TLS handshake.
    // The system's trust store (the test's SSL_CERT_DIR, an empty
    // directory, holds nothing to name).
    {"UnknownIssuer",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: unable to get "
     "local issuer certificate; issuer \"<name>\" is not in the trust store; the service did not "
     "send it, as it should if it is an intermediate CA",
     [] { return presenting(&pki::TestPki::untrustedIssuer, {.unset = {"SSL_CERT_FILE"}}); }},
    {"IssuerOfTrustedMissing",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: unable to get "
     "issuer certificate; issuer \"<name>\" is not in the trust store; the service did not send "
     "it, as it should if it is an intermediate CA",
     [] {
       std::optional<run::Result> r;
       const auto setUp = pki::withSystemTrust(
           {{.path = "ssl/certs/ca-certificates.crt", .ca = pki::Ca::Intermediate}}, [&] {
             Service svc({.credential = &pki::TestPki::instance().viaIntermediate()});
             r = run::program({.unset = {"SSL_CERT_FILE", "SSL_CERT_DIR"}});
           });
       return setUp.empty() ? Outcome{r, ""} : cannot("no system trust store to lay out: " + setUp);
     }},
    {"UntrustedRootSent",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: self-signed "
     "certificate in certificate chain; issuer \"<name>\" is not in the trust store",
     [] { return presenting(&pki::TestPki::withRoot, {.unset = {"SSL_CERT_FILE"}}); }},
    {"FileOfOtherCas",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: <reason>; issuer "
     "\"<name>\" <finding>; SSL_CERT_FILE=\"<value>\" holds <names>, not this issuer",
     [] { return presenting(&pki::TestPki::untrustedIssuer); }},
    {"DirectoryOfOtherCas",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: <reason>; issuer "
     "\"<name>\" <finding>; SSL_CERT_DIR=\"<value>\" holds <names>, not this issuer",
     [] {
       const auto other =
           std::filesystem::path(placed("others/other.pem", pki::TestPki::instance().otherCa()));
       pki::addHashed(other.parent_path(), pki::TestPki::instance().otherCa());
       return against({}, {.env = {{"SSL_CERT_DIR", other.parent_path().string()}},
                           .unset = {"SSL_CERT_FILE"}});
     }},
    {"FileOfPreviousCa",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: <reason>; issuer "
     "\"<name>\" <finding>; SSL_CERT_FILE=\"<value>\" holds a CA of this name, but not the one "
     "that issued it",
     [] {
       return against(
           {}, {.env = {{"SSL_CERT_FILE", placed("old.pem", pki::TestPki::instance().oldCa())}}});
     }},
    {"DirectoryOfPreviousCa",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: <reason>; issuer "
     "\"<name>\" <finding>; SSL_CERT_DIR=\"<value>\" holds a CA of this name, but not the one "
     "that issued it",
     [] {
       const auto old =
           std::filesystem::path(placed("previous/old.pem", pki::TestPki::instance().oldCa()));
       pki::addHashed(old.parent_path(), pki::TestPki::instance().oldCa());
       return against(
           {}, {.env = {{"SSL_CERT_DIR", old.parent_path().string()}}, .unset = {"SSL_CERT_FILE"}});
     }},
    {"ServerCertificateAsFile",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: unable to get "
     "local issuer certificate; issuer \"<name>\" is not in the trust store; the service did not "
     "send it, as it should if it is an intermediate CA; SSL_CERT_FILE=\"<value>\": holds a "
     "server's certificate, not a CA's",
     [] {
       const auto& server = pki::TestPki::instance().good();
       return against({}, {.env = {{"SSL_CERT_FILE", placed("server.pem", server.cert.get())}}});
     }},
    {"DirectoryNotRehashed",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: unable to get "
     "local issuer certificate; issuer \"<name>\" is not in the trust store; the service did not "
     "send it, as it should if it is an intermediate CA; SSL_CERT_DIR=\"<value>\": not rehashed: "
     "run openssl rehash \"<directory>\"",
     [] {
       const auto ca = std::filesystem::path(placed("plain/ca.crt", pki::TestPki::instance().ca()));
       return against(
           {}, {.env = {{"SSL_CERT_DIR", ca.parent_path().string()}}, .unset = {"SSL_CERT_FILE"}});
     }},
    {"EmptyFile",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: unable to get "
     "local issuer certificate; issuer \"<name>\" is not in the trust store; the service did not "
     "send it, as it should if it is an intermediate CA; SSL_CERT_FILE=\"\": names nothing, so "
     "no bundle is read",
     [] {
       return against({}, {.env = {{"SSL_CERT_FILE", ""}}});
     }},
    {"EmptyDirectory",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: unable to get "
     "local issuer certificate; issuer \"<name>\" is not in the trust store; the service did not "
     "send it, as it should if it is an intermediate CA; SSL_CERT_DIR=\"\": names nothing, so no "
     "directory is read",
     [] {
       return against({}, {.env = {{"SSL_CERT_DIR", ""}}, .unset = {"SSL_CERT_FILE"}});
     }},
    {"DirectoryOfSeparatorsOnly",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: unable to get "
     "local issuer certificate; issuer \"<name>\" is not in the trust store; the service did not "
     "send it, as it should if it is an intermediate CA; SSL_CERT_DIR=\"<colons>\": names "
     "nothing, so no directory is read",
     [] {
       return against({}, {.env = {{"SSL_CERT_DIR", ":"}}, .unset = {"SSL_CERT_FILE"}});
     }},
    {"FileUnderUnexpandedHome",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: unable to get "
     "local issuer certificate; issuer \"<name>\" is not in the trust store; the service did not "
     "send it, as it should if it is an intermediate CA; SSL_CERT_FILE=\"~<path>\": no such "
     "file (the shell did not expand \"~\": leave it unquoted, or write $HOME)",
     [] {
       return against({}, {.env = {{"SSL_CERT_FILE", "~/ca.pem"}}});
     }},
    {"DirectoryUnderUnexpandedHome",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: unable to get "
     "local issuer certificate; issuer \"<name>\" is not in the trust store; the service did not "
     "send it, as it should if it is an intermediate CA; SSL_CERT_DIR=\"~<path>\": no such "
     "directory (the shell did not expand \"~\": leave it unquoted, or write $HOME)",
     [] {
       return against({}, {.env = {{"SSL_CERT_DIR", "~/certs"}}, .unset = {"SSL_CERT_FILE"}});
     }},
    {"UnusableCertFile",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: <reason>; issuer "
     "\"<name>\" <finding>; SSL_CERT_FILE=\"<value>\": <problem>",
     [] {
       return against({}, {.env = {{"SSL_CERT_FILE", "/nonexistent/ca.pem"}}});
     }},
    {"UnusableCertDir",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: <reason>; issuer "
     "\"<name>\" <finding>; SSL_CERT_DIR=\"<value>\": <problem>",
     [] {
       return against({}, {.env = {{"SSL_CERT_DIR", "/nonexistent"}}, .unset = {"SSL_CERT_FILE"}});
     }},
    {"SelfSigned",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: self-signed "
     "certificate; certificate \"<name>\" is not in the trust store",
     [] { return presenting(&pki::TestPki::selfSigned); }},
    {"Expired",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: certificate has "
     "expired",
     [] { return presenting(&pki::TestPki::expired); }},
    {"NotYetValid",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: certificate is "
     "not yet valid",
     [] { return presenting(&pki::TestPki::notYetValid); }},
    {"WrongAddress",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: IP address "
     "mismatch",
     [] { return presenting(&pki::TestPki::wrongIp); }},
    {"OtherVerifyReason",
     "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: <reason>",
     [] { return presenting(&pki::TestPki::clientOnly); }},
    {"PlainHttp", "dial error:tls handshake with 127.0.0.1:13579: wrong version number",
     [] { return against({.accept = service::Accept::AnswerInPlainHttp}); }},
    {"OldTls", "dial error:tls handshake with 127.0.0.1:13579: tlsv1 alert protocol version",
     [] { return against({.onlyTls11 = true}); }},
    {"HandshakeTruncated", "dial error:tls handshake with 127.0.0.1:13579: stream truncated",
     [] { return against({.accept = service::Accept::CloseAfterHello}); }},
    {"HandshakeReset", "dial error:tls handshake with 127.0.0.1:13579: Connection reset by peer",
     [] { return against({.accept = service::Accept::ResetAfterHello}); }},
    {"HandshakeTimedOut", "dial error:tls handshake with 127.0.0.1:13579: timed out after 10s",
     [] { return against({.accept = service::Accept::HoldSilently}); }},
    // The WebSocket upgrade.
    {"BadHandshake", "dial error:websocket: bad handshake",
     [] { return against({.response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}); }},
    {"UpgradeReset", "dial error:websocket upgrade with 127.0.0.1:13579: Connection reset by peer",
     [] { return against({.onRequest = service::OnRequest::Reset}); }},
    {"UpgradeClosed", "dial error:websocket upgrade with 127.0.0.1:13579: end of stream",
     [] { return against({.onRequest = service::OnRequest::Close}); }},
    {"UpgradeTruncated", "dial error:websocket upgrade with 127.0.0.1:13579: stream truncated",
     [] { return against({.onRequest = service::OnRequest::CloseWithoutNotify}); }},
    {"UpgradeTimedOut", "dial error:websocket upgrade with 127.0.0.1:13579: timed out after 10s",
     [] { return against({.onRequest = service::OnRequest::Ignore}); }},
    // Sending.
    {"SendReset", "write error:send to 127.0.0.1:13579: Connection reset by peer",
     [] { return against({.after = AfterUpgrade::ResetBeforeClientGoesOn}); }},
    {"SendBrokenPipe", "write error:send to 127.0.0.1:13579: Broken pipe",
     [] { return against({.after = AfterUpgrade::HalfCloseAndResetBeforeClientGoesOn}); }},
    {"SendTimedOut", "write error:send to 127.0.0.1:13579: timed out after 10s",
     [] {
       return cannot(
           "the frame, under 100 bytes, goes into the kernel's send buffer at once: a send can "
           "wait only when that buffer is full, and no service can fill it from its end");
     }},
    // Anything else.
    {"StepOutOfMemory", kStepOutOfMemory, [] { return outOfMemory(kStepOutOfMemory, false); }},
    {"SendOutOfMemory", kSendOutOfMemory, [] { return outOfMemory(kSendOutOfMemory, true); }},
    {"OutOfMemoryBeforeTheRun", kOutOfMemory, [] { return outOfMemory(kOutOfMemory, false); }},
    {"CannotCloseInherited",
     "dial error:cannot close the descriptors it inherited: no close_range (Linux 5.9) and no "
     "/proc",
     [] {
       // As on a kernel before Linux 5.9 (old_kernel), /proc hidden in a
       // mount namespace of the run's own (root in a user namespace).
       const std::string unshare = "/usr/bin/unshare";  // util-linux, essential in Debian
       if (!run::kEmulator.empty()) return cannot(run::kNoConfinementUnderEmulation);
       if (kAddressSanitizer) return cannot("AddressSanitizer's runtime reads /proc, hidden here");
       if (!std::filesystem::exists(unshare)) return cannot("no " + unshare);
       const std::vector<std::string> own = {unshare, "--mount", "--map-root-user", "--propagation",
                                             "private"};
       if (run::program({.executable = "/bin/true", .launcher = own}).exitCode != 0) {
         return cannot("no user namespace can be made here");
       }
       auto launcher = own;
       launcher.insert(launcher.end(),
                       {"/bin/sh", "-c", "mount -t tmpfs hidden /proc && exec \"$@\"", "sh",
                        OLD_KERNEL_PATH, "close_range"});
       return ran(run::program({.launcher = launcher}));
     }},
    {"Unforeseen", "dial error:<reason>",
     [] {
       return cannot(
           "every failure the program foresees has a line of its own above; this one is for "
           "those it does not");
     }},
};

TEST(Diagnostics, ManualListsEveryCaseAndNothingElse) {
  const Manual manual = readManual();
  const auto& listed = manual.lines;
  EXPECT_EQ(manual.unknownHeadings, std::vector<std::string>{})
      << "DIAGNOSTICS has headings that are not a .B line, which this test cannot read";
  ASSERT_FALSE(listed.empty()) << "no DIAGNOSTICS in " << MANUAL_PAGE_PATH;
  std::set<std::string> cased;
  for (const auto& c : kCases) cased.insert(c.line);
  for (const auto& line : listed) {
    EXPECT_EQ(cased.count(line), 1u) << "the manual lists a line no case makes: " << line;
  }
  for (const auto& line : cased) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), line), listed.end())
        << "a case makes a line the manual does not list: " << line;
  }
}

class Diagnostic : public testing::TestWithParam<DiagnosticCase> {};

TEST_P(Diagnostic, ProgramWritesIt) {
  const auto& c = GetParam();
  const Outcome outcome = c.produce();
  if (!outcome.cannot.empty()) GTEST_SKIP() << outcome.cannot;
  ASSERT_TRUE(outcome.result);
  const auto& r = *outcome.result;
  const std::string message = run::messageOf(r.err);
  EXPECT_TRUE(matches(message, c.line)) << "wrote: " << message << "\nlisted: " << c.line;
  // And no other line matches it as literally, or more: its own line is
  // the one that spells most of it out, and no placeholder of its own line
  // takes in what another line spells out.
  EXPECT_EQ(otherLineAsLiteral(message, c.line), "")
      << "wrote: " << message << "\nwhich this line of the manual matches as literally";
  EXPECT_EQ(run::describe(r), message == run::kSent ? "exit 0" : "exit 1");
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Manual, Diagnostic, testing::ValuesIn(kCases), cases::ByName{});

}  // namespace
