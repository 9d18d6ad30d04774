// showSettings: ask the service on this machine to show its settings.
//
// One run: connect to the service's WebSocket-over-TLS endpoint on
// 127.0.0.1:13579, send one text message, log one line to standard error,
// exit 0 on success and 1 on failure.

#include "settings_command.h"

// First: Asio's awaitable.hpp of Boost 1.74 uses std::exchange without
// including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

#ifndef SHOWSETTINGS_PORTABLE
#define SHOWSETTINGS_PORTABLE 0
#endif

namespace {

constexpr auto host = "127.0.0.1";
constexpr unsigned short port = 13579;
constexpr auto peer = "127.0.0.1:13579";  // also the Host header
constexpr auto path = "/";
constexpr auto success_text = "Команда отправлена";

// Time limits: for connecting (TCP, TLS and the upgrade together) and for
// sending, each; and for waiting for the service to close its side once we
// are done.
constexpr auto step_limit = 10s;
constexpr auto close_limit = 1s;

// One thread runs one io_context: its own executor type, not the
// type-erased any_io_executor, which would add code to every operation.
using executor = asio::io_context::executor_type;
template <typename T>
using task = asio::awaitable<T, executor>;

// Complete an operation in a coroutine with its error code stored in ec,
// not thrown as an exception.
auto with_error(beast::error_code& ec)
{
    return asio::redirect_error(asio::use_awaitable_t<executor>{}, ec);
}

// Acknowledge what the service sends at once. Right after the TLS 1.3
// handshake the service sends its session tickets, which arrive just after
// our upgrade request has left; having just sent, Linux delays its ACK of
// them by up to 40 ms, and a service that leaves Nagle's algorithm on
// holds its 101 until that ACK comes. TCP_QUICKACK turns the delay off,
// but Linux turns it back on each time we send, so it is set again after
// every write. Beast tells a stream's rate policy of every completed
// write, which makes the policy the one place beneath the TLS and
// WebSocket layers that sees them all; this one limits nothing.
class quick_ack_policy {
public:
    // The connected socket, once there is one.
    asio::basic_stream_socket<tcp, executor>* socket = nullptr;

private:
    friend beast::rate_policy_access;
    static constexpr auto all = std::numeric_limits<std::size_t>::max();

