// SPDX-License-Identifier: Apache-2.0
// A trust setting that names nothing usable is said so: when the service's
// certificate does not verify and SSL_CERT_FILE or SSL_CERT_DIR names
// something missing, unreadable, holding no certificate or no CA's (the
// file), not rehashed (a directory), or is set but empty, the line says so
// after OpenSSL's reason and the issuer that was not found, named as the
// service's certificates give it, escaped and cut short, naming the
// variable and its value. Where the trust store did not decide, nothing
// is said of it. Where the certificate
// verifies, the line is as it always was. No command reaches the service
// unless the certificate verifies.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cases.h"
#include "pki.h"
#include "run.h"
#include "service.h"

namespace {

namespace fs = std::filesystem;

using cases::PrintTo;
using pki::kCaNotSent;
using pki::kNoIssuer;
using pki::kVerifyFailed;
using run::kSent;
using run::messageOf;

// pki::kStrangeName, a TeletexString, whose bytes OpenSSL reads as
// Latin-1: escaped and cut at 256 bytes.
const std::string kStrangeNameShown =
    pki::issuerNotSent(R"(CN=\x1b[1A\x0d\x0a2026/01/01 00:00:00 Ð\xc2\x9a\x09\"\\ÿ\x7f)" +
                       std::string(194, 'x') + "...");

// `text`, `times` times over.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// What the line says of SSL_CERT_FILE naming {dir}/ca.pem or {dir}/other.pem,
// usable files that lack the issuer.
const std::string kHoldsCa =
    "; SSL_CERT_FILE=\"{dir}/ca.pem\" holds \"CN=showSettings test CA,O=showSettings tests\", not "
    "this issuer";
const std::string kHoldsOther =
    "; SSL_CERT_FILE=\"{dir}/other.pem\" holds \"CN=Unknown test CA,O=showSettings tests\", not "
    "this issuer";

struct SettingCase {
  const char* name;
  // SSL_CERT_FILE and SSL_CERT_DIR; "{dir}" stands for the scratch
  // directory, which holds ca.pem (the service's CA), other.pem (another
  // CA), intermediate.pem (the intermediate CA), several.pem (five CAs,
  // none the service's), old.pem (a CA of the service's CA's name with
  // another key), server.pem (the service's own certificate), notes.txt
  // (text, no certificate), certs/ (an empty directory), texts/
  // (notes.txt), plain/ (the service's CA as ca.crt, not rehashed),
  // hashed/ (the same, rehashed), others/ (another CA as other.pem, and
  // rehashed, as /etc/ssl/certs holds both), previous/ (old.pem's CA,
  // rehashed), unreadable.pem (the service's CA, mode 000) and locked/
  // (mode 000).
  std::map<std::string, std::string> env;
  // What follows OpenSSL's reason; nullptr when the command is sent.
  std::optional<std::string> note;
  // The run must not read what the modes forbid: as root, it runs without
  // the capabilities that override them.
  bool unreadable = false;
  // Where set, the run is as on a kernel without these (old_kernel's
  // features).
  const char* kernel = nullptr;
  // What the service presents, OpenSSL's reason, and what names the
  // issuer after the note.
  const pki::Credential& (pki::TestPki::*credential)() const = &pki::TestPki::good;
  const char* reason = kNoIssuer;
  std::string issuer = kCaNotSent;
  // Where set, the service's certificate is issued instead by a CA whose
  // name is one common name of these bytes as an ASN.1 string of this type,
  // or, with selfSigned, is that CA's own.
  int issuerType = 0;
  std::string issuerBytes{};
  bool selfSigned = false;
};

// `text` with each "{dir}" replaced by `dir`.
std::string expand(std::string text, const std::string& dir) {
  const std::string placeholder = "{dir}";
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + dir.size())) {
    text.replace(at, placeholder.size(), dir);
  }
  return text;
}

