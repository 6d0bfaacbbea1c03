// The server side of a relay, driven through the relay's own step over real sockets: the
// input (after its first two bytes) is what the chat server sends, in pieces of the size the
// first byte picks. The second byte's low bit picks the client: one that reads after every
// step, or one that reads only after the server's end, through a small receive buffer. What
// reaches the client must be exactly the plain texts of the frames that fit the format, in
// order; the relay must go on until the server closes, and then end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/blowfish.h"
#include "frame/subkey_tables.h"
#include "relay/relay_traffic.h"

namespace {

bool readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

void drain(int fd, std::string* into) {
    char buf[65536];
    while (readable(fd)) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) return;
        into->append(buf, size_t(got));
    }
}

void write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
        if (put <= 0) std::abort();
        data += put;
        size -= size_t(put);
    }
}

// The frames of the stream, read the simple way: a length of 0 is skipped; a body too
// short for the plain length, or a plain length beyond the ciphertext, yields nothing;
// an unfinished frame at the end yields nothing either.
std::string expected_text(const uint8_t* s, size_t size) {
    std::string text;
    size_t pos = 0;
    while (pos + 2 <= size) {
        const size_t length = size_t(s[pos]) << 8 | s[pos + 1];
        pos += 2;
        if (length == 0) continue;
        if (size - pos < length) break;
        const uint8_t* body = s + pos;
        pos += length;
        if (length < 2) continue;
        const size_t n = size_t(body[length - 2]) | size_t(body[length - 1]) << 8;
        if (n > length - 2) continue;
        std::vector<uint8_t> copy(body, body + length);
        bf_decrypt_blocks(default_subkey_tables(), copy.data(), (length - 2) & ~size_t(7));
        text.append(reinterpret_cast<const char*>(copy.data()), n);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The relay holds all of a stream this long while its client does not read.
    if (size < 2 || size > relay_texts_size - 2) return -1;
    // Piece size: 1 to 255 bytes, or 0 for pieces as large as a frame can be.
    const size_t piece = data[0] ? data[0] : 65537;
    const bool late_client = data[1] & 1;
    const uint8_t* stream = data + 2;
    const size_t stream_size = size - 2;

    int server_pair[2], client_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server_pair) != 0) std::abort();
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_pair) != 0) std::abort();
    const int chat_server = server_pair[1];
    const int irc_client = client_pair[1];
    if (late_client) {
        const int small = 4096;
        (void)::setsockopt(client_pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        (void)::setsockopt(irc_client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    relay_state r;
    if (!open_relay_state(&r, client_pair[0], server_pair[0], &default_subkey_tables(), log_target::none)) std::abort();

    std::string seen;
    for (size_t at = 0; at < stream_size;) {
        const size_t n = stream_size - at < piece ? stream_size - at : piece;
        write_all(chat_server, stream + at, n);
        at += n;
        // The relay takes everything sent so far before the next piece comes.
        while (readable(r.to_texts.source)) {
            pump(&r, &r.to_texts);
            if (r.to_texts.input != relay_input::open) std::abort();  // the server has not closed: the relay goes on
            if (!late_client) drain(irc_client, &seen);
        }
    }
    ::close(chat_server);
    // The server has closed: once the client has taken what was left, its end is passed on.
    for (int step = 0; r.to_texts.output == relay_output::open; ++step) {
        if (step > 100000) std::abort();
        pump(&r, &r.to_texts);
        drain(irc_client, &seen);
    }
    if (r.to_texts.output != relay_output::shut) std::abort();
    drain(irc_client, &seen);

    if (seen != expected_text(stream, stream_size)) std::abort();

    free_relay_state(&r);
    ::close(r.to_texts.source);
    ::close(r.to_texts.sink);
    ::close(irc_client);
    return 0;
}
