/*
 * Serialises the service's parts behind one mutex and sends each request to the control, model
 * API, catalogue or device login handler. A scripted route from the control may replace or amend
 * the reply. The control's delay fills in any reply that sets none.
 */
#include "service.hpp"

#include <chrono>

#include "reply_spec.hpp"

namespace devsvc {
namespace {

Reply with_default_delay(Reply reply, std::chrono::milliseconds delay) {
    // A reply that already carries a nonzero delay keeps it.
    if (reply.delay.count() == 0)
        reply.delay = delay;
    return reply;
}

}  // namespace

std::optional<std::string> Service::apply_control(const Json& doc) {
    std::lock_guard lock(mutex_);
    return control_.apply_document(doc);
}

void Service::set_port(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    device_login_.set_port(port);
}

Reply Service::handle(const Request& req) {
    // These paths are neither logged nor counted, and their reply is built after the lock is
    // released.
    if (keeps_no_state(req.path)) {
        std::optional<Json> spec;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            spec = control_.take_route(req.path);
            delay = control_.delay();
        }
        return with_default_delay(scripted_reply(spec, [&] { return stateless_reply(req); }),
                                  delay);
    }
    std::lock_guard lock(mutex_);
    // The delay is read after the reply: a control document may have just set it.
    Reply reply = handle_locked(req);
    return with_default_delay(std::move(reply), control_.delay());
}

Reply Service::handle_locked(const Request& req) {
    // Control requests return before logging, so they never appear in the log or counts, and no
    // scripted route applies.
    if (req.path == "/__control")
        return control_.reply(req);
    log_.record(req);
    return scripted_reply(control_.take_route(req.path), [&] { return route(req); });
}

Reply Service::route(const Request& req) {
    if (req.path.starts_with("/v1/"))
        return model_api_.reply(req);
    if (req.path == "/api/models-public")
        return catalogue_.public_reply(req);
    // Every path not matched above falls to device login.
    return device_login_.reply(req);
}

}  // namespace devsvc