struct Scratch {
  fs::path dir = pki::makeTempDirectory("showSettings-settings");
  Scratch() {
    const auto& pki = pki::TestPki::instance();
    pki::appendPem(dir / "ca.pem", pki.ca());
    pki::appendPem(dir / "other.pem", pki.otherCa());
    pki::appendPem(dir / "unreadable.pem", pki.ca());
    pki::appendPem(dir / "server.pem", pki.good().cert.get());
    pki::appendPem(dir / "intermediate.pem", pki.intermediate());
    for (X509* const ca : {pki.otherCa(), pki.intermediate(), pki.oldIntermediate(), pki.otherCa(),
                           pki.intermediate()}) {
      pki::appendPem(dir / "several.pem", ca);
    }
    pki::appendPem(dir / "old.pem", pki.oldCa());
    pki::appendPem(dir / "others" / "other.pem", pki.otherCa());
    pki::addHashed(dir / "others", pki.otherCa());
    pki::addHashed(dir / "previous", pki.oldCa());
    pki::appendPem(dir / "plain" / "ca.crt", pki.ca());
    pki::appendPem(dir / "hashed" / "ca.crt", pki.ca());
    pki::addHashed(dir / "hashed", pki.ca());
    std::ofstream(dir / "notes.txt") << "the service's CA goes here\n";
    fs::create_directory(dir / "texts");
    std::ofstream(dir / "texts" / "notes.txt") << "the service's CA goes here\n";
    fs::create_directory(dir / "certs");
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "unreadable.pem", fs::perms::none);
    fs::permissions(dir / "locked", fs::perms::none);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::permissions(dir / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(dir, ignored);
  }
};

// Makes this thread, and what it starts, bound by the files' modes even as
// root: drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the thread's
// capability sets and from its bounding set, from which a program started
// as root takes its capabilities. Capabilities are per thread on Linux.
// "" when `probe` can no longer be opened, else why the case cannot be run.
std::string dropFileCapabilities(const fs::path& probe) {
  for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && geteuid() == 0) {
      return std::string("PR_CAPBSET_DROP: ") + std::generic_category().message(errno);
    }
  }
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, sets) != 0) {
    return std::string("capget: ") + std::generic_category().message(errno);
  }
  const auto kept = ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  sets[0].effective &= kept;
  sets[0].permitted &= kept;
  sets[0].inheritable &= kept;
  if (syscall(SYS_capset, &header, sets) != 0) {
    return std::string("capset: ") + std::generic_category().message(errno);
  }
  if (std::ifstream(probe)) return probe.string() + " is still readable";
  return "";
}

class TrustSettings : public testing::TestWithParam<SettingCase> {};

