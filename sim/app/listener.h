// A TCP port the board serves one client at a time (the debugger, a console).
// Port probes (nc -z, wait-for-port loops, IDE launchers) connect and close at
// once, or connect and say nothing: such a connection never keeps the place
// from the client that follows it.
#pragma once

#include <cstdint>
#include <string>

namespace vbapp {

class Listener {
public:
    // Listens on host:port (port 0: one the system picks); throws vb::Error
    // "WHAT: cannot listen on HOST:PORT: why" when it cannot.
    Listener(const std::string& what, const std::string& host, uint16_t port);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return port_; }
    bool loopback() const { return loopback_; }
    int fd() const { return fd_; }

    // A connection, waiting up to timeout_ms for one (-1: as long as it takes); -1 if none.
    int accept(int timeout_ms);

    // Called while `held` is served, with whether it has sent anything yet.
    // Connections waiting meanwhile: when `held` has gone (closed, reset) or
    // is a silent probe, the first of them is returned to take its place (the
    // caller closes `held`); else each is sent `refusal` and closed, and -1
    // returned: `held` stays.
    int take_over(int held, bool held_spoke, const std::string& refusal);

    // Whether the peer of a connection has closed or reset it (nothing read).
    static bool gone(int fd, int wait_ms = 0);
    // Writes all of `s` (false when the peer has gone).
    static bool send_all(int fd, const std::string& s);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    bool loopback_ = true;
};

}  // namespace vbapp
