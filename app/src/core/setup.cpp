#include "setup.hpp"

#include <chrono>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "adapter.hpp"
#include "api.hpp"
#include "config.hpp"
#include "env.hpp"
#include "health_monitor.hpp"
#include "http_client.hpp"
#include "keystore.hpp"
#include "paths.hpp"
#include "random.hpp"
#include "relay.hpp"
#include "tray_actions.hpp"

namespace vc {

namespace {

using SetupResult = std::expected<void, std::string>;

constexpr std::string_view UNKNOWN_PATH = "unknown path";

std::unexpected<std::string> setup_error(std::string_view text) {
    return std::unexpected(std::string(text));
}

bool directory_followed(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

// The loaded State, or a fresh one saved at once; the error is that save's.
IoResult<State> load_or_create_state(const std::filesystem::path& data_dir) {
    if (auto loaded = load_state(data_dir))
        return std::move(*loaded);
    State fresh = fresh_state();
    if (auto saved = save_state(fresh, data_dir); !saved)
        return std::unexpected(saved.error());
    return fresh;
}

std::expected<HttpClient, HttpError> build_api_client(const asio::any_io_executor& ex) {
    install_tls_provider();
    HttpClientSettings settings;
    settings.user_agent = std::string(USER_AGENT);
    settings.connect_timeout = std::chrono::seconds(15);
    settings.total_timeout = std::chrono::seconds(30);
    return HttpClient::create(ex, std::move(settings));
}

// A stored connection is written again when the relay moved or when it still carries a backup
// record of a known tool. Returns whether State must be saved.
bool reapply_stored_connection(AppState& st, std::uint16_t old_port) {
    const bool port_changed = st.relay.port != old_port;
    auto& stored = st.state.connection;
    if (!stored)
        return port_changed;
    const bool old_backup = stored->backup.has_value() && adapter_by_id(stored->tool) != nullptr;
    if (!old_backup && !port_changed)
        return false;

    Connection conn = std::move(*stored);
    stored.reset();
    // A failure keeps the old record, backup included, without a message.
    stored = reapply_connection(setup_context(st), std::move(conn));
    return true;
}

}  // namespace

State fresh_state() {
    State s;
    s.install_id = random_hex(16);
    s.local_token = std::string(LOCAL_TOKEN_PREFIX) + "-" + random_hex(24);
    s.relay_port = DEFAULT_RELAY_PORT;
    return s;
}

ShellFlags detect_shells(const std::optional<std::string>& path_var,
                         const std::filesystem::path& home) {
    std::vector<std::filesystem::path> dirs;
    if (path_var)
        dirs = split_path_var(*path_var);
    for (const char* fixed : {"/bin", "/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"})
        dirs.emplace_back(fixed);

    ShellFlags flags;
    flags.bash = program_in_dirs(dirs, "bash") || path_exists(home / ".bashrc");
    flags.zsh = program_in_dirs(dirs, "zsh") || path_exists(home / ".zshrc");
    flags.fish = program_in_dirs(dirs, "fish") || directory_followed(home / ".config/fish");
    return flags;
}

std::expected<void, std::string> setup_app(const AppHandle& app) {
    // 1. The data directory.
    const auto platform_data = user_data_dir();
    if (!platform_data)
        return setup_error(UNKNOWN_PATH);
    const auto app_data_dir = *platform_data / APP_IDENTIFIER;
    {
        std::error_code ec;
        std::filesystem::create_directories(app_data_dir, ec);
        if (ec)
            return setup_error(IoError::from_code(ec).text());
    }

    // 2. The user's directories.
    const auto home = home_dir();
    if (!home)
        return setup_error(UNKNOWN_PATH);
    Paths paths{*home, user_config_dir(), user_data_dir()};

    // 3. Shells, looked up once.
    const ShellFlags shells = detect_shells(read_path_var(), paths.home);

    // 4. Endpoints, read only here.
    Endpoints endpoints = endpoints_from_env();

    // 5. State: a broken or missing file is replaced without a message.
    auto state = load_or_create_state(app_data_dir);
    if (!state)
        return setup_error(state.error().text());

    // 6. The key: keychain first, then the key file.
    auto key_dir = std::make_shared<const std::filesystem::path>(app_data_dir);
    StoredApiKey stored = load_stored_api_key(app_data_dir);

    // 7. The relay, on the runtime; the main thread waits until it is bound.
    auto started =
        app.runtime().block_on(start_relay(state->local_token, endpoints.api, state->relay_port));
    if (!started)
        return setup_error(started.error().text());
    if (!*started)
        return setup_error(started->error().text());
    RelayHandle relay = std::move(**started);

    // 8. The relay's key and the port it bound.
    relay.shared->set_api_key(stored.key);
    const std::uint16_t old_port = state->relay_port;
    state->relay_port = relay.port;

    // 9. The service client; failing to build it is fatal, not a setup error.
    HttpClient api_client = VC_MUST(build_api_client(app.runtime().executor()), "http client");

    // 10. The record.
    AppState st;
    st.relay = std::move(relay);
    st.app_data_dir = app_data_dir;
    st.paths = std::move(paths);
    st.endpoints = std::move(endpoints);
    st.shells = shells;
    st.api_client = std::move(api_client);
    st.key_dir = std::move(key_dir);
    st.state = std::move(*state);
    st.api_key = std::move(stored.key);
    st.stored_in = stored.stored_in;

    // 11. The stored connection, when the port or an old backup record calls for it.
    if (reapply_stored_connection(st, old_port)) {
        if (auto saved = save_state(st.state, st.app_data_dir); !saved)
            return setup_error(saved.error().text());
    }

    // 12. The tray icon.
    if (auto tray = create_tray_icon(app, st); !tray)
        return setup_error(tray.error());

    // 13. Register App.
    app.manage(std::make_shared<App>(app.runtime().executor(), std::move(st)));

    // 14. The health monitor, detached for the life of the process.
    app.runtime().spawn(run_health_monitor(app));
    return {};
}

}  // namespace vc
