/*
 * Opens a listening IPv4 TCP socket and hands out its connections as plain descriptors, which the
 * caller then owns and closes. The constructor either leaves the socket listening or throws with
 * the descriptor already closed. While one client is served, take_over polls the same listening
 * socket without waiting and uses accept, gone and send_all to swap in a newcomer or turn it away.
 */
#include "app/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io/error.h"

namespace vbapp {

Listener::Listener(const std::string& what, const std::string& host, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw vb::Error(what + ": cannot open a socket: " + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        ::close(fd_);
        throw vb::Error(what + ": '" + host + "' is not an IPv4 address");
    }
    loopback_ = (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
        // Copied before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(fd_);
        throw vb::Error(what + ": cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
    }
    // With port 0 the system has just chosen the port, so it is read back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

int Listener::accept(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    // An interrupted poll is restarted only for an endless wait; a timed one returns -1 early
    // instead of starting its full timeout again.
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR && timeout_ms < 0);
    if (r <= 0) return -1;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return -1;
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
}

bool Listener::gone(int fd, int wait_ms) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    if (!(p.revents & POLLRDHUP)) return false;
    // The peer's end is in; whatever it sent before it is still to be read.
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

bool Listener::send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

int Listener::take_over(int held, bool held_spoke, const std::string& refusal) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return -1;
    char c;
    // Peeking leaves any bytes in place for the code that serves the client.
    const bool silent = !held_spoke && ::recv(held, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    // A client that closed and connected again: its old connection's end may
    // trail the new one by a moment.
    if (silent || gone(held, 200)) {
        return accept(0);
    }
    for (int other; (other = accept(0)) >= 0;) {
        send_all(other, refusal);
        ::close(other);
    }
    return -1;
}

}  // namespace vbapp