TEST_P(TrustSettings, NamesWhatIsWrong) {
  const SettingCase& c = GetParam();
  if (c.kernel != nullptr && !run::kEmulator.empty())
    GTEST_SKIP() << run::kNoConfinementUnderEmulation;
  const Scratch scratch;
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : c.env) env[name] = expand(value, scratch.dir.string());

  const auto& credential = c.issuerType == 0 ? (pki::TestPki::instance().*c.credential)()
                           : c.selfSigned    ? pki::caNamedAs(c.issuerType, c.issuerBytes)
                                             : pki::issuedByCaNamed(c.issuerType, c.issuerBytes);
  service::Service svc({.credential = &credential});
  std::string cannot;
  std::optional<run::Result> r;
  std::thread([&] {
    if (c.unreadable) cannot = dropFileCapabilities(scratch.dir / "unreadable.pem");
    std::vector<std::string> launcher;
    if (c.kernel != nullptr) launcher = {OLD_KERNEL_PATH, c.kernel};
    if (cannot.empty()) r = run::program({.launcher = launcher, .env = env});
  }).join();
  if (!cannot.empty()) GTEST_SKIP() << "no unreadable file here: " << cannot;

  ASSERT_TRUE(r);
  EXPECT_EQ(run::describe(*r), !c.note ? "exit 0" : "exit 1");
  EXPECT_EQ(messageOf(r->err),
            !c.note ? kSent
                    : kVerifyFailed + c.reason + c.issuer + expand(*c.note, scratch.dir.string()));
  const auto seen = svc.waitForConnection(0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->frames.size(), !c.note ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, TrustSettings,
    testing::Values(
        // Usable: the line is as it always was.
        SettingCase{.name = "RightFile",
                    .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = std::nullopt},
        SettingCase{.name = "RightFileMissingDirectory",
                    .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"}, {"SSL_CERT_DIR", "{dir}/missing"}},
                    .note = std::nullopt},
        // A directory named longer than any path is passed over.
        SettingCase{.name = "RightFileDirectoryNameTooLong",
                    .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"},
                            {"SSL_CERT_DIR", "{dir}/certs:{dir}/" + std::string(5000, 'd')}},
                    .note = std::nullopt},
        SettingCase{.name = "FileOfAnotherCa",
                    .env = {{"SSL_CERT_FILE", "{dir}/other.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = kHoldsOther},
        // A usable file that lacks the issuer: what it holds, the first
        // few CAs by name; or that it holds a CA of the issuer's name, but
        // not the one.
        SettingCase{
            .name = "FileOfSeveralOtherCas",
            .env = {{"SSL_CERT_FILE", "{dir}/several.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
            .note = "; SSL_CERT_FILE=\"{dir}/several.pem\" holds \"CN=Unknown test "
                    "CA,O=showSettings tests\", \"CN=showSettings test intermediate "
                    "CA,O=showSettings tests\", \"CN=showSettings test intermediate "
                    "CA,O=showSettings tests\" and 2 more, not this issuer"},
        SettingCase{
            .name = "FileOfPreviousCa",
            .env = {{"SSL_CERT_FILE", "{dir}/old.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
            .note = "; SSL_CERT_FILE=\"{dir}/old.pem\" holds a CA of this name, but not the "
                    "one that issued it"},
        // Set but empty, a variable names nothing: said so.
        SettingCase{.name = "EmptyVariables",
                    .env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
                    .note = "; SSL_CERT_FILE=\"\": names nothing, so no bundle is read; "
                            "SSL_CERT_DIR=\"\": names nothing, so no directory is read"},
        SettingCase{.name = "EmptyFile",
                    .env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = "; SSL_CERT_FILE=\"\": names nothing, so no bundle is read"},
        SettingCase{
            .name = "EmptyDirectory",
            .env = {{"SSL_CERT_FILE", "{dir}/other.pem"}, {"SSL_CERT_DIR", ""}},
            .note = kHoldsOther + "; SSL_CERT_DIR=\"\": names nothing, so no directory is read"},
        // Where the trust store did not decide, its settings are not
        // named, however odd: the certificate is refused all the same.
        SettingCase{.name = "ExpiredWithEmptyFile",
                    .env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "{dir}/hashed"}},
                    .note = "",
                    .credential = &pki::TestPki::expired,
                    .reason = "certificate has expired",
                    .issuer = ""},
        SettingCase{
            .name = "WrongAddressWithMissingFile",
            .env = {{"SSL_CERT_FILE", "{dir}/missing.pem"}, {"SSL_CERT_DIR", "{dir}/hashed"}},
            .note = "",
            .credential = &pki::TestPki::wrongIp,
            .reason = "IP address mismatch",
            .issuer = ""},
        SettingCase{.name = "ClientOnlyWithEmptyDirectory",
                    .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"}, {"SSL_CERT_DIR", ""}},
                    .note = "",
                    .credential = &pki::TestPki::clientOnly,
                    .reason = "unsuitable certificate purpose",
                    .issuer = ""},
        // A certificate that signed itself is named by its subject, escaped
        // as an issuer is; the trust settings are not named, as for any
        // certificate not refused for want of an issuer.
        SettingCase{.name = "SelfSigned",
                    .env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "{dir}/hashed"}},
                    .note = "",
                    .credential = &pki::TestPki::selfSigned,
                    .reason = "self-signed certificate",
                    .issuer = "; certificate \"CN=127.0.0.1,O=showSettings tests\" is not in the "
                              "trust store"},
        SettingCase{.name = "SelfSignedStrangeSubject",
                    .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = "",
                    .reason = "self-signed certificate",
                    .issuer = R"(; certificate "CN=Служба\xe2\x80\xaegnp.exe\,O=x\x0a" is not in )"
                              "the trust store",
                    .issuerType = V_ASN1_UTF8STRING,
                    .issuerBytes = "Служба\u202Egnp.exe,O=x\n",
                    .selfSigned = true},
        // SSL_CERT_FILE.
        SettingCase{
            .name = "MissingFile",
            .env = {{"SSL_CERT_FILE", "{dir}/missing.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
            .note = "; SSL_CERT_FILE=\"{dir}/missing.pem\": no such file"},
        SettingCase{.name = "FileWithoutCertificate",
                    .env = {{"SSL_CERT_FILE", "{dir}/notes.txt"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = "; SSL_CERT_FILE=\"{dir}/notes.txt\": holds no PEM certificate"},
        SettingCase{.name = "ServerCertificateAsFile",
                    .env = {{"SSL_CERT_FILE", "{dir}/server.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = "; SSL_CERT_FILE=\"{dir}/server.pem\": holds a server's certificate, "
                            "not a CA's"},
        SettingCase{.name = "FileIsADirectory",
                    .env = {{"SSL_CERT_FILE", "{dir}/certs"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = "; SSL_CERT_FILE=\"{dir}/certs\": is a directory, not a file"},
        SettingCase{
            .name = "UnreadableFile",
            .env = {{"SSL_CERT_FILE", "{dir}/unreadable.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
            .note = "; SSL_CERT_FILE=\"{dir}/unreadable.pem\": cannot be read: Permission denied",
            .unreadable = true},
        SettingCase{
            .name = "FileInUnsearchableDirectory",
            .env = {{"SSL_CERT_FILE", "{dir}/locked/ca.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
            .note = "; SSL_CERT_FILE=\"{dir}/locked/ca.pem\": cannot be read: Permission denied",
            .unreadable = true},
        // A value is quoted and kept on one line.
        SettingCase{
            .name = "FileNameWithNewline",
            .env = {{"SSL_CERT_FILE", "{dir}/a \"b\"\nc.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
            .note = "; SSL_CERT_FILE=\"{dir}/a \\\"b\\\"\\x0ac.pem\": no such file"},
        // Bytes that are not UTF-8 (one no character starts with, a
        // surrogate, an overlong form, a character cut short, one beyond
        // Unicode) and a bidirectional control are escaped; UTF-8 is not.
        // OpenSSL's printing of names converts every string to UTF-8, so
        // only a value can hold such bytes.
        SettingCase{
            .name = "FileNameNotUtf8",
            .env = {{"SSL_CERT_FILE",
                     "{dir}/Ж\xffk\xed\xa0\x80l\xc0\xafm\xe2\x80 n\xf4\x90\x80\x80\u202e.pem"},
                    {"SSL_CERT_DIR", "{dir}/certs"}},
            .note =
                R"(; SSL_CERT_FILE="{dir}/Ж\xffk\xed\xa0\x80l\xc0\xafm\xe2\x80 n\xf4\x90\x80\x80\xe2\x80\xae.pem": )"
                "no such file"},
        // SSL_CERT_DIR.
        SettingCase{.name = "MissingDirectory",
                    .env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "{dir}/missing"}},
                    .note = "; SSL_CERT_FILE=\"\": names nothing, so no bundle is read; "
                            "SSL_CERT_DIR=\"{dir}/missing\": no such directory"},
        SettingCase{.name = "DirectoryIsAFile",
                    .env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "{dir}/ca.pem"}},
                    .note = "; SSL_CERT_FILE=\"\": names nothing, so no bundle is read; "
                            "SSL_CERT_DIR=\"{dir}/ca.pem\": is not a directory"},
        SettingCase{.name = "UnsearchableDirectory",
                    .env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "{dir}/locked"}},
                    .note = "; SSL_CERT_FILE=\"\": names nothing, so no bundle is read; "
                            "SSL_CERT_DIR=\"{dir}/locked\": cannot be searched: Permission denied",
                    .unreadable = true},
        SettingCase{
            .name = "MissingDirectoryInList",
            .env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "{dir}/certs::{dir}/missing"}},
            .note = "; SSL_CERT_FILE=\"\": names nothing, so no bundle is read; "
                    "SSL_CERT_DIR=\"{dir}/certs::{dir}/missing\": \"{dir}/missing\": no such "
                    "directory"},
        // The list is quoted once, each directory at fault after it.
        SettingCase{
            .name = "TwoBadDirectoriesInList",
            .env = {{"SSL_CERT_FILE", "{dir}/other.pem"},
                    {"SSL_CERT_DIR", "{dir}/missing:{dir}/certs:{dir}/ca.pem"}},
            .note =
                kHoldsOther +
                "; SSL_CERT_DIR=\"{dir}/missing:{dir}/certs:{dir}/ca.pem\": \"{dir}/missing\": no "
                "such directory, \"{dir}/ca.pem\": is not a directory"},
        // A directory of certificate files that was never rehashed: OpenSSL
        // looks its issuers up by HASH.N names only.
        SettingCase{.name = "DirectoryNotRehashed",
                    .env = {{"SSL_CERT_FILE", "{dir}/other.pem"}, {"SSL_CERT_DIR", "{dir}/plain"}},
                    .note = kHoldsOther +
                            "; SSL_CERT_DIR=\"{dir}/plain\": not rehashed: run openssl rehash "
                            "\"{dir}/plain\""},
        SettingCase{
            .name = "DirectoryNotRehashedInList",
            .env = {{"SSL_CERT_FILE", "{dir}/other.pem"},
                    {"SSL_CERT_DIR", "{dir}/certs:{dir}/plain"}},
            .note =
                kHoldsOther +
                "; SSL_CERT_DIR=\"{dir}/certs:{dir}/plain\": \"{dir}/plain\": not rehashed: run "
                "openssl rehash \"{dir}/plain\""},
        SettingCase{.name = "DirectoryRehashed",
                    .env = {{"SSL_CERT_FILE", "{dir}/other.pem"}, {"SSL_CERT_DIR", "{dir}/hashed"}},
                    .note = std::nullopt},
        // A usable directory that lacks the issuer: what it holds, or that
        // it holds a CA of the issuer's name, but not the one; a directory
        // rehashed is not said not to be, whatever else it holds.
        SettingCase{.name = "DirectoryOfAnotherCa",
                    .env = {{"SSL_CERT_FILE", "{dir}/other.pem"}, {"SSL_CERT_DIR", "{dir}/others"}},
                    .note = kHoldsOther + "; SSL_CERT_DIR=\"{dir}/others\" holds \"CN=Unknown test "
                                          "CA,O=showSettings tests\", not this issuer"},
        SettingCase{
            .name = "DirectoryOfPreviousCa",
            .env = {{"SSL_CERT_FILE", "{dir}/other.pem"}, {"SSL_CERT_DIR", "{dir}/previous"}},
            .note = kHoldsOther +
                    "; SSL_CERT_DIR=\"{dir}/previous\" holds a CA of this name, but not "
                    "the one that issued it"},
        SettingCase{.name = "DirectoryListWithAnotherCa",
                    .env = {{"SSL_CERT_FILE", "{dir}/other.pem"},
                            {"SSL_CERT_DIR", "{dir}/missing:{dir}/others"}},
                    .note = kHoldsOther +
                            "; SSL_CERT_DIR=\"{dir}/missing:{dir}/others\": \"{dir}/missing\": "
                            "no such directory; it holds \"CN=Unknown test CA,O=showSettings "
                            "tests\", not this issuer"},
        // Without Landlock, whose rules list the directories, they are
        // listed all the same.
        SettingCase{.name = "DirectoryNotRehashedWithoutLandlock",
                    .env = {{"SSL_CERT_FILE", "{dir}/other.pem"}, {"SSL_CERT_DIR", "{dir}/plain"}},
                    .note = kHoldsOther +
                            "; SSL_CERT_DIR=\"{dir}/plain\": not rehashed: run openssl rehash "
                            "\"{dir}/plain\"",
                    .kernel = "landlock"},
        SettingCase{.name = "MissingDirectoryWithoutLandlock",
                    .env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "{dir}/missing"}},
                    .note = "; SSL_CERT_FILE=\"\": names nothing, so no bundle is read; "
                            "SSL_CERT_DIR=\"{dir}/missing\": no such directory",
                    .kernel = "landlock"},
        SettingCase{.name = "DirectoryOfAnotherCaWithoutLandlock",
                    .env = {{"SSL_CERT_FILE", "{dir}/other.pem"}, {"SSL_CERT_DIR", "{dir}/others"}},
                    .note = kHoldsOther + "; SSL_CERT_DIR=\"{dir}/others\" holds \"CN=Unknown test "
                                          "CA,O=showSettings tests\", not this issuer",
                    .kernel = "landlock"},
        // Only separators: no directory at all, as an empty value.
        SettingCase{
            .name = "DirectoryOfSeparatorsOnly",
            .env = {{"SSL_CERT_FILE", "{dir}/other.pem"}, {"SSL_CERT_DIR", "::"}},
            .note = kHoldsOther + "; SSL_CERT_DIR=\"::\": names nothing, so no directory is read"},
        // A "~" the shell left as it is, in quotes.
        SettingCase{.name = "FileUnderUnexpandedHome",
                    .env = {{"SSL_CERT_FILE", "~/ca.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = "; SSL_CERT_FILE=\"~/ca.pem\": no such file (the shell did not expand "
                            "\"~\": leave it unquoted, or write $HOME)"},
        SettingCase{.name = "DirectoryUnderUnexpandedHome",
                    .env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "{dir}/certs:~/certs"}},
                    .note = "; SSL_CERT_FILE=\"\": names nothing, so no bundle is read; "
                            "SSL_CERT_DIR=\"{dir}/certs:~/certs\": \"~/certs\": no such directory "
                            "(the shell did not expand \"~\": leave it unquoted, or write $HOME)"},
        // A directory of files that are no certificates' is no mistake of
        // rehashing.
        SettingCase{.name = "DirectoryOfOtherFiles",
                    .env = {{"SSL_CERT_FILE", "{dir}/other.pem"}, {"SSL_CERT_DIR", "{dir}/texts"}},
                    .note = kHoldsOther},
        // Both.
        SettingCase{
            .name = "MissingFileAndDirectory",
            .env = {{"SSL_CERT_FILE", "{dir}/missing.pem"}, {"SSL_CERT_DIR", "{dir}/missing"}},
            .note = "; SSL_CERT_FILE=\"{dir}/missing.pem\": no such file; SSL_CERT_DIR=\"{dir}/"
                    "missing\": no such directory"},
        // The issuer not found, as the service's certificates name it.
        SettingCase{.name = "IntermediateNotSent",
                    .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = kHoldsCa,
                    .credential = &pki::TestPki::withoutIntermediate,
                    .issuer = pki::issuerNotSent(
                        "CN=showSettings test intermediate CA,O=showSettings tests")},
        // Trusted, the intermediate is found, but its issuer is not.
        SettingCase{
            .name = "OnlyIntermediateTrusted",
            .env = {{"SSL_CERT_FILE", "{dir}/intermediate.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
            .note = "; SSL_CERT_FILE=\"{dir}/intermediate.pem\" holds \"CN=showSettings test "
                    "intermediate CA,O=showSettings tests\", not this issuer",
            .credential = &pki::TestPki::viaIntermediate,
            .reason = "unable to get issuer certificate"},
        SettingCase{.name = "UntrustedRootSent",
                    .env = {{"SSL_CERT_FILE", "{dir}/other.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = kHoldsOther,
                    .credential = &pki::TestPki::withRoot,
                    .reason = "self-signed certificate in certificate chain",
                    .issuer = pki::rootNotTrusted("CN=showSettings test CA,O=showSettings tests")},
        SettingCase{.name = "StrangeIssuerName",
                    .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = kHoldsCa,
                    .credential = &pki::TestPki::strangeIssuer,
                    .issuer = kStrangeNameShown},
        // Names in other scripts read as they are written; BMPString and
        // UniversalString are shown as UTF-8.
        SettingCase{.name = "CyrillicIssuer",
                    .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = kHoldsCa,
                    .issuer = pki::issuerNotSent("CN=Корневой УЦ «Пример»"),
                    .issuerType = V_ASN1_UTF8STRING,
                    .issuerBytes = "Корневой УЦ «Пример»"},
        SettingCase{
            .name = "BmpIssuer",
            .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
            .note = kHoldsCa,
            .issuer = pki::issuerNotSent("CN=Корень"),
            .issuerType = V_ASN1_BMPSTRING,
            .issuerBytes = std::string("\x04\x1a\x04\x3e\x04\x40\x04\x35\x04\x3d\x04\x4c", 12)},
        SettingCase{.name = "UniversalIssuer",
                    .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = kHoldsCa,
                    .issuer = pki::issuerNotSent("CN=\U0001F512 CA"),
                    .issuerType = V_ASN1_UNIVERSALSTRING,
                    .issuerBytes = std::string("\0\x01\xf5\x12\0\0\0 \0\0\0C\0\0\0A", 16)},
        // One attribute that holds a comma cannot pass for two.
        SettingCase{.name = "CommaInIssuer",
                    .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = kHoldsCa,
                    .issuer = pki::issuerNotSent(R"(CN=Lookalike Root CA\,O=Example)"),
                    .issuerType = V_ASN1_UTF8STRING,
                    .issuerBytes = "Lookalike Root CA,O=Example"},
        // Controls (C0, C1, DEL, bidirectional) are escaped byte by byte;
        // what is next to them is not.
        SettingCase{
            .name = "ControlsInIssuer",
            .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
            .note = kHoldsCa,
            .issuer = pki::issuerNotSent(
                R"(CN=a\xe2\x80\xaeb\xe2\x80\x8ec\xe2\x80\x8fd\xe2\x80\xaae\xe2\x81\xa6f\xe2\x81\xa9g)"
                R"(\xc2\x85h\xc2\x9fi\x7fj\x0ak)"
                "\u00a0\u2070\u00a0"),
            .issuerType = V_ASN1_UTF8STRING,
            .issuerBytes = "a\u202Eb\u200Ec\u200Fd\u202Ae\u2066f\u2069g\xc2\x85h\xc2\x9fi\x7fj\nk"
                           "\u00a0\u2070\u00a0"},
        // Cut at 256 bytes, between characters.
        SettingCase{.name = "LongCyrillicIssuer",
                    .env = {{"SSL_CERT_FILE", "{dir}/ca.pem"}, {"SSL_CERT_DIR", "{dir}/certs"}},
                    .note = kHoldsCa,
                    .issuer = pki::issuerNotSent("CN=" + repeated("Ж", 126) + "..."),
                    .issuerType = V_ASN1_UTF8STRING,
                    .issuerBytes = repeated("Ж", 200)}),
    cases::ByName{});

}  // namespace
