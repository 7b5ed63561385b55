/*
 * Applies control documents: an optional reset first, then each member offered to Control itself
 * and then to the parts in turn until one claims it. Control also owns the default reply delay and
 * the scripted routes, keyed by exact path. take_route hands out a route's spec and counts down
 * its optional times. A GET returns the request log and changes nothing.
 */
#include "control.hpp"

#include <fmt/format.h>

#include "reply_spec.hpp"
#include "request_log.hpp"

namespace devsvc {

std::expected<std::uint64_t, std::string> number_member(std::string_view key, const Json& value) {
    // Only unsigned integers pass; negative numbers and fractions such as 1.5 get the error.
    if (!value.is_number_unsigned())
        return std::unexpected(fmt::format("{} must be a number", key));
    return value.get<std::uint64_t>();
}

Control::Control(std::vector<ControlTarget*> parts, const RequestLog& log)
    : parts_(std::move(parts)), log_(log) {}

void Control::reset() {
    delay_ = std::chrono::milliseconds(0);
    routes_.clear();
}

std::expected<bool, std::string> Control::apply(std::string_view key, const Json& value) {
    if (key == "delay_ms") {
        auto n = number_member(key, value);
        if (!n)
            return std::unexpected(std::move(n.error()));
        delay_ = std::chrono::milliseconds(*n);
        return true;
    }
    if (key != "routes")
        return false;
    if (!value.is_object())
        return std::unexpected("routes must be an object keyed by path");
    for (const auto& [path, spec] : value.items()) {
        if (spec.is_null()) {
            routes_.erase(path);
            continue;
        }
        // The spec is tried on a scratch reply so that a bad one is rejected now rather than when
        // a request hits it. Routes applied earlier in this member stay set.
        Reply probe;
        if (auto err = apply_spec(spec, probe))
            return std::unexpected(fmt::format("{}: {}", path, *err));
        Route route{spec, std::nullopt};
        // Without an unsigned times, the route answers every request to its path.
        if (spec.contains("times") && spec["times"].is_number_unsigned())
            route.times = spec["times"].get<std::uint64_t>();
        routes_[path] = std::move(route);
    }
    return true;
}

std::optional<std::string> Control::apply_document(const Json& doc) {
    if (!doc.is_object())
        return "the control document must be an object";
    // reset runs before any other member, wherever it appears. So {"reset":true,"delay_ms":50}
    // ends with a 50 ms delay in any member order.
    if (doc.contains("reset") && doc["reset"] == true) {
        reset();
        for (auto* part : parts_)
            part->reset();
    }
    for (const auto& [key, value] : doc.items()) {
        if (key == "reset")
            continue;
        // Each member belongs to one part at most.
        auto taken = apply(key, value);
        // Parts are only offered the member while it is still unclaimed and no error has occurred.
        // A member that nobody claims is an error.
        for (auto* part : parts_)
            if (taken && !*taken)
                taken = part->apply(key, value);
        if (!taken)
            return std::move(taken.error());
        if (!*taken)
            return fmt::format("unknown control member {}", key);
    }
    return std::nullopt;
}

Reply Control::reply(const Request& req) {
    if (req.method == "GET")
        return json_reply(200, log_.document());
    if (req.method != "POST")
        return error_reply(405, "invalid_request_error", "use GET or POST");
    auto doc = Json::parse(req.body, nullptr, false);
    if (doc.is_discarded())
        return error_reply(400, "invalid_request_error", "body is not JSON");
    if (auto err = apply_document(doc))
        return error_reply(400, "invalid_request_error", *err);
    return json_reply(200, Json{{"ok", true}});
}

std::optional<Json> Control::take_route(const std::string& path) {
    if (routes_.empty())
        return std::nullopt;
    auto it = routes_.find(path);
    if (it == routes_.end())
        return std::nullopt;
    Json spec = it->second.spec;
    // A route with times 2 is returned on two takes and erased on the second one.
    if (it->second.times && --*it->second.times == 0)
        routes_.erase(it);
    return spec;
}

}  // namespace devsvc
