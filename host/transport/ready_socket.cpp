#include "host/transport/ready_socket.hpp"

#include <utility>

namespace host::transport::ready_socket_detail {

#if defined(HOST_READY_SOCKET_ON_THE_REACTOR)

// The loop's record of a socket notes, for each kind of wait, whether one may complete at once:
// readiness the loop saw there that no wait of that kind has met since. For the socket's
// exceptional waits, which nothing queues on this socket, the note is set by any error or hang-up
// the loop sees, and by nothing else but the socket's registration. The record keeps the note and
// its lock to itself; the one way C++ leaves open to a private member is to name it as the
// argument of an explicit instantiation, which the template hands on to a friend function.
namespace {

template <class Tag, typename Tag::type Member>
struct ReactorRecordOpening {
    friend typename Tag::type member(Tag) { return Member; }
};

struct MayCompleteAtOnce {
    using type = bool (reactor::descriptor_state::*)[reactor::max_ops];
    friend type member(MayCompleteAtOnce);
};

struct RecordLock {
    using type = asio::detail::conditionally_enabled_mutex reactor::descriptor_state::*;
    friend type member(RecordLock);
};

template struct ReactorRecordOpening<MayCompleteAtOnce, &reactor::descriptor_state::try_speculative_>;
template struct ReactorRecordOpening<RecordLock, &reactor::descriptor_state::mutex_>;

}  // namespace

bool take_hang_up(Socket& socket) {
    reactor::descriptor_state* record = socket.reactor_data();
    if (!record) return false;
    asio::detail::conditionally_enabled_mutex::scoped_lock lock(record->*member(RecordLock{}));
    return std::exchange((record->*member(MayCompleteAtOnce{}))[reactor::except_op], false);
}

#endif

}  // namespace host::transport::ready_socket_detail
