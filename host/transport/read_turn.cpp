#include "host/transport/read_turn.hpp"

#include <utility>

namespace host::transport {

ReadTurn::ReadTurn(Clock& clock) : given_up_(clock), over_(clock) {}

ReadTurn::Read::Read(ReadTurn& turn) : turn_(turn), behind_close_(turn.holder_ == Holder::close) {
    if (behind_close_)
        turn_.read_waiting_ = true;
    else
        turn_.holder_ = Holder::read;
}

ReadTurn::Read::~Read() {
    // A read cancelled while it waits leaves the close reading on for its answer; one cancelled
    // after the hand-over gives back the turn, and the message nobody will take.
    if (behind_close_ && turn_.read_waiting_) {
        turn_.read_waiting_ = false;
        return;
    }
    if (turn_.holder_ == Holder::read) turn_.holder_ = Holder::nobody;
    turn_.handed_.reset();
}

Async<std::optional<ReadTurn::Message>> ReadTurn::Read::handed_over(Duration recheck) {
    while (turn_.holder_ == Holder::close) {
        const bool woken = co_await turn_.given_up_.wait_for(recheck);
        (void)woken;
    }
    if (turn_.read_waiting_) {
        // The close ended with nothing to hand over: the turn is free, and this read's.
        turn_.read_waiting_ = false;
        turn_.holder_ = Holder::read;
    }
    co_return std::exchange(turn_.handed_, std::nullopt);
}

ReadTurn::CloseRead::CloseRead(ReadTurn& turn) : turn_(turn), holds_(turn.holder_ == Holder::nobody) {
    if (holds_) turn_.holder_ = Holder::close;
}

ReadTurn::CloseRead::~CloseRead() {
    if (!holds_) return;
    holds_ = false;
    turn_.holder_ = Holder::nobody;
    turn_.given_up_.notify_all();
}

bool ReadTurn::CloseRead::hand_over(const Message& message) {
    if (!holds_ || !turn_.read_waiting_) return false;
    turn_.handed_ = message;
    turn_.read_waiting_ = false;
    turn_.holder_ = Holder::read;
    holds_ = false;
    turn_.given_up_.notify_all();
    return true;
}

}  // namespace host::transport
