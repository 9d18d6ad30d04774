// SPDX-License-Identifier: Apache-2.0
// showSettings: ask the service on this machine to show its settings.
//
// One run: connect to the service's WebSocket-over-TLS endpoint on
// 127.0.0.1:13579, send one text message, log one line to standard error,
// exit 0 on success and 1 on failure.

#include "confinement.h"
#include "first_read_hook.h"
#include "quick_ack_policy.h"
#include "run_end.h"
#include "settings_command.h"
#include "standard_descriptors.h"
#include "startup_tuning.h"
#include "trust_store.h"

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
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string_view>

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

// The service's endpoint (endpoint.env): 127.0.0.1, port 13579, "/".
constexpr auto host = SHOWSETTINGS_HOST;
constexpr unsigned short port = SHOWSETTINGS_PORT;
constexpr auto peer = SHOWSETTINGS_AUTHORITY;  // also the Host header
constexpr auto path = SHOWSETTINGS_RESOURCE;
constexpr auto success_text = "Команда отправлена";

// What this executable is, for a bug report: the program takes no options,
// so the manual (REPORTING BUGS) finds this text in the file with grep. Kept
// by the compiler and the linker though nothing refers to it.
[[gnu::used, gnu::retain]] constexpr char build_identity[] =
    "showSettings version " SHOWSETTINGS_VERSION ", module " SHOWSETTINGS_MODULE;

// Time limits: for connecting (TCP, TLS and the upgrade together) and for
// sending, each, step_limit (run_end.h); and for waiting for the service to
// close its side once we are done.
constexpr auto close_limit = 1s;

// One thread runs one io_context: its own executor type, not the
// type-erased any_io_executor, which would add code to every operation.
using executor = asio::io_context::executor_type;
template <typename T> using task = asio::awaitable<T, executor>;

// Complete an operation in a coroutine with its error code stored in ec,
// not thrown as an exception.
auto with_error(beast::error_code& ec)
{
    return asio::redirect_error(asio::use_awaitable_t<executor>{}, ec);
}

using tcp_stream = beast::basic_stream<tcp, executor, first_read_hook<quick_ack_policy>>;
// No compression is offered, so the stream is built without its code.
constexpr bool deflate_supported = false;
using websocket_stream = websocket::stream<beast::ssl_stream<tcp_stream>, deflate_supported>;

// The steps of a run, as the failure line of each begins; the reason
// follows. Where the run stops for want of memory or on an exception, the
// line names the step it was at.
constexpr std::string_view starting = "dial error:";
constexpr std::string_view connecting = "dial error:connect to " SHOWSETTINGS_AUTHORITY ": ";
constexpr std::string_view setting_up_tls = "dial error:tls setup: ";
constexpr std::string_view shaking_hands = "dial error:tls handshake with " SHOWSETTINGS_AUTHORITY ": ";
constexpr std::string_view upgrading = "dial error:websocket upgrade with " SHOWSETTINGS_AUTHORITY ": ";
constexpr std::string_view sending = "write error:send to " SHOWSETTINGS_AUTHORITY ": ";

