// SPDX-License-Identifier: Apache-2.0
/* baseline: the least work that does what showSettings does, for comparison.
 *
 * TCP to 127.0.0.1:13579 with TCP_NODELAY, then (TLS is set up only once
 * connected) TLS 1.2 or later with the service's certificate verified for
 * the address 127.0.0.1, the WebSocket upgrade, one masked text frame, one
 * line on standard error, then the same close as showSettings: our
 * close_notify only, TCP shutdown of the sending side, and discard until
 * the service closes or 1 s has passed. Like showSettings it sets
 * TCP_QUICKACK again after every write, so that a service that leaves
 * Nagle's algorithm on does not hold its 101 until our delayed ACK.
 *
 * Trust anchors come from the hashed directory (SSL_CERT_DIR or OpenSSL's
 * default), which OpenSSL searches per issuer when it needs one. Only if
 * that finds no issuer is the bundle file (SSL_CERT_FILE or the default)
 * loaded, for a second attempt.
 *
 * Build: cc -O2 -Wall -Wextra -o baseline baseline.c -lssl -lcrypto
 */
#define _POSIX_C_SOURCE 200809L

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

/* The service's endpoint: bench/common.sh passes it, from endpoint.env. */
#if !defined(HOST) || !defined(PORT) || !defined(PEER)
#error "HOST, PORT and PEER must name the service's endpoint"
#endif

/* The module the program under comparison names (bench/run.sh passes it). */
#ifndef MODULE
#define MODULE "org.example.accessory"
#endif
static const char payload[] = "{\"module\":\"" MODULE "\",\"method\":\"showSettings\"}";
_Static_assert(sizeof payload - 1 < 126, "the frame below has a 7-bit payload length");
static const char ws_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/* "YYYY/MM/DD HH:MM:SS text\n" on standard error in one write. */
static void log_line(const char* text)
{
    char line[512];
    time_t now = time(NULL);
    struct tm local;
    size_t n;

    localtime_r(&now, &local);
    n = strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
    snprintf(line + n, sizeof line - n, "%s\n", text);
    if (write(STDERR_FILENO, line, strlen(line)) < 0)
        return;
}

static int fail(const char* what)
{
    char text[256];
    snprintf(text, sizeof text, "dial error:%s", what);
    log_line(text);
    return 1;
}

static int handshake_failed(long verdict)
{
    char text[256];
    if (verdict == X509_V_OK)
        return fail("tls handshake with " PEER);
    snprintf(text, sizeof text, "tls handshake with " PEER ": certificate verify failed: %s",
        X509_verify_cert_error_string(verdict));
    return fail(text);
}

/* The value of header `name` in the response head, or NULL. */
static const char* header(const char* head, const char* name, size_t* len)
{
    size_t name_len = strlen(name);
    const char* line = strstr(head, "\r\n");

    while (line != NULL && line[2] != '\r') {
        line += 2;
        if (strncasecmp(line, name, name_len) == 0 && line[name_len] == ':') {
            const char* value = line + name_len + 1;
            const char* end = strstr(value, "\r\n");
            while (*value == ' ' || *value == '\t')
                value++;
            while (end > value && (end[-1] == ' ' || end[-1] == '\t'))
                end--;
            *len = (size_t)(end - value);
            return value;
        }
        line = strstr(line, "\r\n");
    }
    return NULL;
}

/* Whether header `name` holds `token` in its comma-separated list. */
static int has_token(const char* head, const char* name, const char* token)
{
    size_t len, token_len = strlen(token);
    const char* value = header(head, name, &len);
    const char* end;

    if (value == NULL)
        return 0;
    for (end = value + len; value < end;) {
        const char* item_end = memchr(value, ',', (size_t)(end - value));
        const char* item = value;
        if (item_end == NULL)
            item_end = end;
        while (item < item_end && *item == ' ')
            item++;
        if ((size_t)(item_end - item) >= token_len && strncasecmp(item, token, token_len) == 0) {
            const char* rest = item + token_len;
            while (rest < item_end && *rest == ' ')
                rest++;
            if (rest == item_end)
                return 1;
        }
        value = item_end + 1;
    }
    return 0;
}

