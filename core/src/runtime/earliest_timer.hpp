#pragma once
// A timer that only ever needs to wake at the earliest of the times it is asked for: a request
// for a time no earlier than the one armed changes nothing, an earlier one re-arms it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vc {

namespace asio = boost::asio;

// A member of the object that owns it (`Owner`, held by a shared_ptr) and used on one thread
// or strand only: the timer's own executor.
class EarliestTimer {
public:
    using Clock = std::chrono::steady_clock;

    explicit EarliestTimer(const asio::any_io_executor& ex) : timer_(ex) {}
    EarliestTimer(const EarliestTimer&) = delete;
    EarliestTimer& operator=(const EarliestTimer&) = delete;

    // Makes sure the timer fires by `when`. When it fires, `on_time(owner)` runs, unless a
    // later call re-armed it first or the owner is gone; the timer is then unarmed.
    template <class Owner, class OnTime>
    void wake_by(Clock::time_point when, std::weak_ptr<Owner> owner, OnTime on_time) {
        if (armed_ && armed_at_ <= when)
            return;
        armed_ = true;
        armed_at_ = when;
        const auto generation = ++generation_;
        timer_.expires_at(when);
        timer_.async_wait([this, owner = std::move(owner), generation,
                           on_time = std::move(on_time)](const boost::system::error_code& ec) {
            // Checked before `this` is touched: the timer lives as long as its owner.
            auto held = owner.lock();
            if (!held || ec == asio::error::operation_aborted || generation != generation_)
                return;
            armed_ = false;
            on_time(*held);
        });
    }

private:
    asio::steady_timer timer_;
    bool armed_ = false;
    Clock::time_point armed_at_{};
    std::uint64_t generation_ = 0;
};

}  // namespace vc
