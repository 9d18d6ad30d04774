// What the service's certificate is verified against: the system's trust
// store (its certificate bundle and hashed directory, or whatever
// SSL_CERT_FILE and SSL_CERT_DIR name instead), found where OpenSSL keeps
// it or, failing that, where other distributions do.
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>

// Make `ctx` verify the service's chain against the system's trust store,
// trusting exactly what OpenSSL's default verify paths would, but reading
// the bundle only when the directory cannot serve. Gives the reason where
// that cannot be done (no trust store at all, or OpenSSL failing), and
// nothing on success.
[[nodiscard]] std::optional<std::string> load_trust_anchors(SSL_CTX* ctx);
