/*
 * Serves one TCP client at a time from a caller that polls. The constructor binds and listens;
 * after that the caller calls accept_pending regularly to take a client, and read and write to
 * exchange bytes with it. All of them share client_, which is -1 when nobody is connected and goes
 * back to that on any disconnection.
 */
#include "app/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io/error.h"

namespace vbapp {

TcpListener::TcpListener(const std::string& what, const std::string& host, uint16_t port) : what_(what) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0) throw vb::Error(what + ": cannot open a socket: " + std::strerror(errno));
    // No SO_REUSEADDR: a port another program holds is refused, not shared.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Only dotted addresses pass: a name such as "localhost" is refused, as nothing is looked up.
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        ::close(listen_);
        throw vb::Error(what + ": '" + host + "' is not an IPv4 address");
    }
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) {
        // Kept before close, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(listen_);
        throw vb::Error(what + ": cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
    }
    // Reads back the port the system chose when 0 was asked for.
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

TcpListener::~TcpListener() {
    drop_client();
    if (listen_ >= 0) ::close(listen_);
}

// May be called with no client, or twice.
void TcpListener::drop_client() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
}

void TcpListener::accept_pending() {
    for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Usually nobody is waiting; any other failure ends the loop too.
        if (fd < 0) return;
        if (client_ < 0) {
            client_ = fd;
            continue;
        }
        // Is the one we have still there? A probe that closed at once is not,
        // nor one that went with bytes we have not read yet.
        pollfd p{client_, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP))) {
            drop_client();
            client_ = fd;
            continue;
        }
        const std::string busy = what_ + ": another client is connected; one at a time\r\n";
        [[maybe_unused]] ssize_t w = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }
}

// max must be above 0: recv returns 0 for an empty buffer, which would pass for a disconnection.
size_t TcpListener::read(char* buf, size_t max) {
    if (client_ < 0) return 0;
    const ssize_t n = ::recv(client_, buf, max, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    // "Nothing yet" and an interrupted call keep the client; end of stream and other errors drop
    // it.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) drop_client();
    return 0;
}

// On false a first part may already have been sent, and the client may still be connected.
bool TcpListener::write(const char* data, size_t n) {
    while (client_ >= 0 && n > 0) {
        const ssize_t w = ::send(client_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            data += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        // Gone, or not reading: the board does not wait for a client.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        drop_client();
    }
    return client_ >= 0;
}

}  // namespace vbapp
