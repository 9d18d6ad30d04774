// SPDX-License-Identifier: Apache-2.0
// showSettings-stub-service: a stand-in for the service showSettings talks to.
//
// Listens on 127.0.0.1:13579, serves one client after another over TLS and
// WebSocket, and prints each message it receives on standard output, one
// line per message. Failures of a client go to standard error and the
// service keeps serving. SIGINT or SIGTERM stops it with status 0. It
// serves the certificate it is given, or one it makes, with a throwaway CA
// to trust.
//
// Usage: showSettings-stub-service --cert CHAIN.pem --key KEY.pem [--nagle]
//        showSettings-stub-service --make-certificates DIR [--nagle]

// First: Asio's awaitable.hpp of Boost 1.74 uses std::exchange without
// including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include "throwaway_pki.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Where the program connects (endpoint.env).
constexpr auto host = SHOWSETTINGS_HOST;
constexpr unsigned short port = SHOWSETTINGS_PORT;

// Time limits: the TLS handshake and the upgrade each, a client that sends
// nothing, and our side of the closing.
constexpr auto handshake_limit = 10s;
constexpr auto idle_limit = 30s;
constexpr auto close_limit = 1s;

using websocket_stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Complete an operation in a coroutine with its error code stored in ec,
// not thrown as an exception.
auto with_error(beast::error_code& ec)
{
    return asio::redirect_error(asio::use_awaitable, ec);
}

constexpr auto usage_text = "usage: showSettings-stub-service --cert CHAIN.pem --key KEY.pem [--nagle]\n"
                            "       showSettings-stub-service --make-certificates DIR [--nagle]\n"
                            "\n"
                            "Stand-in for the local service: listens on " SHOWSETTINGS_AUTHORITY " (TLS and\n"
                            "WebSocket) and prints each message it receives on standard output.\n"
                            "\n"
                            "  --cert FILE  server certificate chain, PEM, server certificate first\n"
                            "  --key FILE   private key of the server certificate, PEM\n"
                            "  --make-certificates DIR\n"
                            "               make a throwaway certificate authority and a certificate\n"
                            "               for 127.0.0.1 that it issued, and serve that: DIR (made\n"
                            "               if need be) gets server.crt, server.key and, once the\n"
                            "               service listens, ca.crt, the authority to trust (as\n"
                            "               SSL_CERT_FILE=DIR/ca.crt); its key is kept nowhere\n"
                            "  --nagle      leave Nagle's algorithm on, as many services do (by\n"
                            "               default small replies such as the 101 go out at once)\n"
                            "\n"
                            "Stop it with SIGINT (Ctrl-C) or SIGTERM.\n";

// The certificates that --make-certificates makes: the authority's
// certificate, to trust, and the server's, with its key.
struct throwaway_certificates {
    throwaway_pki::certificate_ptr ca;
    throwaway_pki::certificate_ptr server;
    throwaway_pki::key_ptr server_key;
};

// Print the usage to standard error and end with status 2.
[[noreturn]] void usage_error(std::string_view problem)
{
    std::cerr << "showSettings-stub-service: " << problem << "\n\n" << usage_text;
    std::exit(2);  // NOLINT(concurrency-mt-unsafe): while reading the command line, the one thread
}

// Print one failure line to standard error.
void report(std::string_view what, beast::error_code const& ec)
{
    std::cerr << "showSettings-stub-service: " << what << ": " << ec.message() << std::endl;
}

// Keep a payload on one line: control characters, and in binary frames
// also backslashes and bytes outside ASCII, become \xNN escapes.
std::string printable(std::string_view payload, bool text)
{
    std::string out;
    out.reserve(payload.size());
    for (auto const c : payload) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || (!text && (byte == '\\' || byte >= 0x80))) {
            char escape[5];
            (void)std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

// Make a throwaway CA and a certificate for 127.0.0.1 that it issued. The
// CA's key ends here, so it can issue nothing else.
throwaway_certificates make_certificates()
{
    auto const ca_key = throwaway_pki::make_key();
    throwaway_certificates made;
    made.ca = throwaway_pki::make_certificate({.organization = "showSettings stand-in",
                                                  .common_name = "showSettings stand-in throwaway CA",
                                                  .is_ca = true},
        ca_key.get());
    made.server_key = throwaway_pki::make_key();
    made.server = throwaway_pki::make_certificate({.organization = "showSettings stand-in",
                                                      .common_name = host,
                                                      .subject_alt_name = std::string("IP:") + host},
        made.server_key.get(), made.ca.get(), ca_key.get());
    return made;
}

// Serve one client: TLS handshake, WebSocket upgrade, then print every
// message until the client goes away.
asio::awaitable<void> serve(tcp::socket socket, ssl::context& ctx)
{
    beast::error_code ignored;
    auto const client = socket.remote_endpoint(ignored);
    auto const who = "client " + client.address().to_string() + ":" + std::to_string(client.port());
    websocket_stream ws(std::move(socket), ctx);
    auto& tcp_layer = beast::get_lowest_layer(ws);

    // Do the TLS handshake within its limit.
    tcp_layer.expires_after(handshake_limit);
    beast::error_code ec;
    co_await ws.next_layer().async_handshake(ssl::stream_base::server, with_error(ec));
    if (ec) {
        report(who + ": tls handshake", ec);
        co_return;
    }

    // Hand the time limits over to the WebSocket stream.
    tcp_layer.expires_never();
    ws.set_option(websocket::stream_base::timeout{handshake_limit, idle_limit, false});

    // Accept the upgrade on any path.
    co_await ws.async_accept(with_error(ec));
    if (ec) {
        report(who + ": websocket upgrade", ec);
        co_return;
    }

    // Print each message, flushing each line.
    beast::flat_buffer buffer;
    for (;;) {
        auto const size = co_await ws.async_read(buffer, with_error(ec));
        if (ec == websocket::error::closed)
            co_return;  // closing handshake done, connection torn down
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
            break;  // the client ended TLS or TCP without a close frame
        if (ec) {
            report(who + ": read", ec);
            co_return;
        }
        auto const payload = beast::buffers_to_string(buffer.data());
        std::cout << "received " << (ws.got_text() ? "text" : "binary") << ": "
                  << printable(payload, ws.got_text()) << std::endl;
        buffer.consume(size);
    }

    // Answer the client's close_notify with ours, then close.
    tcp_layer.expires_after(close_limit);
    co_await ws.next_layer().async_shutdown(with_error(ignored));
    tcp_layer.socket().close(ignored);
}

// Accept clients one after another.
asio::awaitable<void> listen(tcp::acceptor& acceptor, ssl::context& ctx, bool nagle)
{
    for (;;) {
        beast::error_code ec;
        auto socket = co_await acceptor.async_accept(with_error(ec));
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            report("accept", ec);
            continue;
        }
        // Answer at once: with Nagle's algorithm on, the 101 can wait for
        // the client's delayed acknowledgement of the session tickets.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(!nagle), ignored);
        co_await serve(std::move(socket), ctx);
    }
}

