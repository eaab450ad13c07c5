// A TCP port for one client at a time, never blocking: bound to loopback
// unless told otherwise; a second client is told why and closed; a client
// that connects and closes at once (a port probe) leaves the port as free as
// before. Reads and writes go through it, so that a client going away at any
// point is a disconnection, never a signal or an error for the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vbapp {

class TcpListener {
public:
    // Throws vb::Error "<what>: cannot listen on HOST:PORT: reason" (a port in use, say).
    TcpListener(const std::string& what, const std::string& host, uint16_t port);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    uint16_t port() const { return port_; }  // the one bound (port 0 asks for any)
    bool connected() const { return client_ >= 0; }

    // Takes a waiting client if there is none, and turns away the others.
    void accept_pending();
    // Up to `max` bytes the client sent, without waiting; 0 when none (or
    // when the client went, which closes it).
    size_t read(char* buf, size_t max);
    // Sends what fits without waiting; false when the client went (or could not keep up).
    bool write(const char* data, size_t n);
    void drop_client();

private:
    std::string what_;
    int listen_ = -1, client_ = -1;
    uint16_t port_ = 0;
};

}  // namespace vbapp
