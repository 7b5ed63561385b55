#pragma once
// Spare curl easy handles of one client, kept for reuse.

#include <mutex>
#include <vector>

#include "curl_handles.hpp"

namespace vc::detail {

// Taken by senders on any thread, given back on the strand.
class EasyPool {
public:
    EasyPtr take();  // a spare handle or a new one; null when curl cannot make one
    void give_back(EasyPtr e);

private:
    std::mutex lock_;
    std::vector<EasyPtr> spare_;  // already reset
};

}  // namespace vc::detail
