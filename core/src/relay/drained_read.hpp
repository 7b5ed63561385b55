#pragma once
// Reads that learn from the kernel whether they emptied the socket, so that the next read waits
// for the socket's next event instead of trying first and finding nothing.
//
// Asio tries every read at once before it waits, and only a read of nothing (the end of the
// stream) makes it wait for the next readiness event first. So each read that follows a reply
// (the caller's next request, the service's answer) would begin with a try that only returns
// EAGAIN. With TCP_INQ set, each read also says how much is left (an end of stream waiting
// behind the data counts as one byte); one that left nothing tells the reactor so, in the same
// step as the read, and anything arriving later raises a new edge.
//
// A pending reset is not counted in what is left, and its edge may be the one that brought the
// data. So such a read marks its socket `recheck`: before the next wait, either a write must
// have gone out (a pending reset fails it) or a plain try must find the socket empty
// (read_now). Without the option (an older kernel) reads behave as Asio's own.
//
// This replaces the receive step of Asio's own receive operation for this buffer type only;
// it is written against the Boost version the build pins.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

static_assert(BOOST_VERSION == 108100, "the read step below is written for Boost 1.81");

namespace vc::relay_detail {

// What a socket's reads left behind them. Touched only on the socket's own thread.
struct ReadMark {
    // The last read emptied the socket and told the reactor so: a reset that came with it
    // has not been seen.
    bool recheck = false;

    // `n` bytes went out: a reset waiting unseen would have failed the write.
    void wrote(std::size_t n) {
        if (n != 0)
            recheck = false;
    }
};

struct ReadBuffer : boost::asio::mutable_buffer {
    ReadBuffer(boost::asio::mutable_buffer b, ReadMark& mark)
        : boost::asio::mutable_buffer(b), mark(&mark) {}
    ReadMark* mark;
};

// Asks the kernel to say, with each read, what is left to read; failing that, reads only lose
// the shortcut.
inline void report_what_is_left(boost::asio::ip::tcp::socket& socket) {
    int on = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

// The try a read makes before it may wait, when the last read left `mark.recheck`: true with
// its result when it found data, the end or an error; false when the socket is empty, and the
// wait that follows is then sound.
template <class Socket>
bool read_now(Socket& socket, ReadMark& mark, boost::asio::mutable_buffer b,
              boost::system::error_code& ec, std::size_t& n) {
    if (!mark.recheck)
        return false;
    n = socket.read_some(b, ec);
    if (ec == boost::asio::error::would_block) {
        mark.recheck = false;
        return false;
    }
    return true;
}

}  // namespace vc::relay_detail

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<vc::relay_detail::ReadBuffer> : public reactor_op {
public:
    reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                                 socket_ops::state_type state,
                                 const vc::relay_detail::ReadBuffer& buffer,
                                 socket_base::message_flags flags, func_type complete_func)
        : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
          socket_(socket),
          state_(state),
          buffer_(buffer),
          mark_(buffer.mark),
          flags_(flags) {}

    // As Asio's own step, with "exhausted" also for a read that left nothing in the socket.
    static status do_perform(reactor_op* base) {
        auto* o = static_cast<reactive_socket_recv_op_base*>(base);
        const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
        iovec iov{o->buffer_.data(), o->buffer_.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        for (;;) {
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(o->socket_, &msg, o->flags_ | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return not_done;
                o->ec_ =
                    boost::system::error_code(errno, boost::asio::error::get_system_category());
                o->bytes_transferred_ = 0;
                return done;
            }
            o->ec_ = boost::system::error_code();
            o->bytes_transferred_ = static_cast<std::size_t>(n);
            if (n == 0 && stream) {
                o->ec_ = boost::asio::error::eof;
                return done_and_exhausted;
            }
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != IPPROTO_TCP || c->cmsg_type != TCP_CM_INQ)
                    continue;
                int left = 1;
                std::memcpy(&left, CMSG_DATA(c), sizeof left);
                if (left == 0 && stream) {
                    o->mark_->recheck = true;
                    return done_and_exhausted;
                }
            }
            return done;
        }
    }

private:
    socket_type socket_;
    socket_ops::state_type state_;
    mutable_buffer buffer_;
    vc::relay_detail::ReadMark* mark_;
    socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
