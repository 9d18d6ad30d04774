// showSettings: ask the service on this machine to show its settings.
//
// One run: connect to the service's WebSocket-over-TLS endpoint on
// 127.0.0.1:13579, send one text message, log one line to standard error,
// exit 0 on success and 1 on failure.

#include "confinement.h"
#include "first_read_hook.h"
#include "quick_ack_policy.h"
#include "settings_command.h"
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
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <string_view>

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

// The service's endpoint (endpoint.env): 127.0.0.1, port 13579, "/".
constexpr auto host = SHOWSETTINGS_HOST;
constexpr unsigned short port = SHOWSETTINGS_PORT;
constexpr auto peer = SHOWSETTINGS_AUTHORITY;  // also the Host header
constexpr auto path = SHOWSETTINGS_RESOURCE;
constexpr auto success_text = "Команда отправлена";

// Time limits: for connecting (TCP, TLS and the upgrade together) and for
// sending, each; and for waiting for the service to close its side once we
// are done.
constexpr auto step_limit = 10s;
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

// The command counts as sent once its frame is written: from then on the
// run has succeeded, whatever the close does, and nothing else is told.
bool sent = false;

// The steps of a run, as the failure line of each begins; the reason
// follows. Where the run stops for want of memory or on an exception, the
// line names the step it was at.
constexpr std::string_view starting = "dial error:";
constexpr std::string_view connecting = "dial error:connect to " SHOWSETTINGS_AUTHORITY ": ";
constexpr std::string_view setting_up_tls = "dial error:tls setup: ";
constexpr std::string_view shaking_hands = "dial error:tls handshake with " SHOWSETTINGS_AUTHORITY ": ";
constexpr std::string_view upgrading = "dial error:websocket upgrade with " SHOWSETTINGS_AUTHORITY ": ";
constexpr std::string_view sending = "write error:send to " SHOWSETTINGS_AUTHORITY ": ";
std::string_view current_step = starting;

constexpr std::string_view out_of_memory = "out of memory";

// Write "YYYY/MM/DD HH:MM:SS " and the step and reason, and a newline, to
// standard error in one write, so lines from concurrent runs never
// interleave. The line is put together on the stack: a run out of memory
// can still say so.
void log_line(std::string_view step, std::string_view reason = {})
{
    std::array<char, 4096> line;
    auto const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    auto size = std::strftime(line.data(), line.size(), "%Y/%m/%d %H:%M:%S ", &local);
    for (auto const part : {step, reason})
        size += part.copy(line.data() + size, line.size() - 1 - size);
    if (line[size - 1] != '\n')
        line[size++] = '\n';

    // Nothing sensible is left to do if standard error is gone.
    std::string_view rest(line.data(), size);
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
[[noreturn]] void fatal(std::string_view step, std::string_view reason = {})
{
    log_line(step, reason);
    std::_Exit(EXIT_FAILURE);
}

// End a run that cannot go on (memory exhausted, an exception that nothing
// takes): once the command is sent, as the success it is, with its line
// alone; before, with the step it stopped at and the reason.
[[noreturn]] void end_run(std::string_view reason) noexcept
{
    if (sent)
        std::_Exit(EXIT_SUCCESS);
    fatal(current_step, reason);
}

// Whether one of OpenSSL's allocations has failed. OpenSSL does not
// always say so: it may go on, crippled, and fail later in another way,
// which it reports instead ("internal error", a certificate's "key too
// weak", a digest "too weak" it could not look up). OpenSSL allocates
// through the functions below, which note it.
bool openssl_allocation_failed = false;

// Whether OpenSSL is starting up. Each part of its start-up runs once,
// and newer OpenSSL (Debian 13's 3.5) reports a failed allocation through
// its error queue, which starts up the queue and its texts: where that is
// the part already running, the process waits on itself for ever. So
// while OpenSSL starts up, a failed allocation ends the run at once.
bool openssl_starting = false;

void note_openssl_allocation_failure() noexcept
{
    if (openssl_starting)
        end_run(out_of_memory);
    openssl_allocation_failed = true;
}

void* openssl_malloc(std::size_t size, char const*, int)
{
    auto* const block = std::malloc(size);
    if (block == nullptr)
        note_openssl_allocation_failure();
    return block;
}

void* openssl_realloc(void* block, std::size_t size, char const*, int)
{
    auto* const moved = std::realloc(block, size);
    if (moved == nullptr && size != 0)
        note_openssl_allocation_failure();
    return moved;
}

void openssl_free(void* block, char const*, int)
{
    std::free(block);
}

// Run a part of OpenSSL's start-up: true when it succeeded.
bool start_openssl(auto start)
{
    openssl_starting = true;
    auto const started = start() == 1;
    openssl_starting = false;
    return started;
}

// Whether an OpenSSL error is an allocation failure: OpenSSL's own, or
// the C library's for a file OpenSSL opens.
bool names_allocation_failure(unsigned long code)
{
    if (ERR_SYSTEM_ERROR(code))
        return ERR_GET_REASON(code) == ENOMEM;
    return ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE;
}

// Whether OpenSSL ran short of memory: one of its allocations failed, or
// its error queue, which this empties, says one did.
bool openssl_out_of_memory()
{
    auto found = openssl_allocation_failed;
    while (auto const code = ERR_get_error())
        found = found || names_allocation_failure(code);
    return found;
}

// The reason the exception being handled gives. Rethrown with `throw;`,
// which, unlike std::rethrow_exception, allocates nothing.
std::string_view current_reason() noexcept
{
    if (!std::current_exception())
        return "unexpected error";
    try {
        throw;
    } catch (std::bad_alloc const&) {
        return out_of_memory;
    } catch (std::exception const& e) {
        // Asio throws OpenSSL's reason where it cannot set up a connection.
        return openssl_out_of_memory() ? out_of_memory : std::string_view(e.what());
    } catch (...) {
        return "unexpected error";
    }
}

// The lower layer's reason for a failed step.
std::string describe(beast::error_code const& ec)
{
    if (ec == beast::error::timeout)
        return "timed out after " + std::to_string(step_limit.count()) + "s";
    return ec.message();
}

// The reason a step over TLS failed: out of memory wherever OpenSSL ran
// short, as whatever else fails then may follow from that; for a
// certificate that did not verify, OpenSSL's verdict, as the handshake's
// own error only says "certificate verify failed", followed by what is
// wrong with the trust store that SSL_CERT_FILE and SSL_CERT_DIR name, if
// anything; else the lower layer's.
std::string describe_tls(beast::error_code const& ec, SSL const* tls)
{
    auto const tls_error = ec.category() == asio::error::get_ssl_category();
    // Asio takes the first error of OpenSSL's queue into ec.
    auto const failed_allocation = tls_error && names_allocation_failure(ec.value());
    auto const verdict = SSL_get_verify_result(tls);
    if (openssl_out_of_memory() || failed_allocation || verdict == X509_V_ERR_OUT_OF_MEM)
        return std::string(out_of_memory);
    if (tls_error && verdict != X509_V_OK) {
        // Reading the trust settings can run OpenSSL short in turn: then
        // nothing sure can be said of them, but the verdict stands.
        auto settings = describe_trust_settings();
        if (openssl_out_of_memory())
            settings.clear();
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict) + settings;
    }
    return describe(ec);
}

