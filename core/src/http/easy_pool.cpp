#include "easy_pool.hpp"

#include <cstddef>
#include <utility>

namespace vc::detail {

namespace {

// Easy handles kept for reuse; more than this are freed.
constexpr std::size_t MAX_SPARE_HANDLES = 64;

}  // namespace

EasyPtr EasyPool::take() {
    {
        std::lock_guard lock(lock_);
        if (!spare_.empty()) {
            EasyPtr e = std::move(spare_.back());
            spare_.pop_back();
            return e;
        }
    }
    return EasyPtr(curl_easy_init());
}

void EasyPool::give_back(EasyPtr e) {
    // Forgets every option, so nothing points into the finished transfer any more.
    curl_easy_reset(e.get());
    std::lock_guard lock(lock_);
    if (spare_.size() < MAX_SPARE_HANDLES)
        spare_.push_back(std::move(e));
}

}  // namespace vc::detail
