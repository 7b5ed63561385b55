#pragma once
// The stand-in service: its parts behind one lock, and the dispatcher that routes a request to
// the part it is for. Kept apart from the HTTP server so the server stays a thin Beast loop and
// nothing here needs Asio.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "api_keys.hpp"
#include "catalogue_data.hpp"
#include "control.hpp"
#include "device_login.hpp"
#include "exchange.hpp"
#include "model_api.hpp"
#include "request_log.hpp"

namespace devsvc {

class Service {
public:
    Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Applies a control document (the body of POST /__control, or the flags turned into one).
    // Returns an error text when the document is not usable; earlier members stay applied.
    std::optional<std::string> apply_control(const Json& doc);

    void set_port(std::uint16_t port);
    Reply handle(const Request& req);

private:
    Reply handle_locked(const Request& req);
    Reply route(const Request& req);

    std::mutex mutex_;
    RequestLog log_;
    ApiKeys keys_;
    CatalogueData catalogue_;
    DeviceLogin device_login_{keys_};
    ModelApi model_api_{keys_, catalogue_};
    Control control_{{&log_, &keys_, &catalogue_, &device_login_, &model_api_}, log_};
};

}  // namespace devsvc
