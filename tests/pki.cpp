#include "pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace pki {
namespace {

constexpr long kDay = throwaway_pki::day;

[[noreturn]] void fail(const std::string& what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  throw std::runtime_error(text);
}

struct CertSpec {
  std::string commonName{};
  std::string subjectAltName{};  // empty: none
  bool isCa = false;
  long notBefore = -kDay;  // seconds from now
  long notAfter = 30 * kDay;
  unsigned rsaBits = 0;  // an RSA key of this size; 0: EC P-256
};

// A key and its certificate; a null issuer makes it self-signed.
Credential make(const CertSpec& spec, const Credential* issuer) {
  Credential out;
  out.key = throwaway_pki::make_key(spec.rsaBits);
  out.cert = throwaway_pki::make_certificate({.organization = "showSettings tests",
                                              .common_name = spec.commonName,
                                              .subject_alt_name = spec.subjectAltName,
                                              .is_ca = spec.isCa,
                                              .not_before = spec.notBefore,
                                              .not_after = spec.notAfter},
                                             out.key.get(), issuer ? issuer->cert.get() : nullptr,
                                             issuer ? issuer->key.get() : nullptr);
  return out;
}

}  // namespace

std::filesystem::path makeTempDirectory(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::generic_category().message(errno));
  }
  return pattern;
}

void appendPem(const std::filesystem::path& path, X509* cert) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw std::runtime_error("make " + path.parent_path().string() + ": " + ec.message());
  BIO* bio = BIO_new_file(path.c_str(), "a");
  if (bio == nullptr) fail("open " + path.string());
  const int ok = PEM_write_bio_X509(bio, cert);
  BIO_free(bio);
  if (ok != 1) fail("write " + path.string());
}

std::string hashedName(X509* cert, int n) {
  char name[24];
  (void)std::snprintf(name, sizeof name, "%08lx.%d", X509_subject_name_hash(cert), n);
  return name;
}

void addHashed(const std::filesystem::path& directory, X509* cert) {
  int n = 0;
  while (std::filesystem::exists(directory / hashedName(cert, n))) ++n;
  appendPem(directory / hashedName(cert, n), cert);
}

X509* certOf(Ca ca) {
  const auto& pki = TestPki::instance();
  switch (ca) {
    case Ca::Trusted:
      return pki.ca();
    case Ca::Old:
      return pki.oldCa();
    case Ca::OldIntermediate:
      return pki.oldIntermediate();
    case Ca::Other:
      break;
  }
  return pki.otherCa();
}

const TestPki& TestPki::instance() {
  static const TestPki pki;
  return pki;
}

TestPki::TestPki() {
  dir_ = makeTempDirectory("showSettings-tests").string();
  caFile_ = dir_ + "/ca.pem";
  emptyDir_ = dir_ + "/certs";
  std::filesystem::create_directory(emptyDir_);

  ca_ = make({.commonName = "showSettings test CA", .isCa = true}, nullptr);
  otherCa_ = make({.commonName = "Unknown test CA", .isCa = true}, nullptr);
  oldCa_ = make({.commonName = "showSettings test CA", .isCa = true}, nullptr);
  good_ = make({.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST}, &ca_);
  expired_ = make({.commonName = SHOWSETTINGS_HOST,
                   .subjectAltName = "IP:" SHOWSETTINGS_HOST,
                   .notBefore = -30 * kDay,
                   .notAfter = -kDay},
                  &ca_);
  wrongIp_ = make({.commonName = "127.0.0.2", .subjectAltName = "IP:127.0.0.2"}, &ca_);
  nameOnly_ = make({.commonName = SHOWSETTINGS_HOST}, &ca_);
  untrusted_ =
      make({.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST}, &otherCa_);
  intermediate_ = make({.commonName = "showSettings test intermediate CA", .isCa = true}, &ca_);
  oldIntermediate_ =
      make({.commonName = "showSettings test intermediate CA", .isCa = true}, nullptr);
  viaIntermediate_ = make(
      {.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST}, &intermediate_);
  wrongIpViaIntermediate_ =
      make({.commonName = "127.0.0.2", .subjectAltName = "IP:127.0.0.2"}, &intermediate_);
  viaIntermediate_.chain = {intermediate_.cert.get()};
  wrongIpViaIntermediate_.chain = {intermediate_.cert.get()};
  appendPem(caFile_, ca_.cert.get());
}

const Credential& TestPki::rsa2048() const {
  static const Credential made = make(
      {.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST, .rsaBits = 2048},
      &ca_);
  return made;
}

TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace pki