/* TCP connection to the service with TCP_NODELAY: the socket, or -1. */
static int tcp_connect(void)
{
    struct sockaddr_in addr;
    int one = 1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* After every write to the socket: acknowledge what arrives at once. */
static long quick_ack(
    BIO* bio, int oper, const char* argp, size_t len, int argi, long argl, int ret, size_t* processed)
{
    int one = 1;

    (void)argp, (void)len, (void)argi, (void)argl, (void)processed;
    if (oper == (BIO_CB_WRITE | BIO_CB_RETURN))
        setsockopt((int)BIO_get_fd(bio, NULL), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    return ret;
}

/* TLS handshake on fd, the certificate verified for HOST; 0 on success.
 * On failure fd is closed and *verdict is the verification result. */
static int tls_handshake(SSL_CTX* ctx, int fd, SSL** ssl_out, long* verdict)
{
    SSL* ssl = SSL_new(ctx);
    int ok = ssl != NULL && SSL_set_fd(ssl, fd) == 1;

    *verdict = X509_V_OK;
    if (ok)
        BIO_set_callback_ex(SSL_get_wbio(ssl), quick_ack);
    if (!ok || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), HOST) != 1 || SSL_connect(ssl) != 1) {
        if (ssl != NULL)
            *verdict = SSL_get_verify_result(ssl);
        SSL_free(ssl);
        close(fd);
        return 1;
    }
    *ssl_out = ssl;
    return 0;
}

int main(void)
{
    SSL_CTX* ctx;
    SSL* ssl = NULL;
    int fd;
    long verdict;
    unsigned char key_raw[16], digest[20], mask[4];
    char key[32], accept[32], joined[64], request[256], head[4096];
    unsigned char frame[2 + 4 + sizeof payload - 1];
    size_t used = 0, i, len;
    const char* value;
    struct timespec deadline, now;

    signal(SIGPIPE, SIG_IGN);

    fd = tcp_connect();
    if (fd < 0)
        return fail("connect to " PEER ": connection failed");

    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_dir(ctx) != 1)
        return fail("tls setup");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);

    if (tls_handshake(ctx, fd, &ssl, &verdict) != 0) {
        /* The directory did not have the issuer: try again with the bundle. */
        if (verdict != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
            SSL_CTX_set_default_verify_file(ctx) != 1)
            return handshake_failed(verdict);
        fd = tcp_connect();
        if (fd < 0)
            return fail("connect to " PEER ": connection failed");
        if (tls_handshake(ctx, fd, &ssl, &verdict) != 0)
            return handshake_failed(verdict);
    }

    /* WebSocket upgrade. */
    if (RAND_bytes(key_raw, sizeof key_raw) != 1)
        return fail("random");
    EVP_EncodeBlock((unsigned char*)key, key_raw, sizeof key_raw);
    len = (size_t)snprintf(request, sizeof request,
        "GET / HTTP/1.1\r\n"
        "Host: " PEER "\r\n"
        "Upgrade: websocket\r\n"
        "Connection: upgrade\r\n"
        "Sec-WebSocket-Key: %s\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "\r\n",
        key);
    if (SSL_write(ssl, request, (int)len) != (int)len)
        return fail("websocket upgrade with " PEER ": write failed");

    head[0] = '\0';
    while (strstr(head, "\r\n\r\n") == NULL) {
        int got;
        if (used == sizeof head - 1)
            return fail("websocket: bad handshake");
        got = SSL_read(ssl, head + used, (int)(sizeof head - 1 - used));
        if (got <= 0)
            return fail("websocket upgrade with " PEER ": read failed");
        used += (size_t)got;
        head[used] = '\0';
    }
    memcpy(joined, key, 24);
    memcpy(joined + 24, ws_guid, sizeof ws_guid - 1);
    if (EVP_Digest(joined, 24 + sizeof ws_guid - 1, digest, NULL, EVP_sha1(), NULL) != 1)
        return fail("sha1");
    EVP_EncodeBlock((unsigned char*)accept, digest, sizeof digest);
    value = header(head, "Sec-WebSocket-Accept", &len);
    if (strncmp(head, "HTTP/1.1 101 ", 13) != 0 || !has_token(head, "Upgrade", "websocket") ||
        !has_token(head, "Connection", "upgrade") || value == NULL || len != strlen(accept) ||
        memcmp(value, accept, len) != 0)
        return fail("websocket: bad handshake");

    /* One masked text frame. */
    if (RAND_bytes(mask, sizeof mask) != 1)
        return fail("random");
    frame[0] = 0x81;
    frame[1] = 0x80 | (unsigned char)(sizeof payload - 1);
    memcpy(frame + 2, mask, 4);
    for (i = 0; i < sizeof payload - 1; i++)
        frame[6 + i] = (unsigned char)payload[i] ^ mask[i % 4];
    if (SSL_write(ssl, frame, (int)sizeof frame) != (int)sizeof frame) {
        log_line("write error:send to " PEER ": write failed");
        return 1;
    }
    log_line("Команда отправлена");

    /* Close: our close_notify only, FIN, then drain until EOF or 1 s. */
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    SSL_shutdown(ssl);
    shutdown(fd, SHUT_WR);
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        long left_ms;
        clock_gettime(CLOCK_MONOTONIC, &now);
        left_ms = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
        if (left_ms <= 0 || poll(&pfd, 1, (int)left_ms) <= 0 || read(fd, head, sizeof head) <= 0)
            break;
    }
    close(fd);
    return 0;
}
