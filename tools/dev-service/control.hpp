#pragma once
// The control document (POST /__control, and the flags turned into one): applied member by
// member to the parts of the stand-in, plus the two members that belong to no endpoint, the
// reply delay and the scripted routes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange.hpp"

namespace devsvc {

class RequestLog;

// A part of the stand-in that the control document sets.
class ControlTarget {
public:
    virtual ~ControlTarget() = default;
    // Back to the defaults (the "reset" member).
    virtual void reset() = 0;
    // Takes one member: false when it is not this part's, an error text when its value is not
    // usable.
    virtual std::expected<bool, std::string> apply(std::string_view key, const Json& value) {
        (void)key;
        (void)value;
        return false;
    }
};

// A member whose value is a non-negative integer.
std::expected<std::uint64_t, std::string> number_member(std::string_view key, const Json& value);

class Control : public ControlTarget {
public:
    // `parts` and `log` outlive the Control.
    Control(std::vector<ControlTarget*> parts, const RequestLog& log);

    // Applies a control document, `reset` first, then the members in order. Returns an error
    // text when the document is not usable; earlier members stay applied.
    std::optional<std::string> apply_document(const Json& doc);
    // GET /__control (the request log) and POST /__control (a document).
    Reply reply(const Request& req);

    // The route spec for this exact path, if any; a route with `times` is used up here.
    std::optional<Json> take_route(const std::string& path);
    // The wait before every reply that sets no delay of its own.
    std::chrono::milliseconds delay() const { return delay_; }

    void reset() override;
    std::expected<bool, std::string> apply(std::string_view key, const Json& value) override;

private:
    struct Route {
        Json spec;
        std::optional<std::uint64_t> times;
    };

    std::vector<ControlTarget*> parts_;
    const RequestLog& log_;
    std::chrono::milliseconds delay_{0};
    std::map<std::string, Route> routes_;
};

}  // namespace devsvc