    static std::size_t available_read_bytes() noexcept { return all; }
    static std::size_t available_write_bytes() noexcept { return all; }
    static void transfer_read_bytes(std::size_t) noexcept {}
    static void on_timer() noexcept {}
    void transfer_write_bytes(std::size_t) const noexcept
    {
        int const on = 1;
        if (socket != nullptr && socket->is_open())
            ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
};

using tcp_stream = beast::basic_stream<tcp, executor, quick_ack_policy>;
// No compression is offered, so the stream is built without its code.
constexpr bool deflate_supported = false;
using websocket_stream = websocket::stream<beast::ssl_stream<tcp_stream>, deflate_supported>;

// A run writes exactly one line; once it is written, nothing else is told.
bool line_written = false;

// Write "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in
// one write, so lines from concurrent runs never interleave.
void log_line(std::string_view message)
{
    auto const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 32> stamp{};
    auto const stamp_size = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S ", &local);

    line_written = true;
    std::string line(stamp.data(), stamp_size);
    line += message;
    if (!line.ends_with('\n'))
        line += '\n';

    // Nothing sensible is left to do if standard error is gone.
    std::string_view rest = line;
    while (!rest.empty()) {
        auto const written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Log the failure and end the process at once.
[[noreturn]] void fatal(std::string_view message)
{
    log_line(message);
    std::_Exit(EXIT_FAILURE);
}

// Name the step and the peer, then give the lower layer's reason.
std::string describe(std::string_view step, beast::error_code const& ec)
{
    auto const reason = ec == beast::error::timeout
                            ? "timed out after " + std::to_string(step_limit.count()) + "s"
                            : ec.message();
    return std::string(step) + " " + peer + ": " + reason;
}

// For a certificate that did not verify, OpenSSL's verdict says why;
// the handshake's own error only says "certificate verify failed".
std::string describe_tls(beast::error_code const& ec, SSL const* tls)
{
    auto const verdict = SSL_get_verify_result(tls);
    if (ec.category() == asio::error::get_ssl_category() && verdict != X509_V_OK)
        return std::string("tls handshake with ") + peer +
               ": certificate verify failed: " + X509_verify_cert_error_string(verdict);
    return describe("tls handshake with", ec);
}

// The reason of the first queued OpenSSL error.
std::string openssl_reason()
{
    auto const code = ERR_get_error();
    auto const* const reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "unknown error";
}

// Where distributions keep their trust store, for when OpenSSL's
// compiled-in default (Debian's /usr/lib/ssl, in Debian's OpenSSL) does not
// exist, as for the portable executable on another distribution. The first
// that exists wins. The lists follow Go's crypto/x509 and openssl-probe.
constexpr std::array<char const*, 6> bundle_locations{
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL and its rebuilds
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/ssl/cert.pem",                                  // Alpine, Arch
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
};
constexpr std::array<char const*, 2> directory_locations{
    "/etc/ssl/certs",      // Debian, Ubuntu, openSUSE, Alpine, Arch
    "/etc/pki/tls/certs",  // Fedora, RHEL
};
constexpr auto no_trust_store_text =
    "no trust store found (install the CA certificates, or set SSL_CERT_FILE or SSL_CERT_DIR)";

// The first of the paths that exists, or nullptr.
char const* first_existing(char const* compiled_in, std::span<char const* const> others)
{
    if (::access(compiled_in, F_OK) == 0)
        return compiled_in;
    for (auto const* const path : others)
        if (::access(path, F_OK) == 0)
            return path;
    return nullptr;
}

// The system's certificate bundle and hashed directory, when SSL_CERT_FILE
// and SSL_CERT_DIR do not say: OpenSSL's default where it exists, else the
// first of the usual locations that does; nullptr if there is none.
char const* default_trust_bundle()
{
    static auto const* const found = first_existing(X509_get_default_cert_file(), bundle_locations);
    return found;
}

char const* default_trust_directory()
{
    static auto const* const found = first_existing(X509_get_default_cert_dir(), directory_locations);
    return found;
}

// The trust store: the system's bundle file and hashed directory, or
// whatever SSL_CERT_FILE and SSL_CERT_DIR name instead; nullptr where there
// is none. An empty value is used as it is, and SSL_CERT_DIR may list
// several directories separated by ':', as OpenSSL's own default paths
// take them.
char const* trust_bundle_path()
{
    auto const* const from_env = secure_getenv(X509_get_default_cert_file_env());
    return from_env != nullptr ? from_env : default_trust_bundle();
}

char const* trust_directory_path()
{
    auto const* const from_env = secure_getenv(X509_get_default_cert_dir_env());
    return from_env != nullptr ? from_env : default_trust_directory();
}

// Add the bundle's certificates to a store. A missing or unreadable bundle
// (some systems keep only the directory) is not an error: its issuers are
// then simply not found, as with OpenSSL's default paths.
void load_bundle(X509_LOOKUP* lookup)
{
    auto const* const bundle = trust_bundle_path();
    if (bundle == nullptr)
        return;
    ERR_set_mark();
    X509_load_cert_crl_file(lookup, bundle, X509_FILETYPE_PEM);
    ERR_pop_to_mark();
}

// Look issuers up in the hashed directory. A directory that cannot be
// used (SSL_CERT_DIR set but empty, say) is ignored, as OpenSSL's default
// paths ignore it.
bool add_directory(X509_STORE* store)
{
    auto* const directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    auto const* const path = trust_directory_path();
    if (directory == nullptr)
        return false;
    if (path == nullptr)
        return true;
    ERR_set_mark();
    X509_LOOKUP_add_dir(directory, path, X509_FILETYPE_PEM);
    ERR_pop_to_mark();
    return true;
}

// Find an issuer in the certificate bundle, reading the bundle on first
// use. The bundle holds every trust anchor of the system, and parsing all
// of them costs more than the rest of a run, so it is read only when the
// hashed directory, asked first, has no certificate of that name.
int find_in_bundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, X509_NAME const* name, X509_OBJECT* found)
{
    if (type != X509_LU_X509)
        return 0;
    auto* const store = X509_LOOKUP_get_store(lookup);
    if (X509_LOOKUP_get_method_data(lookup) == nullptr) {
        X509_LOOKUP_set_method_data(lookup, store);  // mark the bundle as read
        load_bundle(lookup);
    }
    if (X509_STORE_lock(store) != 1)
        return 0;
    auto* const cached = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
    auto* const issuer = cached != nullptr ? X509_OBJECT_get0_X509(cached) : nullptr;
    // The caller takes its own reference, as it does for OpenSSL's lookups.
    auto const ok = issuer != nullptr && X509_OBJECT_set1_X509(found, issuer) == 1;
    if (ok)
        X509_free(issuer);
    X509_STORE_unlock(store);
    return ok ? 1 : 0;
}

// Verify the service's chain as OpenSSL's default verify paths would: the
// whole bundle loaded first, the directory asked only for names the bundle
// lacks. The decision, its reason and the chain go to `ctx`.
bool verify_bundle_first(X509_STORE_CTX* ctx)
{
    auto* const store = X509_STORE_new();
    auto* const again = X509_STORE_CTX_new();
    auto* const bundle = store != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_file()) : nullptr;
    auto ok = bundle != nullptr && again != nullptr;
    if (ok) {
        load_bundle(bundle);
        ok = add_directory(store) &&
             X509_STORE_CTX_init(again, store, X509_STORE_CTX_get0_cert(ctx),
                                 X509_STORE_CTX_get0_untrusted(ctx)) == 1 &&
             // The same checks: purpose, address, security level, time.
             X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again),
                                    X509_STORE_CTX_get0_param(ctx)) == 1;
    }
    if (ok) {
        ok = X509_verify_cert(again) == 1;
        X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error(again));
        X509_STORE_CTX_set_error_depth(ctx, X509_STORE_CTX_get_error_depth(again));
        X509_STORE_CTX_set_current_cert(ctx, X509_STORE_CTX_get_current_cert(again));
        X509_STORE_CTX_set0_verified_chain(ctx, X509_STORE_CTX_get1_chain(again));
    }
    X509_STORE_CTX_free(again);
    X509_STORE_free(store);
    return ok;
}

