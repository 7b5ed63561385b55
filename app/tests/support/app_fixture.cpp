/*
 * Builds the test environment for the application core and the helpers its tests share. AppTest's
 * members come up in declaration order: a temporary HOME and XDG directories, the site and API
 * variables pointed at the DevService, a runtime, a main loop, the recording shell and the
 * application handle. setup_app and each command run through main_, and state is read under the
 * App lock via with_state on the runtime. Free helpers cover loopback ports, raw HTTP requests,
 * directory snapshots, the expected env.sh text and reading shell variables back through bash.
 */
#include "app_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "config.hpp"
#include "setup.hpp"

namespace vc::test {

namespace {

// Bounds how long call() waits for a command's reply; SOCKET_TIMEOUT_MS bounds each poll while
// local_request reads the response.
constexpr auto REPLY_TIMEOUT = std::chrono::seconds(60);
constexpr auto SOCKET_TIMEOUT_MS = 20'000;

// Points HOME and the XDG directories into the temporary tree, before any thread starts.
std::filesystem::path make_home(const std::filesystem::path& root) {
    auto home = root / "home";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    return home;
}

// Returns true only so it can run as the initializer of endpoints_set_, after service_ has its URL
// and before rt_ starts threads that might read the variables.
bool point_at(const DevService& service) {
    ::setenv("VELMORA_CONNECT_SITE", service.base_url().c_str(), 1);
    ::setenv("VELMORA_CONNECT_API", service.base_url().c_str(), 1);
    return true;
}

std::unique_ptr<Runtime> start_runtime() {
    auto rt = Runtime::start(4, 2);
    // A failed start becomes an exception carrying the runtime's error text, so the fixture never
    // runs without a runtime.
    if (!rt)
        throw std::runtime_error("runtime: " + rt.error().text());
    return std::move(*rt);
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the socket is closed before throwing, so a refused port leaks no descriptor.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

}  // namespace

asio::awaitable<FifoLock<AppState>::Guard> lock_app(std::shared_ptr<App> app) {
    co_return co_await app->inner.lock();
}

void put_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, bytes);
}

std::map<std::string, std::string> tree_contents(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error_code overloads never throw: a missing root or an unreadable entry ends the walk,
    // and what was gathered so far is returned.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file())
            out[std::filesystem::relative(it->path(), root).string()] = read_file(it->path());
        else if (it->is_directory())
            out[std::filesystem::relative(it->path(), root).string() + "/"] = "";
    }
    return out;
}

PortBlocker::PortBlocker(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // As the relay binds: a port left in TIME_WAIT counts as free.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // If the port is already held, fd_ stays -1 and bound() reports false instead of throwing.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    fd_ = fd;
    port_ = ntohs(addr.sin_port);
}

PortBlocker::~PortBlocker() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::uint16_t free_port() {
    // The blocker closes its socket when this returns, so the port is free again, though anything
    // may take it before the caller binds it.
    PortBlocker b(0);
    if (!b.bound())
        throw std::runtime_error("no free port");
    return b.port();
}