int run_service(int argc, char* argv[])
{
    // Read --cert, --key, --make-certificates and --nagle.
    std::string cert_file;
    std::string key_file;
    std::string certificates_dir;
    bool nagle = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << usage_text;
            return EXIT_SUCCESS;
        }
        if (arg == "--nagle") {
            nagle = true;
            continue;
        }
        if (arg != "--cert" && arg != "--key" && arg != "--make-certificates")
            usage_error("unknown argument \"" + std::string(arg) + "\"");
        if (i + 1 == argc || *argv[i + 1] == '\0')
            usage_error(
                std::string(arg) + " needs a " + (arg == "--make-certificates" ? "directory" : "file name"));
        (arg == "--cert" ? cert_file : arg == "--key" ? key_file : certificates_dir) = argv[++i];
    }
    auto const make = !certificates_dir.empty();
    if (make && (!cert_file.empty() || !key_file.empty()))
        usage_error("--make-certificates takes the place of --cert and --key");
    if (!make && (cert_file.empty() || key_file.empty()))
        usage_error("both --cert and --key are required, or --make-certificates");

    // A client that resets the connection must not kill us.
    (void)std::signal(SIGPIPE, SIG_IGN);

    // Make the certificates, and write the server's: the CA's waits until
    // the service listens, so that a script can wait for it.
    std::filesystem::path const dir = certificates_dir;
    throwaway_certificates made;
    if (make) {
        try {
            std::filesystem::create_directories(dir);
            made = make_certificates();
            throwaway_pki::write_pem(dir / "server.crt", made.server.get());
            throwaway_pki::write_pem(dir / "server.key", made.server_key.get());
        } catch (std::exception const& e) {
            std::cerr << "showSettings-stub-service: cannot make the certificates: " << e.what() << std::endl;
            return EXIT_FAILURE;
        }
        cert_file = (dir / "server.crt").string();
        key_file = (dir / "server.key").string();
    }

    // Load the certificate chain and its key; TLS 1.2 at least.
    ssl::context ctx(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    ctx.use_certificate_chain_file(cert_file, ec);
    if (ec) {
        report("cannot use certificate chain " + cert_file, ec);
        return EXIT_FAILURE;
    }
    ctx.use_private_key_file(key_file, ssl::context::pem, ec);
    if (ec) {
        report("cannot use private key " + key_file, ec);
        return EXIT_FAILURE;
    }

    // Listen on the service's address.
    asio::io_context io(1);
    tcp::endpoint const endpoint(asio::ip::make_address_v4(host), port);
    tcp::acceptor acceptor(io);
    if (acceptor.open(endpoint.protocol(), ec); !ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        report("cannot listen on " SHOWSETTINGS_AUTHORITY, ec);
        return EXIT_FAILURE;
    }

    // Listening: now the CA to trust.
    if (make) {
        try {
            throwaway_pki::write_pem(dir / "ca.crt", made.ca.get());
        } catch (std::exception const& e) {
            std::cerr << "showSettings-stub-service: " << e.what() << std::endl;
            return EXIT_FAILURE;
        }
        std::cerr << "showSettings-stub-service: the CA to trust: " << (dir / "ca.crt").string() << std::endl;
    }

    // Stop on SIGINT or SIGTERM.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code const& error, int signal_number) {
        if (error)
            return;
        std::cerr << "showSettings-stub-service: stopping on signal " << signal_number << std::endl;
        io.stop();
    });

    // Serve until stopped.
    asio::co_spawn(io, listen(acceptor, ctx, nagle), [](std::exception_ptr const& failure) {
        // Let nothing end the service silently.
        if (failure)
            std::rethrow_exception(failure);
    });
    std::cerr << "showSettings-stub-service: listening on " SHOWSETTINGS_AUTHORITY
              << (nagle ? " (Nagle's algorithm on)" : "") << std::endl;
    io.run();
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char* argv[])
{
    // An unexpected failure, an exception out of the service, ends it with
    // its reason rather than in std::terminate.
    try {
        return run_service(argc, argv);
    } catch (std::exception const& e) {
        std::cerr << "showSettings-stub-service: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "showSettings-stub-service: an unknown exception" << std::endl;
    }
    return EXIT_FAILURE;
}