// Verify the service's chain: first against the directory with the bundle
// read lazily, which is quick; failing that, as OpenSSL's default paths
// would. The first alone would refuse a service whose authority is in the
// bundle when the directory holds another certificate of the same name (a
// previous authority of the service, say), as it then never reads the
// bundle. So a chain is refused only when OpenSSL's default paths refuse
// it too; a failure costs a full read of the bundle.
int verify_certificate(X509_STORE_CTX* ctx, void*)
{
    ERR_set_mark();
    if (X509_verify_cert(ctx) == 1 || verify_bundle_first(ctx)) {
        ERR_pop_to_mark();  // the first attempt's errors, if any, are moot
        return 1;
    }
    ERR_clear_last_mark();
    return 0;
}

// Trust the same anchors as OpenSSL's default verify paths (the hashed
// directory and the bundle file, SSL_CERT_DIR and SSL_CERT_FILE honoured),
// with the bundle read only when the directory cannot serve. OpenSSL's own
// default reads the whole bundle up front on every run. Where OpenSSL's
// default paths do not exist, the usual locations are searched instead;
// with no trust store at all the run ends here, saying so.
bool load_trust_anchors(SSL_CTX* ctx)
{
    if (trust_bundle_path() == nullptr && trust_directory_path() == nullptr)
        fatal(std::string("dial error:tls setup: ") + no_trust_store_text);

    auto* const store = SSL_CTX_get_cert_store(ctx);
    if (!add_directory(store))
        return false;

    static auto* const bundle_method = [] {
        auto* const method = X509_LOOKUP_meth_new("lazily read certificate bundle");
        if (method != nullptr)
            X509_LOOKUP_meth_set_get_by_subject(method, find_in_bundle);
        return method;
    }();
    if (bundle_method == nullptr || X509_STORE_add_lookup(store, bundle_method) == nullptr)
        return false;
    SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, nullptr);
    return true;
}

