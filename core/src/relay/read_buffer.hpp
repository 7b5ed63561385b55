#pragma once
// A read buffer that can tell the reactor the socket is known to be empty.
//
// Asio tries every read on a socket at once before it waits for the socket. For the first read
// of a reply on a pooled connection that try only returns EAGAIN: the liveness check has just
// found the socket empty, and the service cannot answer a request before it has it. Waiting
// for the socket another way re-arms the descriptor, which costs a system call as well. With
// `known_empty` the read skips its first try and waits for the socket's next readiness event,
// at no cost.
//
// Only sound when nothing can have come in unseen since the socket was found empty: anything
// arriving later raises a new edge-triggered event, but an event the reactor took in before the
// read was queued would be lost, so there must be no wait (no return to the reactor) between
// the check and the read. A short read proves nothing: the end of the stream may be waiting
// behind the data.
//
// This replaces the receive step of Asio's own receive operation for this buffer type only;
// it is written against the Boost version the build pins.

#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/version.hpp>

static_assert(BOOST_VERSION == 108100, "the read step below is written for Boost 1.81");

namespace vc::relay_detail {

struct ReadBuffer : boost::asio::mutable_buffer {
    ReadBuffer(boost::asio::mutable_buffer b, bool known_empty)
        : boost::asio::mutable_buffer(b), known_empty(known_empty) {}
    bool known_empty;
};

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
          flags_(flags),
          skip_try_(buffer.known_empty) {}

    // As Asio's own step, except that the immediate try of a known-empty socket is left out:
    // not done, so the operation is queued for the next event.
    static status do_perform(reactor_op* base) {
        auto* o = static_cast<reactive_socket_recv_op_base*>(base);
        if (o->skip_try_) {
            o->skip_try_ = false;
            return not_done;
        }
        bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
        if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(),
                                            o->flags_, stream, o->ec_, o->bytes_transferred_))
            return not_done;
        return stream && o->bytes_transferred_ == 0 ? done_and_exhausted : done;
    }

private:
    socket_type socket_;
    socket_ops::state_type state_;
    mutable_buffer buffer_;
    socket_base::message_flags flags_;
    bool skip_try_;
};

}  // namespace boost::asio::detail
