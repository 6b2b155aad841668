// Whose turn it is to read one WebSocket connection. One reader at a time: a caller's read, or a
// close reading for its peer's answer while no read is in progress. A read begun while the close
// reads waits for it, takes the next message the close reads (handed over with the turn) and reads
// on from there; try_read() stays out while anyone reads. A close that finds a read in progress
// leaves the reading to it, and waits for it to meet the end.
#pragma once
#include "host/clock.hpp"
#include "host/transport/wss_connection.hpp"

#include <optional>

namespace host::transport {

class ReadTurn {
public:
    using Message = WssConnection::Message;

    explicit ReadTurn(Clock& clock);
    ReadTurn(const ReadTurn&) = delete;
    ReadTurn& operator=(const ReadTurn&) = delete;

    // Someone reads: a caller's read (or one waiting for the close), or the close for its answer.
    bool taken() const { return holder_ != Holder::nobody; }

    // A caller's read, from its beginning to its end: it holds the turn at once, or stands behind
    // the close reading for its answer. The turn is given back when it ends, cancelled or not.
    class Read {
    public:
        explicit Read(ReadTurn& turn);
        ~Read();
        Read(const Read&) = delete;
        Read& operator=(const Read&) = delete;

        // The close holds the turn: this read waits for it (handed_over()).
        bool behind_close() const { return behind_close_; }
        // Waits until the close gives the turn up, looking again every `recheck`; then the message
        // the close read for this read (valid until the next read), or none: the close ended
        // without one, and this read reads on itself.
        Async<std::optional<Message>> handed_over(Duration recheck);

    private:
        ReadTurn& turn_;
        bool behind_close_ = false;
    };

    // A close reading for its peer's answer: it holds the turn when nobody reads, until it ends or
    // hands the turn to a read that begins meanwhile.
    class CloseRead {
    public:
        explicit CloseRead(ReadTurn& turn);
        ~CloseRead();
        CloseRead(const CloseRead&) = delete;
        CloseRead& operator=(const CloseRead&) = delete;

        // False when a read was in progress: that read meets the answer, not this close.
        bool holds() const { return holds_; }
        // The close read `message`: a read waiting behind it takes the message and the turn (true);
        // with none waiting the message is nobody's, and the close reads on (false).
        bool hand_over(const Message& message);

    private:
        ReadTurn& turn_;
        bool holds_ = false;
    };

    // Reading met its end (the peer's close frame, or a failure): a close waiting for it goes on.
    void reading_over() { over_.notify_all(); }
    // A close whose answer another read is to meet: waits for reading_over(), at most `limit`.
    Async<bool> wait_reading_over(Duration limit) { return over_.wait_for(limit); }

private:
    enum class Holder { nobody, read, close };
    Holder holder_ = Holder::nobody;
    bool read_waiting_ = false;      // a read stands behind the close
    std::optional<Message> handed_;  // what the close read for it
    Wakeup given_up_;                // the close gave the turn up
    Wakeup over_;
};

}  // namespace host::transport