LocalReply local_request(std::uint16_t port, std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
    int fd = connect_loopback(port);
    // connection: close makes the server end the stream, which is what ends the read loop below at
    // EOF.
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" +
                      "host: 127.0.0.1:" + std::to_string(port) + "\r\nconnection: close\r\n";
    for (const auto& [name, value] : headers)
        req += name + ": " + value + "\r\n";
    req += "content-length: 0\r\n\r\n";
    for (std::size_t sent = 0; sent < req.size();) {
        // Loops until every byte is sent; MSG_NOSIGNAL makes a closed peer show up as an error
        // here instead of raising SIGPIPE.
        ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("send");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or poll error ends the read with whatever has arrived.
        if (::poll(&p, 1, SOCKET_TIMEOUT_MS) <= 0)
            break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    LocalReply reply;
    // The status is read from fixed offsets of the status line: "HTTP/1.1 404 Not Found" gives
    // substr(9, 3) = "404". A reply of 12 bytes or fewer leaves status at 0.
    if (raw.size() > 12)
        reply.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
    // The body is the raw bytes after the blank line; without one, body stays empty.
    if (auto at = raw.find("\r\n\r\n"); at != std::string::npos)
        reply.body = raw.substr(at + 4);
    return reply;
}

std::string empty_env_sh(std::string_view token) {
    const std::string t(token);
    // Each variable is unset only while it still holds this token, so values that a user set by
    // hand survive sourcing the file.
    return "# Velmora Connect writes this file: Connect fills it, Disconnect empties it.\n"
           "# It is read by terminals when they open, so it never changes a terminal that is "
           "already open.\n"
           "if [ \"${ANTHROPIC_AUTH_TOKEN:-}\" = '" +
           t +
           "' ]; then unset ANTHROPIC_BASE_URL "
           "ANTHROPIC_AUTH_TOKEN ANTHROPIC_MODEL ANTHROPIC_DEFAULT_HAIKU_MODEL; fi\n"
           "if [ \"${VELMORA_CONNECT_TOKEN:-}\" = '" +
           t + "' ]; then unset VELMORA_CONNECT_TOKEN; fi\n";
}

std::string claude_env_sh(std::uint16_t port, std::string_view token, std::string_view model,
                          std::string_view small_model) {
    // The connected file is the disconnected text followed by the exports, so sourcing it first
    // clears any earlier values carrying this token.
    return empty_env_sh(token) +
           "export ANTHROPIC_BASE_URL='http://127.0.0.1:" + std::to_string(port) +
           "'\nexport ANTHROPIC_AUTH_TOKEN='" + std::string(token) + "'\nexport ANTHROPIC_MODEL='" +
           std::string(model) + "'\nexport ANTHROPIC_DEFAULT_HAIKU_MODEL='" +
           std::string(small_model) + "'\n";
}

std::vector<std::string> bash_values(const std::filesystem::path& file,
                                     const std::vector<std::string>& vars,
                                     const std::optional<std::filesystem::path>& home) {
    TempDir scratch;
    // Sources the file, then prints each variable on its own line; ":-" makes an unset variable
    // print as an empty line, so the output keeps one line per variable.
    std::string script = ". '" + file.string() + "'\nprintf '%s\\n'";
    for (const auto& v : vars)
        script += " \"${" + v + ":-}\"";
    script += "\n";
    const auto script_path = scratch.path() / "show.sh";
    write_file(script_path, script);
    // env -i starts bash with nothing but HOME, and --norc --noprofile stop startup files from
    // adding values.
    const std::string cmd = "env -i HOME='" + home.value_or(scratch.path()).string() +
                            "' /bin/bash --norc --noprofile '" + script_path.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr)
        throw std::runtime_error("popen");
    std::string text;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    ::pclose(p);
    std::vector<std::string> out;
    std::size_t at = 0;
    // Splits on newlines without adding an empty last element: "a\n\nb\n" gives "a", "" and "b".
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Relies on the members' declaration order: home_ and endpoints_set_ set the environment before
// rt_ starts its threads, and handle_ is built last on shell_ and the runtime.
AppTest::AppTest()
    : home_(make_home(root_.path())),
      endpoints_set_(point_at(service_)),
      rt_(start_runtime()),
      handle_(shell_, *rt_) {}

AppTest::~AppTest() {
    // Work still queued for the main thread is dropped, then the record goes before the runtime
    // that its lock, signal and clients were built on.
    main_.stop();
    // A weak_ptr watches the record without keeping it alive, so expiry below shows when every
    // holder is gone.
    std::weak_ptr<App> app;
    if (handle_.has_app())
        app = handle_.app();
    handle_.unmanage();
    // The record's last holders are tasks on the runtime, which a loaded machine may run late;
    // the bound is against a hang only.
    (void)eventually([&] { return app.expired(); }, std::chrono::seconds(120));
    // The runtime goes only after the record has gone, or after the 120-second bound has run out.
    rt_.reset();
}

std::filesystem::path AppTest::data_dir() const {
    return home_ / ".local/share" / APP_IDENTIFIER;
}

void AppTest::write_state(const json::Value& state) {
    std::filesystem::create_directories(data_dir());
    write_file(state_file(), json::dump_pretty(state));
}

void AppTest::write_key_file(std::string_view key) {
    std::filesystem::create_directories(data_dir());
    write_file(key_file(), std::string(key));
}

json::Value AppTest::state_doc(std::uint16_t port, std::optional<json::Value> connection) {
    json::Value v = json::Value::object();
    v["install_id"] = "00112233445566778899aabbccddeeff";
    v["local_token"] = TEST_TOKEN;
    v["relay_port"] = port;
    v["lang"] = nullptr;
    v["email_masked"] = "a***@example.com";
    // With no connection given, the field is written as JSON null.
    v["connection"] = connection ? std::move(*connection) : json::Value(nullptr);
    return v;
}

std::expected<void, std::string> AppTest::start() {
    // main_.run executes setup_app on the main thread and returns its result to the calling test
    // thread.
    return main_.run([this] { return setup_app(handle_); });
}

void AppTest::start_ok() {
    auto started = start();
    ASSERT_TRUE(started) << started.error();
}

void AppTest::start_linked() {
    // The state and key files must exist before start_ok, because setup_app reads them at
    // start-up.
    write_state(state_doc(free_port()));
    write_key_file(DEV_KEY);
    start_ok();
}

std::uint16_t AppTest::relay_port() {
    // Reads the port the relay actually bound, under the App lock on a runtime task.
    return with_state([](AppState& s) { return s.relay.port; });
}

std::string AppTest::local_token() {
    return with_state([](AppState& s) { return s.state.local_token; });
}

std::optional<std::future<CommandResult>> AppTest::call_async(std::string name, json::Value args) {
    // The promise is held in a shared_ptr so the reply callback stays copyable and keeps the
    // promise alive until it is answered.
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto reply = done->get_future();
    CommandCall c{std::move(name), std::move(args),
                  [done](CommandResult r) { done->set_value(std::move(r)); }};
    const bool handled = main_.run(
        [this, c = std::move(c)]() mutable { return dispatch_command(handle_, std::move(c)); });
    // When the dispatcher doesn't know the name, the callback is never called and the future would
    // never be ready, so none is returned.
    if (!handled)
        return std::nullopt;
    return reply;
}

CommandResult AppTest::call(std::string name, json::Value args) {
    // The name is copied before it is moved into the call, so the error messages can still name
    // it.
    const std::string what = name;
    auto reply = call_async(std::move(name), std::move(args));
    if (!reply)
        throw std::runtime_error("command not handled: " + what);
    // Without a ready reply within REPLY_TIMEOUT the test throws instead of hanging.
    if (reply->wait_for(REPLY_TIMEOUT) != std::future_status::ready)
        throw std::runtime_error("no reply from " + what);
    return reply->get();
}

std::size_t AppTest::served(std::string_view path) {
    const auto log = json::Value::parse(service_.requests());
    const auto& counts = log["counts"];
    const auto found = counts.find(path);
    // A path the service never served is missing from "counts" and yields 0.
    return found == counts.end() ? 0 : found->get<std::size_t>();
}

json::Value AppTest::saved_state() const {
    return json::Value::parse(read_file(state_file()));
}

void AppTest::set_path_var(std::optional<std::string> value) {
    // With no value, PATH is removed entirely instead of being set to an empty string.
    if (value)
        ::setenv("PATH", value->c_str(), 1);
    else
        ::unsetenv("PATH");
}

}  // namespace vc::test
