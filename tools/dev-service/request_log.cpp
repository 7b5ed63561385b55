/*
 * Keeps a copy of the latest requests plus a count per path of every request recorded, and renders
 * both as JSON for control reads. `record` adds to both, `document` renders them, and `reset`
 * empties them.
 */
#include "request_log.hpp"

#include <cstddef>

namespace devsvc {
namespace {

constexpr std::size_t REQUEST_LOG_LIMIT = 200;
constexpr std::size_t LOGGED_BODY_LIMIT = 256 * 1024;

}  // namespace

void RequestLog::record(const Request& req) {
    // The count is raised before trimming, so it still includes requests later dropped from the
    // deque.
    ++counts_[req.path];
    Request logged = req;
    if (logged.body.size() > LOGGED_BODY_LIMIT)
        logged.body.resize(LOGGED_BODY_LIMIT);
    requests_.push_back(std::move(logged));
    // The 201st record drops the oldest entry.
    if (requests_.size() > REQUEST_LOG_LIMIT)
        requests_.pop_front();
}

Json RequestLog::document() const {
    Json counts = Json::object();
    for (const auto& [path, n] : counts_)
        counts[path] = n;
    Json requests = Json::array();
    for (const auto& r : requests_)
        requests.push_back(request_json(r));
    return Json{{"requests", std::move(requests)}, {"counts", std::move(counts)}};
}

void RequestLog::reset() {
    requests_.clear();
    counts_.clear();
}

}  // namespace devsvc
