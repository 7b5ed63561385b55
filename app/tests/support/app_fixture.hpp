#pragma once
// A test fixture that runs the application core as the desktop would: a temporary HOME with
// its XDG directories, the stand-in service as site and API, a runtime, a main thread and the
// recording shell. setup_app and every command run through the main thread.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "commands.hpp"
#include "dev_service.hpp"
#include "json.hpp"
#include "recording_shell.hpp"
#include "runtime.hpp"
#include "test_support.hpp"

namespace vc::test {

// The key the stand-in service accepts by default.
inline constexpr std::string_view DEV_KEY = "vk-dev-key";

// Writes a file, making its missing parent directories first.
void put_file(const std::filesystem::path& p, const std::string& bytes);

// Every regular file under a directory, by path relative to it, with its bytes.
std::map<std::string, std::string> tree_contents(const std::filesystem::path& root);

// A socket listening on 127.0.0.1:port while it lives; port 0 takes a free one. `bound` says
// whether the port could be taken (someone else may hold it).
class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port);
    ~PortBlocker();
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;
    bool bound() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port that was free a moment ago.
std::uint16_t free_port();

// One HTTP/1.1 request to 127.0.0.1:port (Connection: close): status and body.
struct LocalReply {
    unsigned status = 0;
    std::string body;
};
LocalReply local_request(std::uint16_t port, std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

// The local token of state_doc().
inline constexpr std::string_view TEST_TOKEN =
    "vmc-000102030405060708090a0b0c0d0e0f1011121314151617";

// env.sh as a connection of Claude Code writes it, and as disconnecting leaves it.
std::string claude_env_sh(std::uint16_t port, std::string_view token, std::string_view model,
                          std::string_view small_model);
std::string empty_env_sh(std::string_view token);

// Sources `file` in a real bash with an empty environment but HOME (a scratch directory unless
// `home` is given) and prints the variables.
std::vector<std::string> bash_values(const std::filesystem::path& file,
                                     const std::vector<std::string>& vars,
                                     const std::optional<std::filesystem::path>& home = {});

// Takes the App lock on the runtime and hands the guard out (for rt->block_on).
asio::awaitable<FifoLock<AppState>::Guard> lock_app(std::shared_ptr<App> app);

class AppTest : public ::testing::Test {
protected:
    AppTest();
    ~AppTest() override;

    // The directories of the temporary install.
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path data_dir() const;  // $XDG_DATA_HOME/net.velmora.connect
    std::filesystem::path state_file() const { return data_dir() / "state.json"; }
    std::filesystem::path key_file() const { return data_dir() / "api-key"; }
    std::filesystem::path env_sh() const { return home_ / ".config/velmora-connect/env.sh"; }
    std::filesystem::path env_fish() const { return home_ / ".config/velmora-connect/env.fish"; }

    // Files written before start-up.
    void write_state(const json::Value& state);
    void write_key_file(std::string_view key);
    // A state.json for a linked install: token, port and the key file with DEV_KEY.
    json::Value state_doc(std::uint16_t port, std::optional<json::Value> connection = {});

    // Runs setup_app on the main thread.
    std::expected<void, std::string> start();
    // start(), failing the test on an error.
    void start_ok();
    // Starts an install linked with DEV_KEY (in the key file) on a free port.
    void start_linked();
    // The relay's bound port and the local token.
    std::uint16_t relay_port();
    std::string local_token();

    // A command as the page calls it: dispatched on the main thread, the reply awaited.
    CommandResult call(std::string name, json::Value args = json::Value::object());
    // The same without waiting; nullopt when the dispatcher did not handle the name.
    std::optional<std::future<CommandResult>> call_async(std::string name, json::Value args);

    // Runs fn on a runtime task with the App lock held and gives its result.
    template <class F>
    auto with_state(F fn) -> std::invoke_result_t<F&, AppState&> {
        using R = std::invoke_result_t<F&, AppState&>;
        auto app = handle_.app();
        auto task = [](std::shared_ptr<App> app, F fn) -> asio::awaitable<R> {
            auto st = co_await app->inner.lock();
            if constexpr (std::is_void_v<R>) {
                fn(*st);
                co_return;
            } else {
                co_return fn(*st);
            }
        };
        auto r = rt_->block_on(task(std::move(app), std::move(fn)));
        if (!r)
            throw std::runtime_error("task failed: " + r.error().text());
        if constexpr (!std::is_void_v<R>)
            return std::move(*r);
    }

    // How many requests the stand-in service has served at `path`.
    std::size_t served(std::string_view path);
    // state.json parsed.
    json::Value saved_state() const;
    // Sets PATH for what follows (unset when none).
    static void set_path_var(std::optional<std::string> value);

    TempDir root_;
    std::filesystem::path home_;
    DevService service_;
    bool endpoints_set_;
    std::unique_ptr<Runtime> rt_;
    MainLoop main_;
    RecordingShell shell_{main_};
    AppHandle handle_;
};

}  // namespace vc::test
