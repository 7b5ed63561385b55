#pragma once
// Reply specs: the objects of the control document that script a reply (in `routes` and as
// `poll` steps).

#include <optional>
#include <string>

#include "exchange.hpp"

namespace devsvc {

// Whether the reply description names a status or a body, and so replaces the normal reply.
bool spec_replaces(const Json& spec);

// Applies a reply description to `reply`, the path's normal reply: one that names a status or a
// body replaces it, any other only adds to it. Returns an error text when it is not usable.
std::optional<std::string> apply_spec(const Json& spec, Reply& reply);

// The reply of a path that may have a scripted route. A spec that replaces the reply keeps the
// normal handler (and its side effects, such as consuming a poll step) from running.
template <class Normal>
Reply scripted_reply(const std::optional<Json>& spec, Normal&& normal) {
    if (!spec)
        return normal();
    Reply reply = spec_replaces(*spec) ? Reply{} : normal();
    apply_spec(*spec, reply);  // checked when the route was set
    return reply;
}

}  // namespace devsvc
