#include "pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace pki {
namespace {

constexpr long kDay = 24 * 60 * 60;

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

// An RSA key of rsaBits bits, or an EC P-256 key when rsaBits is 0.
KeyPtr newKey(unsigned rsaBits) {
  KeyPtr key(rsaBits == 0 ? EVP_EC_gen("P-256") : EVP_RSA_gen(rsaBits));
  if (!key) fail("key generation");
  return key;
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) fail(std::string("extension ") + OBJ_nid2sn(nid));
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (added != 1) fail("X509_add_ext");
}

struct CertSpec {
  std::string commonName{};
  std::string subjectAltName{};  // empty: none
  bool isCa = false;
  long notBefore = -kDay;  // seconds from now
  long notAfter = 30 * kDay;
  unsigned rsaBits = 0;  // an RSA key of this size; 0: EC P-256
};

// Makes a certificate for `key`; a null issuer makes it self-signed.
CertPtr newCert(const CertSpec& spec, EVP_PKEY* key, const Credential* issuer) {
  static long serial = 1000;
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfter);
  X509_set_pubkey(cert.get(), key);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("showSettings tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1,
                             0);
  X509* issuerCert = issuer ? issuer->cert.get() : cert.get();
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : key;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuerCert, cert.get(), nullptr, nullptr, 0);
  addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (spec.isCa) {
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  }
  if (!spec.subjectAltName.empty()) {
    addExtension(cert.get(), &ctx, NID_subject_alt_name, spec.subjectAltName.c_str());
  }
  if (X509_sign(cert.get(), signingKey, EVP_sha256()) == 0) fail("X509_sign");
  return cert;
}

Credential make(const CertSpec& spec, const Credential* issuer) {
  Credential out;
  out.key = newKey(spec.rsaBits);
  out.cert = newCert(spec, out.key.get(), issuer);
  return out;
}

}  // namespace

std::filesystem::path makeTempDirectory(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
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
  std::snprintf(name, sizeof name, "%08lx.%d", X509_subject_name_hash(cert), n);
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
  untrusted_ = make({.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST}, &otherCa_);
  intermediate_ = make({.commonName = "showSettings test intermediate CA", .isCa = true}, &ca_);
  oldIntermediate_ = make({.commonName = "showSettings test intermediate CA", .isCa = true}, nullptr);
  viaIntermediate_ =
      make({.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST}, &intermediate_);
  wrongIpViaIntermediate_ =
      make({.commonName = "127.0.0.2", .subjectAltName = "IP:127.0.0.2"}, &intermediate_);
  viaIntermediate_.chain = {intermediate_.cert.get()};
  wrongIpViaIntermediate_.chain = {intermediate_.cert.get()};
  appendPem(caFile_, ca_.cert.get());
}

const Credential& TestPki::rsa2048() const {
  static const Credential made =
      make({.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST, .rsaBits = 2048}, &ca_);
  return made;
}

TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace pki
