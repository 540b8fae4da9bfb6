#pragma once
// Listening sockets of the tests' own servers, on 127.0.0.1 only.

#include <functional>

namespace orbelle::test {

// A socket listening on a free port of 127.0.0.1 (SOCK_CLOEXEC, plus
// `extraType` such as SOCK_NONBLOCK); -1 when one cannot be had. `prepare`
// runs on the socket before it listens (options accepted sockets inherit) and
// answers whether that worked. `port` gets the port.
int listenOnLoopback(int* port, int extraType = 0,
                     const std::function<bool(int fd)>& prepare = {});

}  // namespace orbelle::test
