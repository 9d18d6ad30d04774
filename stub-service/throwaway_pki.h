// SPDX-License-Identifier: Apache-2.0
// Throwaway certificates, made with OpenSSL in memory: keys, and
// certificates for them that a CA (or the key itself) signs. The stand-in
// service makes its CA and server certificate with them
// (--make-certificates), and the tests every certificate they serve.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

namespace throwaway_pki {

constexpr long day = 24L * 60 * 60;  // seconds

struct key_free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct certificate_free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;
using certificate_ptr = std::unique_ptr<X509, certificate_free>;

// What a certificate says. A CA may sign certificates and CRLs; any other
// is for a TLS server.
struct certificate_spec {
    std::string organization;
    std::string common_name;
    std::string subject_alt_name{};  // such as "IP:127.0.0.1"; empty: none
    bool is_ca = false;
    long not_before = -day;  // seconds from now
    long not_after = 30 * day;
    // What a certificate that is not a CA's may be used for.
    std::string extended_key_usage = "serverAuth";
};

// An EC P-256 key, or an RSA key of rsa_bits bits. Throws
// std::runtime_error, with OpenSSL's reason, where it cannot.
key_ptr make_key(unsigned rsa_bits = 0);

// A certificate for `key` as `spec` says, signed with issuer_key in the
// name of issuer, or by `key` itself where issuer is null. Throws
// std::runtime_error, with OpenSSL's reason, where it cannot.
certificate_ptr make_certificate(
    certificate_spec const& spec, EVP_PKEY* key, X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr);

// Write a certificate or a private key to a file in PEM, replacing it
// whole: a reader sees the old file or the new one, never a part. The key
// is readable by its owner only. Throws std::runtime_error, saying why.
void write_pem(std::filesystem::path const& path, X509* certificate);
void write_pem(std::filesystem::path const& path, EVP_PKEY* key);

}  // namespace throwaway_pki
