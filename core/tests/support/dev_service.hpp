#pragma once
// The stand-in Velmora service as a child process of a test: started on an ephemeral port of
// 127.0.0.1, stopped when the object goes away.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vc::test {

struct RawReply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class DevService {
public:
    // Starts the program at VC_DEV_SERVICE_BIN (or `program`) with "--port 0" and the extra
    // arguments, and waits for its "listening on" line. Throws std::runtime_error on failure.
    explicit DevService(std::vector<std::string> extra_args = {});
    DevService(std::string program, std::vector<std::string> extra_args);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:PORT", no trailing slash

    // Sends a control document to POST /__control; throws unless the service accepts it.
    void control(std::string_view json);
    // The service's record of the requests it served (GET /__control), as JSON text.
    std::string requests();

    // A plain blocking HTTP/1.1 request on a fresh connection (Connection: close).
    RawReply request(std::string_view method, std::string_view target, std::string_view body = {},
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

    // Stops the child now (SIGTERM, then SIGKILL if it lingers); also done by the destructor.
    void stop();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace vc::test