// Why setting OpenSSL up failed: the reason of the first queued error, or
// out of memory where OpenSSL ran short, or where it queued no error at
// all: with the fixed arguments given here, only a want of memory makes
// these calls fail, and it can take the memory for the error with it.
std::string openssl_reason()
{
    auto const code = ERR_peek_error();
    auto const* const reason = ERR_reason_error_string(code);
    if (openssl_out_of_memory() || code == 0)
        return std::string(out_of_memory);
    return reason != nullptr ? reason : "unknown error";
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
    // The rest of OpenSSL's start-up (its configuration, the error texts),
    // which the new context would otherwise run.
    if (!start_openssl([] { return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr); }))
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

// A run out of memory ends with its line, wherever the allocation fails:
// operator new calls the new handler below rather than throw
// std::bad_alloc, which Asio could not always take (Boost 1.74 starts an
// operation in a noexcept function). OpenSSL allocates with malloc and
// reports a failure as its own (openssl_out_of_memory()). An exception
// that nothing can take ends the run with its line too, at once, before
// any unwinding. Both are in place before any static object is made: one
// of Asio's allocates. Asio's TLS support (asio::ssl::context, which
// Beast's TLS stream must be given) makes sure that its start-up object
// exists before main, and that object allocates twice. The program cannot
// do without it: Beast's stream takes no TLS context of OpenSSL's own.
[[gnu::constructor(101)]] void set_failure_handlers()
{
    std::set_new_handler([] { end_run(out_of_memory); });
    std::set_terminate([] { end_run(current_reason()); });
}

}  // namespace

int main()
{
    // A reset connection or a closed standard error must not kill us.
    std::signal(SIGPIPE, SIG_IGN);

    // OpenSSL allocates through functions that note a failure, set before
    // it allocates anything.
    CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free);

    // Skip OpenSSL's clean-up at exit: it frees only what the end of the
    // process frees anyway, and costs a twentieth of a run. The portable
    // executable reads no OpenSSL configuration file: on another system the
    // file is written for that system's OpenSSL and may name modules built
    // against it (providers, engines), which would load a second OpenSSL
    // and C library into a static program.
    auto const init = OPENSSL_INIT_NO_ATEXIT | (SHOWSETTINGS_PORTABLE ? OPENSSL_INIT_NO_LOAD_CONFIG : 0);
    if (!start_openssl([init] { return OPENSSL_init_crypto(init, nullptr); }))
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