// TLS client settings: the system's TLS policy (OpenSSL's configuration,
// which the new context has taken), raised to TLS 1.2 where it allows
// less, and the service's certificate verified against the system's trust
// anchors. A stricter configured minimum, security level, cipher list,
// groups or signature algorithms hold as configured. The context is built
// on OpenSSL directly because asio's constructor throws and lowers the
// minimum protocol version below the system's.
ssl::context make_tls_context()
{
    // The rest of OpenSSL's start-up (its configuration, the error texts),
    // which the new context would otherwise run.
    if (!start_openssl(OPENSSL_init_ssl, OPENSSL_INIT_LOAD_SSL_STRINGS))
        fatal(setting_up_tls, openssl_reason());
    auto* const raw = SSL_CTX_new(TLS_client_method());
    if (raw == nullptr)
        fatal(setting_up_tls, openssl_reason());
    ssl::context ctx(raw);
    // A configured minimum of 0 means any version.
    auto const raise = SSL_CTX_get_min_proto_version(raw) < TLS1_2_VERSION;
    if (raise && SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1)
        fatal(setting_up_tls, openssl_reason());
    if (auto const failure = load_trust_anchors(raw))
        fatal(setting_up_tls, openssl_out_of_memory() ? out_of_memory : std::string_view(*failure));
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// End the connection without losing the command: send our close_notify
// without waiting for the service's, shut the sending side of TCP, and
// discard whatever the service sent until it closes its side. Closing a
// socket with unread data sends a reset, and a reset can make the service
// drop the frame it has not read yet. No WebSocket Close frame is sent
// and none is awaited: the command is complete once its frame is written,
// and the run owes the service nothing more than the end of the TLS
// connection. Failures here change nothing.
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
    current_step = connecting;
    tcp_stream tcp_connection(co_await asio::this_coro::executor);
    tcp_connection.expires_after(step_limit);
    tcp::endpoint const endpoint(asio::ip::make_address_v4(host), port);
    beast::error_code ec;
    co_await tcp_connection.async_connect(endpoint, with_error(ec));
    if (ec)
        fatal(connecting, describe(ec));
    beast::error_code ignored;
    tcp_connection.socket().set_option(tcp::no_delay(true), ignored);

    // Set TLS up only now: it is the costliest step of a run, and a run
    // that finds no service should end at once. Meanwhile, on another CPU,
    // the rules that confine the run are made.
    current_step = setting_up_tls;
    prepare_confinement();
    prefault_heap();
    auto ctx = make_tls_context();
    websocket_stream ws(std::move(tcp_connection), ctx);
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.rate_policy().next.socket = &tcp_layer.socket();  // the socket as moved into ws
    auto* const tls = ws.next_layer().native_handle();

    // The security boundary: the run confines itself (confinement.h)
    // before it reads a byte from the service, which is unverified until
    // the handshake ends; once the TLS ClientHello has left, as the service
    // takes longer to answer it than confining takes.
    tcp_layer.rate_policy().before_first_read = confine_run;

    // Verify the certificate for the service's address. No server name
    // indication: the host is an address, which SNI does not carry.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host) != 1)
        fatal(setting_up_tls, openssl_reason());

    current_step = shaking_hands;
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, with_error(ec));
    if (ec)
        fatal(shaking_hands, describe_tls(ec, tls));

    current_step = upgrading;
    co_await ws.async_handshake(peer, path, with_error(ec));
    if (ec) {
        if (ec == websocket::condition::handshake_failed)
            fatal("dial error:websocket: bad handshake");
        fatal(upgrading, describe_tls(ec, tls));
    }

    // Send the command as one text frame.
    current_step = sending;
    tcp_layer.expires_after(step_limit);
    ws.text(true);
    co_await ws.async_write(asio::buffer(msg), with_error(ec));
    if (ec)
        fatal(sending, describe_tls(ec, tls));

    sent = true;
    log_line(success_text);
    co_await close_connection(ws);
}

}  // namespace

int main()
{
    // Standard input and output on /dev/null, standard error write-only,
    // and no other descriptor inherited (standard_descriptors.h).
    if (auto const failure = take_standard_descriptors(); !failure.empty())
        fatal(starting, failure);

    // A reset connection or a closed standard error must not kill us.
    (void)std::signal(SIGPIPE, SIG_IGN);

    // OpenSSL allocates through functions that note a failure, set before
    // it allocates anything.
    track_openssl_allocations();

    // Skip OpenSSL's clean-up at exit: it frees only what the end of the
    // process frees anyway, and costs a twentieth of a run. The portable
    // executable reads no OpenSSL configuration file: on another system the
    // file is written for that system's OpenSSL and may name modules built
    // against it (providers, engines), which would load a second OpenSSL
    // and C library into a static program.
    auto const init = OPENSSL_INIT_NO_ATEXIT | (SHOWSETTINGS_PORTABLE ? OPENSSL_INIT_NO_LOAD_CONFIG : 0);
    if (!start_openssl(OPENSSL_init_crypto, init))
        fatal(starting, openssl_reason());

    // Expected failures end in fatal() inside the run; the unexpected
    // ones (an exception out of the run, or out of Asio's machinery around
    // it) end here, naming the step the run was at.
    try {
        asio::io_context io(1);
        asio::co_spawn(io, run(), [](std::exception_ptr const& failure) {
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (...) {
                    end_run(current_reason());
                }
            }
        });
        io.run();
    } catch (...) {
        end_run(current_reason());
    }
    // Only a run that sent the command succeeds.
    if (!sent)
        fatal(current_step, "stopped before sending the command");
    return EXIT_SUCCESS;
}
