/*
 * Puts an acceptor into the listening state on an address only this machine reaches.
 */
#include "emulator/loopback.hpp"

namespace emulator {

unsigned short listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
    using tcp = boost::asio::ip::tcp;
    const tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Port 0 was bound, so the real number is known only now.
    return acceptor.local_endpoint().port();
}

}  // namespace emulator
