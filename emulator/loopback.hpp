// The emulator's servers (the CDN, the REST and gateway fronts) listen on 127.0.0.1 only.
#pragma once
#include <boost/asio/ip/tcp.hpp>

namespace emulator {

// Opens `acceptor` on 127.0.0.1 at a port the system picks and starts listening; returns the port.
unsigned short listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace emulator