// TLS client settings: the system's TLS policy (OpenSSL's configuration,
// which the new context has taken), raised to TLS 1.2 where it allows
// less, and the service's certificate verified against the system's trust
// anchors. A stricter configured minimum, security level, cipher list,
// groups or signature algorithms hold as configured. The context is built
// on OpenSSL directly because asio's constructor throws and lowers the
// minimum protocol version below the system's.
ssl::context make_tls_context()
{
    auto* const raw = SSL_CTX_new(TLS_client_method());
    if (raw == nullptr)
        fatal("dial error:tls setup: " + openssl_reason());
    ssl::context ctx(raw);
    // A configured minimum of 0 means any version.
    auto const raise = SSL_CTX_get_min_proto_version(raw) < TLS1_2_VERSION;
    if ((raise && SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) || !load_trust_anchors(raw))
        fatal("dial error:tls setup: " + openssl_reason());
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// Fault in, in one call, the heap that setting TLS up fills. OpenSSL
// allocates about half a megabyte for its algorithm tables and the
// connection, and a heap that grows as it is written takes a page fault
// for every new page: some 120 in a run. Populating the same pages at
// once costs a fraction of that, and on a virtual machine a page fault
// costs ten times a populated page (see bench/README.md). The block comes
// from the heap (it is under the mmap threshold), and once freed, malloc
// keeps it there (it is under the trim threshold) for what follows.
// Kernels before Linux 5.14 refuse MADV_POPULATE_WRITE, and the heap
// faults in as before.
void prefault_heap()
{
    constexpr std::size_t size = 512 * 1024;
    mallopt(M_MMAP_THRESHOLD, 2 * size);
    mallopt(M_TRIM_THRESHOLD, 2 * size);
    auto* const block = std::malloc(size);
    if (block == nullptr)
        return;
    auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto const first = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    auto const last = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    std::free(block);
}

// End the connection without losing the command: send our close_notify
// without waiting for the service's, shut the sending side of TCP, and
// discard whatever the service sent until it closes its side. Closing a
// socket with unread data sends a reset, and a reset can make the service
// drop the frame it has not read yet. Failures here change nothing.
task<void> close_connection(websocket_stream& ws)
{
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_after(close_limit);

    // Take the service's side as shut, so the TLS shutdown only sends ours.
    auto* const tls = ws.next_layer().native_handle();
    SSL_set_shutdown(tls, SSL_get_shutdown(tls) | SSL_RECEIVED_SHUTDOWN);
    beast::error_code ignored;
    co_await ws.next_layer().async_shutdown(with_error(ignored));

    beast::error_code ec;
    tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink{};
    while (!ec)
        co_await tcp_layer.async_read_some(asio::buffer(sink), with_error(ec));
    tcp_layer.socket().close(ec);
}

task<void> run()
{
    // Connect: TCP, TLS, then the WebSocket upgrade, all within one limit.
    tcp_stream tcp_connection(co_await asio::this_coro::executor);
    tcp_connection.expires_after(step_limit);
    tcp::endpoint const endpoint(asio::ip::make_address_v4(host), port);
    beast::error_code ec;
    co_await tcp_connection.async_connect(endpoint, with_error(ec));
    if (ec)
        fatal("dial error:" + describe("connect to", ec));
    beast::error_code ignored;
    tcp_connection.socket().set_option(tcp::no_delay(true), ignored);

    // Set TLS up only now: it is the costliest step of a run, and a run
    // that finds no service should end at once.
    prefault_heap();
    auto ctx = make_tls_context();
    websocket_stream ws(std::move(tcp_connection), ctx);
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.rate_policy().socket = &tcp_layer.socket();  // the socket as moved into ws
    auto* const tls = ws.next_layer().native_handle();

    // Verify the certificate for the service's address. No server name
    // indication: the host is an address, which SNI does not carry.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host) != 1)
        fatal("dial error:tls setup: " + openssl_reason());

    co_await ws.next_layer().async_handshake(ssl::stream_base::client, with_error(ec));
    if (ec)
        fatal("dial error:" + describe_tls(ec, tls));

    co_await ws.async_handshake(peer, path, with_error(ec));
    if (ec) {
        if (ec == websocket::condition::handshake_failed)
            fatal("dial error:websocket: bad handshake");
        fatal("dial error:" + describe("websocket upgrade with", ec));
    }

    // Send the command as one text frame.
    tcp_layer.expires_after(step_limit);
    ws.text(true);
    co_await ws.async_write(asio::buffer(msg), with_error(ec));
    if (ec)
        fatal("write error:" + describe("send to", ec));

    log_line(success_text);
    co_await close_connection(ws);
}

}  // namespace

int main()
{
    // A reset connection or a closed standard error must not kill us.
    std::signal(SIGPIPE, SIG_IGN);

    // Skip OpenSSL's clean-up at exit: it frees only what the end of the
    // process frees anyway, and costs a twentieth of a run. The portable
    // executable reads no OpenSSL configuration file: on another system the
    // file is written for that system's OpenSSL and may name modules built
    // against it (providers, engines), which would load a second OpenSSL
    // and C library into a static program.
    auto const init = OPENSSL_INIT_NO_ATEXIT | (SHOWSETTINGS_PORTABLE ? OPENSSL_INIT_NO_LOAD_CONFIG : 0);
    OPENSSL_init_crypto(init, nullptr);

    asio::io_context io(1);
    asio::co_spawn(io, run(), [](std::exception_ptr const& failure) {
        // Expected failures end in fatal() inside the run; only the
        // unexpected ones (memory exhausted, say) arrive here. After the
        // success line, only the close can fail, and that changes nothing.
        if (!failure || line_written)
            return;
        try {
            std::rethrow_exception(failure);
        } catch (std::exception const& e) {
            fatal(std::string("dial error:") + e.what());
        }
    });
    io.run();
    return EXIT_SUCCESS;
}
