#pragma once
// A read buffer whose reads learn from the kernel whether they emptied the socket.
//
// Asio tries every read on a socket at once before it waits for the socket, and only a read of
// nothing (the end of the stream) makes it wait for the next readiness event first. So each
// read that follows a reply (the caller's next request, the service's answer, the next event
// of a stream) begins with a try that only returns EAGAIN. Waiting for the socket another way
// re-arms the descriptor, a system call as well.
//
// With TCP_INQ set on the socket, each read also says how much is left in the socket (an end
// of stream waiting behind the data counts as one byte). A read that leaves nothing is
// reported to the reactor as having drained the socket, in the same step as the read itself:
// the next read then waits for the socket's next event, which anything arriving later raises,
// without trying first. A short read alone would prove nothing, since the end of the stream
// may be waiting behind the data. Without the option (an older kernel) reads behave as Asio's.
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

struct ReadBuffer : boost::asio::mutable_buffer {
    explicit ReadBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
};

// Asks the kernel to say, with each read, what is left to read; failing that, reads only lose
// the shortcut.
inline void report_what_is_left(boost::asio::ip::tcp::socket& socket) {
    int on = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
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
                return stream ? done_and_exhausted : done;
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
                int left = 0;
                std::memcpy(&left, CMSG_DATA(c), sizeof left);
                if (left == 0)
                    return done_and_exhausted;
            }
            return done;
        }
    }

private:
    socket_type socket_;
    socket_ops::state_type state_;
    mutable_buffer buffer_;
    socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
