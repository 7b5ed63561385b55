// The real program on an X display of its own with a session bus and an unlocked keyring
// (with-keyring.sh, on-xvfb.sh), a temporary HOME and the stand-in service: its window, page,
// bridge, relay and state, a second launch, a stale socket, a failing setup, the tray's quit,
// and the page driven from the keyboard while state.json cannot be saved.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "dev_service.hpp"
#include "exec_args.hpp"
#include "json.hpp"
#include "machine_lock.hpp"
#include "test_support.hpp"
#include "tray_host.hpp"
#include "window_manager.hpp"

extern char** environ;

namespace vc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string SOCKET_PATH = "/tmp/net_velmora_connect_si.sock";

// A child process with its standard output and error read into one text.
class Process {
public:
    // `input`: the child's standard input, when not the test's.
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& cwd, int input = -1) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        const ExecArgs exec(argv, env);
        started_ = Clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            if (input >= 0)
                ::dup2(input, 0);
            rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            if (::chdir(cwd.c_str()) != 0)
                ::_exit(127);
            ::execve(exec.program(), exec.argv(), exec.envp());
            ::_exit(127);
        }
        ::close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                std::lock_guard lock(mutex_);
                output_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            output_done_ = true;
            output_cv_.notify_all();
        });
    }

    ~Process() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait(5s);
        }
        if (reader_.joinable())
            reader_.join();
    }

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

    bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = 30s) {
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            if (output().find(text) != std::string::npos)
                return true;
            if (exited())
                return output().find(text) != std::string::npos;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool exited() {
        if (status_)
            return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            exited_at_ = Clock::now();
        }
        return status_.has_value();
    }

    // The wait status once it has ended, none when it is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (!exited() && Clock::now() < end)
            std::this_thread::sleep_for(2ms);
        // The child's last words may still be in the pipe when it is reaped; a process it left
        // behind may hold the pipe open, so the wait for them is short.
        if (status_) {
            std::unique_lock lock(mutex_);
            output_cv_.wait_for(lock, 2s, [this] { return output_done_; });
        }
        return status_;
    }
    Clock::time_point exited_at() const { return exited_at_; }

private:
    pid_t pid_ = -1;
    Clock::time_point started_;
    Clock::time_point exited_at_;
    std::optional<int> status_;
    std::mutex mutex_;
    std::condition_variable output_cv_;
    bool output_done_ = false;
    std::string output_;
    std::thread reader_;
};

// Standard output of a shell command.
std::string capture(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return {};
    std::string out;
    char buf[1024];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// The visible top-level windows titled "Velmora Connect".
std::vector<std::string> app_windows() {
    std::vector<std::string> ids;
    const std::string out =
        capture("xdotool search --onlyvisible --name '^Velmora Connect$' 2>/dev/null");
    std::size_t at = 0;
    while (at < out.size()) {
        auto nl = out.find('\n', at);
        if (nl == std::string::npos)
            nl = out.size();
        if (nl > at)
            ids.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    return ids;
}

std::pair<int, int> window_size(const std::string& id) {
    const std::string info = capture("xwininfo -id " + id);
    auto number_after = [&](const std::string& label) {
        const auto at = info.find(label);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
    };
    return {number_after("Width:"), number_after("Height:")};
}

bool socket_answers(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The names (/proc's 15-character command names) of the processes below `pid`.
std::vector<std::string> descendant_names(pid_t pid) {
    std::map<pid_t, std::vector<std::pair<pid_t, std::string>>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat;
        try {
            stat = read_file(entry.path() / "stat");
        } catch (const std::exception&) {
            continue;
        }
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const pid_t ppid = std::atoi(stat.c_str() + close + 4);  // ") S <ppid>"
        children[ppid].emplace_back(std::stoi(name), stat.substr(open + 1, close - open - 1));
    }
    std::vector<std::string> names;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (const auto& [child, comm] : children[p]) {
            names.push_back(comm);
            todo.push_back(child);
        }
    }
    return names;
}

const std::string TRAY_OBJECT = "/StatusNotifierItem/main";

// The session-bus connection of the process `pid` that serves its tray icon.
std::string tray_bus_name(pid_t pid) {
    const std::string names = capture(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.ListNames");
    const std::regex unique("':[0-9]+\\.[0-9]+'");
    for (auto it = std::sregex_iterator(names.begin(), names.end(), unique);
         it != std::sregex_iterator(); ++it) {
        const std::string name = it->str().substr(1, it->str().size() - 2);
        const std::string owner = capture(
            "gdbus call --session --dest org.freedesktop.DBus --object-path "
            "/org/freedesktop/DBus --method org.freedesktop.DBus.GetConnectionUnixProcessID " +
            name + " 2>/dev/null");
        if (owner != "(uint32 " + std::to_string(pid) + ",)\n")
            continue;
        const std::string served = capture(
            "gdbus call --session --timeout 1 --dest " + name + " --object-path " + TRAY_OBJECT +
            " --method org.freedesktop.DBus.Introspectable.Introspect 2>/dev/null");
        if (served.find("org.kde.StatusNotifierItem") != std::string::npos)
            return name;
    }
    return {};
}

// The tray menu as a StatusNotifier host reads it: item id by label.
std::map<std::string, int> tray_menu_items(const std::string& bus_name) {
    const std::string layout =
        capture("gdbus call --session --dest " + bus_name + " --object-path " + TRAY_OBJECT +
                "/Menu --method com.canonical.dbusmenu.GetLayout -- 0 -1 "
                "'[]'");
    std::map<std::string, int> items;
    const std::regex item("<\\(([0-9]+), \\{[^}]*'label': <'([^']*)'>");
    for (auto it = std::sregex_iterator(layout.begin(), layout.end(), item);
         it != std::sregex_iterator(); ++it)
        items[(*it)[2].str()] = std::stoi((*it)[1].str());
    return items;
}

// Chooses an item of the tray menu, as the host does on a click.
void click_tray_item(const std::string& bus_name, int id) {
    capture("gdbus call --session --dest " + bus_name + " --object-path " + TRAY_OBJECT +
            "/Menu --method com.canonical.dbusmenu.Event -- " + std::to_string(id) +
            " clicked '<int32 0>' 0");
}

// How many times `text` stands in `out`.
std::size_t occurrences(const std::string& out, std::string_view text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
        ++n;
    return n;
}

// Keys typed into the window as a user types them (xdotool's names: Tab, shift+Tab, Return).
// Without a window manager the window takes the input focus straight from the X server.
void type_keys(const std::string& window, const std::string& keys) {
    EXPECT_EQ(std::system(("xdotool windowfocus --sync " + window + " && xdotool key --delay 80 " +
                           keys + " >/dev/null 2>&1")
                              .c_str()),
              0)
        << keys;
}

class EndToEndTest : public ::testing::Test {
protected:
    EndToEndTest() : home_(root_.path() / "home") {
        fs::create_directories(home_);
        if (socket_answers(SOCKET_PATH))
            throw std::runtime_error("an instance of the program is already running here");
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv(*e);
            const auto eq = kv.find('=');
            if (eq != std::string::npos)
                env_[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env_["HOME"] = home_.string();
        env_["XDG_DATA_HOME"] = (home_ / ".local/share").string();
        env_["XDG_CONFIG_HOME"] = (home_ / ".config").string();
        env_["XDG_CACHE_HOME"] = (home_ / ".cache").string();
        env_["PATH"] = "/usr/bin:/bin";
        env_["VELMORA_CONNECT_SITE"] = service_.base_url();
        env_["VELMORA_CONNECT_API"] = service_.base_url();
        env_["G_MESSAGES_DEBUG"] = "velmora-connect";
    }

    fs::path data_dir() const { return home_ / ".local/share/net.velmora.connect"; }

    std::unique_ptr<Process> launch(std::vector<std::string> extra_args = {},
                                    const fs::path& cwd = "/") {
        std::vector<std::string> argv{VC_APP_BIN};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        return std::make_unique<Process>(argv, env_, cwd);
    }

    // Started, its page loaded and its first snapshot answered.
    std::unique_ptr<Process> launch_ready() {
        auto p = launch();
        EXPECT_TRUE(p->wait_for_output("page loaded: velmora://localhost/index.html"))
            << p->output();
        EXPECT_TRUE(p->wait_for_output("command get_snapshot answered")) << p->output();
        return p;
    }

    json::Value saved_state() const {
        return json::Value::parse(read_file(data_dir() / "state.json"));
    }

    // Running linked (the key in its file) and connected to Claude Code, its first view drawn
    // in `window_`, state.json as it started in `state_before_`. The account service does not
    // answer, so the health stays offline and the connected view's controls stay the same.
    std::unique_ptr<Process> launch_connected() {
        fs::create_directories(data_dir());
        write_file(data_dir() / "api-key", std::string(DEV_KEY) + "\n");
        const json::Value connection{{"tool", "claude-code"},
                                     {"model", "claude-sonnet-4-5"},
                                     {"small_model", "claude-haiku-4-5"},
                                     {"backup", nullptr}};
        const json::Value doc{
            {"install_id", std::string(32, '0')}, {"local_token", std::string(TEST_TOKEN)},
            {"relay_port", free_port()},          {"lang", nullptr},
            {"email_masked", "a***@example.com"}, {"connection", connection}};
        write_file(data_dir() / "state.json", doc.dump());
        state_before_ = doc.dump();
        // What connecting left for the terminals, in short.
        put_file(home_ / ".config/velmora-connect/env.sh",
                 "export ANTHROPIC_MODEL=claude-sonnet-4-5\n");
        env_["VELMORA_CONNECT_API"] = "http://127.0.0.1:" + std::to_string(free_port());

        return launch_drawn();
    }

    // Started as launch_ready, its first view drawn in `window_`.
    std::unique_ptr<Process> launch_drawn() {
        auto app = launch_ready();
        std::vector<std::string> windows;
        for (int i = 0; i < 200 && windows.size() != 1; ++i, std::this_thread::sleep_for(25ms))
            windows = app_windows();
        EXPECT_EQ(windows.size(), 1u) << app->output();
        window_ = windows.empty() ? std::string() : windows[0];
        // The page draws right after the snapshot it asked for; give it that moment.
        std::this_thread::sleep_for(500ms);
        return app;
    }

    // What a new bash terminal gets: .bashrc of the temporary HOME sourced in a real bash.
    std::vector<std::string> new_terminal(const std::vector<std::string>& vars) const {
        return bash_values(home_ / ".bashrc", vars, home_);
    }

    // Makes every save of state.json fail, whoever runs the test: its temporary file's name is
    // taken by a directory.
    fs::path block_state_saves() {
        const fs::path in_the_way = data_dir() / "state.tmp";
        fs::create_directories(in_the_way / "in-the-way");
        return in_the_way;
    }

    std::string window_;
    std::string state_before_;

    // An installed state on a free port; the port.
    std::uint16_t write_installed_state() {
        fs::create_directories(data_dir());
        const auto port = free_port();
        write_file(data_dir() / "state.json", json::Value{{"install_id", std::string(32, '0')},
                                                          {"local_token", std::string(TEST_TOKEN)},
                                                          {"relay_port", port},
                                                          {"lang", nullptr},
                                                          {"email_masked", nullptr},
                                                          {"connection", nullptr}}
                                                  .dump());
        return port;
    }

    // A second launch ends with 0 within a few seconds and the first hears of it.
    void expect_handed_over(Process& first) {
        auto second = launch({"--again"});
        const auto status = second->wait(10s);
        ASSERT_TRUE(status) << second->output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second->output();
        EXPECT_EQ(second->output().find("setup done"), std::string::npos) << second->output();
        EXPECT_TRUE(first.wait_for_output("second launch")) << first.output();
        EXPECT_FALSE(first.exited()) << first.output();
    }

    MachineLock lock_;
    TempDir root_;
    fs::path home_;
    DevService service_;
    std::map<std::string, std::string> env_;
};

TEST_F(EndToEndTest, StartsWithItsWindowPageRelayAndState) {
    // Linked already: the page shows the tools, and the relay forwards with the key.
    fs::create_directories(data_dir());
    write_file(data_dir() / "api-key", std::string(DEV_KEY) + "\n");
    // No tray host on this bus: the program starts all the same.
    EXPECT_NE(capture("gdbus call --session --dest org.freedesktop.DBus --object-path "
                      "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                      "org.kde.StatusNotifierWatcher"),
              "(true,)\n");

    auto app = launch_ready();
    ASSERT_FALSE(app->exited()) << app->output();

    std::vector<std::string> windows;
    ASSERT_TRUE([&] {
        for (int i = 0; i < 200 && windows.empty(); ++i, std::this_thread::sleep_for(25ms))
            windows = app_windows();
        return windows.size() == 1;
    }()) << windows.size();
    EXPECT_EQ(window_size(windows[0]), (std::pair<int, int>{480, 760}));
    // Grouped under the desktop entry by its StartupWMClass, the identifier.
    EXPECT_NE(read_file(VC_DESKTOP_FILE).find("\nStartupWMClass=net.velmora.connect\n"),
              std::string::npos);
    EXPECT_EQ(capture("xprop -id " + windows[0] + " WM_CLASS"),
              "WM_CLASS(STRING) = \"net.velmora.connect\", \"net.velmora.connect\"\n");

    const auto state = saved_state();
    const auto port = state["relay_port"].get<std::uint16_t>();
    const auto token = state["local_token"].get<std::string>();
    EXPECT_EQ(token.size(), 52u);
    const auto models = local_request(port, "GET", "/v1/models", {{"x-api-key", token}});
    EXPECT_EQ(models.status, 200u) << models.body;
    EXPECT_EQ(local_request(port, "GET", "/v1/models").status, 401u);

    // Let the fonts and the first view settle, then keep a picture of the window.
    std::this_thread::sleep_for(1500ms);
    const auto shot = fs::path(VC_SCREENSHOT_DIR) / "end-to-end-window.png";
    fs::remove(shot);
    ASSERT_EQ(std::system(("import -window " + windows[0] + " '" + shot.string() + "'").c_str()),
              0);
    EXPECT_GT(fs::file_size(shot), 10'000u);
    EXPECT_FALSE(app->exited()) << app->output();
}

TEST_F(EndToEndTest, SecondLaunchHandsOverAndExitsWithinASecond) {
    auto first = launch_ready();
    ASSERT_TRUE(socket_answers(SOCKET_PATH));
    auto second = launch({"--anything", "extra"}, root_.path());
    const auto status = second->wait(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second->output();
    EXPECT_LT(second->exited_at() - second->started(), 1s);
    EXPECT_EQ(second->output().find("page loaded"), std::string::npos) << second->output();

    EXPECT_TRUE(first->wait_for_output("second launch")) << first->output();
    EXPECT_FALSE(first->exited());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app_windows().size(), 1u);
    EXPECT_TRUE(socket_answers(SOCKET_PATH));
}

TEST_F(EndToEndTest, SecondLaunchWithLongArgumentsStillOnlyHandsOver) {
    auto first = launch_ready();
    const std::string state_before = read_file(data_dir() / "state.json");
    // Each just below the kernel's limit for one argument; together far beyond what the running
    // instance reads of a launch message.
    const std::string arg(120'000, 'x');
    auto second = launch({arg, arg, arg});
    const auto status = second->wait(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second->output();
    EXPECT_LT(second->exited_at() - second->started(), 1s);
    // Nothing of a second instance: no window, no setup, no relay, no state written.
    for (const char* step : {"window main shown", "setup done", "page loaded"})
        EXPECT_EQ(second->output().find(step), std::string::npos) << step << second->output();

    EXPECT_TRUE(first->wait_for_output("second launch")) << first->output();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app_windows().size(), 1u);
    EXPECT_EQ(read_file(data_dir() / "state.json"), state_before);
    EXPECT_FALSE(first->exited());
}

TEST_F(EndToEndTest, SecondLaunchWithoutADisplayStillHandsOver) {
    auto first = launch_ready();
    env_.erase("DISPLAY");
    env_.erase("WAYLAND_DISPLAY");
    env_.erase("XAUTHORITY");
    auto second = launch({"--again"});
    const auto status = second->wait(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second->output();
    EXPECT_EQ(second->output().find("error while running"), std::string::npos) << second->output();
    EXPECT_TRUE(first->wait_for_output("second launch")) << first->output();
    EXPECT_FALSE(first->exited());
}

TEST_F(EndToEndTest, TheWindowIsOnScreenAndThePageLoadingWhileSetupRuns) {
    // Setup reads state.json first of its files: a pipe holds it there until the test writes.
    fs::create_directories(data_dir());
    const fs::path state = data_dir() / "state.json";
    ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
    auto app = launch();

    std::vector<std::string> windows;
    for (int i = 0; i < 400 && windows.empty() && !app->exited(); ++i) {
        std::this_thread::sleep_for(25ms);
        windows = app_windows();
    }
    EXPECT_EQ(windows.size(), 1u) << app->output();
    bool web_process = false;
    for (int i = 0; i < 400 && !web_process && !app->exited(); ++i) {
        const auto names = descendant_names(app->pid());
        web_process = std::find(names.begin(), names.end(), "WebKitWebProces") != names.end();
        if (!web_process)
            std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(web_process) << app->output();
    EXPECT_EQ(app->output().find("setup done"), std::string::npos) << app->output();

    // Let setup go on: an installed state on a free port, which it keeps as it is.
    const auto port = free_port();
    const std::string doc = json::Value{
        {"install_id", std::string(32, '0')},
        {"local_token", std::string(TEST_TOKEN)},
        {"relay_port", port},
        {"lang", nullptr},
        {"email_masked", nullptr},
        {"connection", nullptr}}.dump();
    int fd = -1;
    for (int i = 0; i < 400 && fd < 0; ++i, std::this_thread::sleep_for(25ms))
        fd = ::open(state.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "setup never opened state.json: " << app->output();
    ASSERT_EQ(::write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
    ::close(fd);

    EXPECT_TRUE(app->wait_for_output("command get_snapshot answered")) << app->output();
    // The hook ran without waiting for the window to be drawn (its map event comes after).
    const std::string out = app->output();
    const auto loading = out.find("page loading");
    const auto done = out.find("setup done");
    ASSERT_NE(done, std::string::npos) << out;
    EXPECT_LT(loading, done) << out;
    EXPECT_EQ(local_request(port, "GET", "/v1/models").status, 401u);
}

TEST_F(EndToEndTest, StaleSocketFileDoesNotStopTheNextStart) {
    // As an instance that was killed leaves it.
    {
        auto killed = launch_ready();
        ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
        ASSERT_TRUE(killed->wait(5s));
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(SOCKET_PATH)));
    ASSERT_FALSE(socket_answers(SOCKET_PATH));

    auto next = launch_ready();
    EXPECT_FALSE(next->exited()) << next->output();
    EXPECT_TRUE(socket_answers(SOCKET_PATH));
}

TEST_F(EndToEndTest, FailingSetupPrintsTheSetupMessageAndAborts) {
    // A data directory that cannot be made, whoever runs the test: its parent is a file.
    write_file(root_.path() / "not-a-directory", "x");
    env_["XDG_DATA_HOME"] = (root_.path() / "not-a-directory" / "share").string();
    auto app = launch();
    const auto status = app->wait(30s);
    ASSERT_TRUE(status) << app->output();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << app->output();
    const std::string out = app->output();
    const auto failed = out.find("Failed to setup app: error encountered during setup hook: ");
    ASSERT_NE(failed, std::string::npos) << out;
    // The window was there first, on screen.
    const auto shown = out.find("window main shown");
    EXPECT_NE(shown, std::string::npos) << out;
    EXPECT_LT(shown, failed);
}

TEST_F(EndToEndTest, WithoutADisplayTheShellCannotBeBuilt) {
    env_.erase("DISPLAY");
    env_.erase("WAYLAND_DISPLAY");
    auto app = launch();
    const auto status = app->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << app->output();
    EXPECT_NE(app->output().find("error while running Velmora Connect: "), std::string::npos)
        << app->output();
    EXPECT_FALSE(fs::exists(data_dir() / "state.json"));
}

// The size of a PNG image, from its header.
std::pair<unsigned, unsigned> png_size(const fs::path& file) {
    const std::string bytes = read_file(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0)
        return {0, 0};
    auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        for (std::size_t i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

TEST_F(EndToEndTest, InstalledAsADesktopProgramItStarts) {
    const fs::path dest = root_.path() / "dest";
    ASSERT_EQ(std::system(("DESTDIR='" + dest.string() +
                           "' '" VC_CMAKE "' --install '" VC_BUILD_DIR "' --prefix /usr >/dev/null")
                              .c_str()),
              0);
    const fs::path usr = dest / "usr";
    const fs::path entry = usr / "share/applications/net.velmora.connect.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    // The build's own copy, but for the program's full path under the prefix installed to.
    const std::string built = read_file(VC_DESKTOP_FILE);
    const std::string installed = read_file(entry);
    const auto exec_line = [](const std::string& text) {
        const auto at = text.find("\nExec=");
        return at == std::string::npos ? std::string()
                                       : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    EXPECT_EQ(exec_line(installed), "Exec=/usr/bin/velmora-connect");
    std::string same = installed;
    same.replace(same.find(exec_line(installed)), exec_line(installed).size(), exec_line(built));
    EXPECT_EQ(same, built);
    const std::string validated =
        capture("desktop-file-validate '" + entry.string() + "' 2>&1; echo status $?");
    EXPECT_EQ(validated, "status 0\n");
    for (unsigned size : {32u, 128u, 256u}) {
        const auto icon = usr / "share/icons/hicolor" /
                          (std::to_string(size) + "x" + std::to_string(size)) /
                          "apps/net.velmora.connect.png";
        EXPECT_EQ(png_size(icon), (std::pair{size, size})) << icon;
    }
    // The program finds its web view module where it was installed.
    const fs::path program = usr / "bin/velmora-connect";
    ASSERT_TRUE(fs::is_regular_file(program));
    auto app = std::make_unique<Process>(std::vector<std::string>{program.string()}, env_, "/");
    EXPECT_TRUE(app->wait_for_output("page loaded: velmora://localhost/index.html"))
        << app->output();
    EXPECT_TRUE(app->wait_for_output("command get_snapshot answered")) << app->output();
}

TEST_F(EndToEndTest, TheDesktopEntryStartsTheProgramFromAnyPrefix) {
    // A prefix whose bin folder is not on PATH, with a space in it.
    const fs::path prefix = root_.path() / "my prefix";
    ASSERT_EQ(std::system(("'" VC_CMAKE "' --install '" VC_BUILD_DIR "' --prefix '" +
                           prefix.string() + "' >/dev/null")
                              .c_str()),
              0);
    const fs::path entry = prefix / "share/applications/net.velmora.connect.desktop";
    EXPECT_NE(
        read_file(entry).find("\nExec=\"" + (prefix / "bin/velmora-connect").string() + "\"\n"),
        std::string::npos)
        << read_file(entry);
    EXPECT_EQ(capture("desktop-file-validate '" + entry.string() + "' 2>&1; echo status $?"),
              "status 0\n");
    // Launched the way a menu launches it.
    auto app = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/gio", "launch", entry.string()}, env_, "/");
    // gio hands the program over and ends; the program itself is found by its own full path
    // (no other process has it) and ended by its id, first of all on the way out.
    struct EndProgram {
        std::string program;
        ~EndProgram() {
            const auto pids = capture("pgrep -x -f '" + program + "'");
            for (std::size_t at = 0; at < pids.size();) {
                ::kill(std::atoi(pids.c_str() + at), SIGKILL);
                const auto nl = pids.find('\n', at);
                at = nl == std::string::npos ? pids.size() : nl + 1;
            }
        }
    } end_program{(prefix / "bin/velmora-connect").string()};
    // Its output still comes through the pipe gio handed on.
    const auto said = [&](std::string_view text) {
        const auto end = Clock::now() + 30s;
        while (app->output().find(text) == std::string::npos && Clock::now() < end)
            std::this_thread::sleep_for(10ms);
        return app->output().find(text) != std::string::npos;
    };
    EXPECT_TRUE(said("page loaded: velmora://localhost/index.html")) << app->output();
    EXPECT_TRUE(said("command get_snapshot answered")) << app->output();
    EXPECT_TRUE(socket_answers(SOCKET_PATH));
}

TEST_F(EndToEndTest, TrayIconOffersItsMenuAndQuitEndsWithZero) {
    auto app = launch_ready();
    const std::string bus = tray_bus_name(app->pid());
    ASSERT_FALSE(bus.empty());
    const std::string item =
        capture("gdbus call --session --dest " + bus + " --object-path " + TRAY_OBJECT +
                " --method org.freedesktop.DBus.Properties.Get "
                "org.kde.StatusNotifierItem Title");
    EXPECT_EQ(item, "(<'Velmora Connect'>,)\n");
    const auto items = tray_menu_items(bus);
    EXPECT_EQ(items.size(), 3u);  // open, status, quit; the separator has no label
    ASSERT_TRUE(items.contains("باز کردن Velmora Connect"));
    ASSERT_TRUE(items.contains("وصل نیست"));
    ASSERT_TRUE(items.contains("خروج"));

    click_tray_item(bus, items.at("باز کردن Velmora Connect"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(app->exited());

    click_tray_item(bus, items.at("خروج"));
    const auto status = app->wait(10s);
    ASSERT_TRUE(status) << app->output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app->output();
}

TEST_F(EndToEndTest, TrayQuitSoonAfterARelayedRequestKeepsRunning) {
    auto app = launch_ready();
    const auto state = saved_state();
    const auto reply =
        local_request(state["relay_port"].get<std::uint16_t>(), "GET", "/v1/models",
                      {{"authorization", "Bearer " + state["local_token"].get<std::string>()}});
    EXPECT_EQ(reply.status, 503u);  // not linked, but the token passed
    const std::string bus = tray_bus_name(app->pid());
    const auto items = tray_menu_items(bus);
    ASSERT_TRUE(items.contains("خروج"));
    click_tray_item(bus, items.at("خروج"));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(app->exited()) << app->output();
    EXPECT_EQ(app_windows().size(), 1u);
}

// Waits until `text` stands `n` times in the output.
bool wait_for_count(Process& app, std::string_view text, std::size_t n) {
    for (int i = 0; i < 1500 && !app.exited(); ++i, std::this_thread::sleep_for(10ms)) {
        if (occurrences(app.output(), text) >= n)
            return true;
    }
    return occurrences(app.output(), text) >= n;
}

TEST_F(EndToEndTest, ADisconnectThatCannotBeSavedFailsAndTheConnectedViewStays) {
    auto app = launch_connected();
    ASSERT_FALSE(window_.empty());
    const fs::path blocker = block_state_saves();

    // The first view puts the focus on its heading, and the web view has the keys from the
    // start; after the heading: copy, change model, hide to tray, disconnect.
    type_keys(window_, "Tab Tab Tab Tab Return");
    ASSERT_TRUE(wait_for_count(*app, "command disconnect failed", 1)) << app->output();
    EXPECT_EQ(read_file(data_dir() / "state.json"), state_before_);
    // Still connected on disk as well: a new terminal reaches the tool.
    const auto port = std::to_string(saved_state()["relay_port"].get<std::uint16_t>());
    EXPECT_EQ(new_terminal({"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"}),
              (std::vector<std::string>{"http://127.0.0.1:" + port, "claude-sonnet-4-5"}));
    // The page asks for no snapshot; the focus is back on Disconnect, and a retry fails again
    // rather than finding nothing to save.
    type_keys(window_, "Return");
    ASSERT_TRUE(wait_for_count(*app, "command disconnect failed", 2)) << app->output();
    EXPECT_EQ(occurrences(app->output(), "command get_snapshot"), 2u) << app->output();
    EXPECT_EQ(read_file(data_dir() / "state.json"), state_before_);
    const auto shot = fs::path(VC_SCREENSHOT_DIR) / "end-to-end-disconnect-not-saved.png";
    EXPECT_EQ(std::system(("import -window " + window_ + " '" + shot.string() + "'").c_str()), 0);

    // Once state.json can be written, the same button disconnects.
    fs::remove_all(blocker);
    type_keys(window_, "Return");
    ASSERT_TRUE(wait_for_count(*app, "command disconnect answered", 1)) << app->output();
    EXPECT_TRUE(saved_state()["connection"].is_null());
    EXPECT_EQ(occurrences(app->output(), "command disconnect failed"), 2u);
}

TEST_F(EndToEndTest, AfterADisconnectThatCannotBeSavedARestartAgreesWithNewTerminals) {
    auto app = launch_connected();
    ASSERT_FALSE(window_.empty());
    const fs::path blocker = block_state_saves();
    const auto port = saved_state()["relay_port"].get<std::uint16_t>();
    // Disconnect, as in the connected view above; it fails.
    type_keys(window_, "Tab Tab Tab Tab Return");
    ASSERT_TRUE(wait_for_count(*app, "command disconnect failed", 1)) << app->output();

    // Quit from the tray (nothing relayed: at once), make state.json writable, start again.
    const std::string bus = tray_bus_name(app->pid());
    ASSERT_FALSE(bus.empty());
    const auto items = tray_menu_items(bus);
    ASSERT_TRUE(items.contains("خروج"));
    click_tray_item(bus, items.at("خروج"));
    const auto status = app->wait(10s);
    ASSERT_TRUE(status) << app->output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app->output();
    fs::remove_all(blocker);
    app = launch_drawn();
    ASSERT_FALSE(window_.empty());
    // The relay kept its port, so the start wrote nothing again.
    EXPECT_EQ(saved_state()["relay_port"].get<std::uint16_t>(), port);

    // The program shows the tool connected, and a new terminal is set up for it.
    const std::string again = tray_bus_name(app->pid());
    EXPECT_TRUE(tray_menu_items(again).contains("Claude Code · claude-sonnet-4-5"));
    EXPECT_EQ(new_terminal({"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"}),
              (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port),
                                        "claude-sonnet-4-5"}));
    // The page is in its connected view: the same keys reach Disconnect, which now works, and
    // new terminals are no longer set up.
    type_keys(window_, "Tab Tab Tab Tab Return");
    ASSERT_TRUE(wait_for_count(*app, "command disconnect answered", 1)) << app->output();
    EXPECT_TRUE(saved_state()["connection"].is_null());
    EXPECT_EQ(new_terminal({"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"}),
              (std::vector<std::string>{"", ""}));
}

TEST_F(EndToEndTest, AnUnlinkThatCannotBeSavedFailsAndThePageFetchesAFreshSnapshot) {
    auto app = launch_connected();
    ASSERT_FALSE(window_.empty());
    block_state_saves();

    // From the heading back to the account bar's unlink button; its dialog
    // opens on Unlink.
    type_keys(window_, "shift+Tab Return");
    type_keys(window_, "Return");
    ASSERT_TRUE(wait_for_count(*app, "command unlink failed", 1)) << app->output();
    // A fresh snapshot after the failure, and nothing after that.
    ASSERT_TRUE(wait_for_count(*app, "command get_snapshot answered", 2)) << app->output();
    const std::string out = app->output();
    EXPECT_LT(out.find("command unlink failed"), out.rfind("command get_snapshot answered")) << out;
    // The service was told and the stored key is gone, but state.json still holds the account
    // and the connection.
    EXPECT_FALSE(fs::exists(data_dir() / "api-key"));
    EXPECT_EQ(read_file(data_dir() / "state.json"), state_before_);
    const auto saved = saved_state();
    EXPECT_EQ(saved["email_masked"], "a***@example.com");
    EXPECT_FALSE(saved["connection"].is_null());
    const auto shot = fs::path(VC_SCREENSHOT_DIR) / "end-to-end-unlink-not-saved.png";
    EXPECT_EQ(std::system(("import -window " + window_ + " '" + shot.string() + "'").c_str()), 0);
    EXPECT_FALSE(app->exited()) << app->output();
}

TEST_F(EndToEndTest, StartedMinimisedItSetsUpWithoutBeingDrawn) {
    // A window manager's rule starts the window iconic, so it is never drawn.
    WindowManager wm(
        "<application class=\"net.velmora.connect\"><iconic>yes</iconic></application>");
    TrayHost host;
    host.start_watcher();
    const auto port = write_installed_state();
    auto app = launch();
    const auto answering = [&] { return local_request(port, "GET", "/v1/models").status == 401u; };
    EXPECT_TRUE(pump_until([&] { return host.registrations().size() >= 1 && answering(); }, 5s))
        << app->output();
    EXPECT_TRUE(app->wait_for_output("setup done", 1s)) << app->output();
    // It was iconic all along (of the toolkit's windows of that name, the one managed).
    const std::string ids = capture("xdotool search --name '^Velmora Connect$' 2>/dev/null");
    std::string states;
    for (std::size_t at = 0; at < ids.size();) {
        const auto nl = ids.find('\n', at);
        states += capture("xprop -id " + ids.substr(at, nl - at) + " WM_STATE 2>&1");
        at = nl == std::string::npos ? ids.size() : nl + 1;
    }
    EXPECT_NE(states.find("window state: Iconic"), std::string::npos) << states;
    EXPECT_FALSE(app->exited()) << app->output();
}

TEST_F(EndToEndTest, LaunchesAtTheSameInstantLeaveOneInstance) {
    constexpr int LAUNCHES = 6;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each launch waits for a line on a shared pipe; one write lets them all go at once.
        int gate[2];
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        std::vector<std::unique_ptr<Process>> apps;
        for (int i = 0; i < LAUNCHES; ++i)
            apps.push_back(std::make_unique<Process>(
                std::vector<std::string>{"/bin/sh", "-c", "read line; exec \"$0\"", VC_APP_BIN},
                env_, "/", gate[0]));
        ::close(gate[0]);
        const std::string lines(LAUNCHES, '\n');
        ASSERT_EQ(::write(gate[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        ::close(gate[1]);

        // All but one hand over and end with 0.
        std::vector<Process*> running;
        for (auto& p : apps) {
            const auto status = p->wait(10s);
            if (!status) {
                running.push_back(p.get());
                continue;
            }
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p->output();
            EXPECT_EQ(p->output().find("setup done"), std::string::npos) << p->output();
        }
        ASSERT_EQ(running.size(), 1u);
        Process& survivor = *running[0];
        EXPECT_TRUE(survivor.wait_for_output("command get_snapshot answered")) << survivor.output();
        EXPECT_TRUE(survivor.wait_for_output("second launch")) << survivor.output();
        // The state names the relay of the one that runs.
        const auto port = saved_state()["relay_port"].get<std::uint16_t>();
        EXPECT_EQ(local_request(port, "GET", "/v1/models").status, 401u);
        // Killed, it leaves its socket for the next round.
        ::kill(survivor.pid(), SIGKILL);
        ASSERT_TRUE(survivor.wait(5s));
    }
}

TEST_F(EndToEndTest, APlainFileAtTheSocketPathIsReplaced) {
    fs::remove(SOCKET_PATH);
    write_file(SOCKET_PATH, "left here");
    auto first = launch_ready();
    EXPECT_TRUE(socket_answers(SOCKET_PATH)) << first->output();
    expect_handed_over(*first);
}

TEST_F(EndToEndTest, ASocketOfAnotherUserAtThePathMovesTheGuardToTheRuntimeDirectory) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // Another user's program listens at the path.
    fs::remove(SOCKET_PATH);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        constexpr uid_t NOBODY = 65534;
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
            ::_exit(100);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, SOCKET_PATH.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
            ::_exit(101);
        ::chmod(SOCKET_PATH.c_str(), 0666);
        (void)::write(ready[1], "x", 1);
        for (;;)
            ::pause();
    }
    char x = 0;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    struct Cleanup {
        pid_t pid;
        ~Cleanup() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::unlink(SOCKET_PATH.c_str());
        }
    } cleanup{other};

    const fs::path runtime = root_.path() / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    env_["XDG_RUNTIME_DIR"] = runtime.string();
    auto first = launch_ready();
    EXPECT_TRUE(socket_answers((runtime / "net_velmora_connect_si.sock").string()))
        << first->output();
    const std::string state_before = read_file(data_dir() / "state.json");
    expect_handed_over(*first);
    EXPECT_EQ(read_file(data_dir() / "state.json"), state_before);
    // The other user's socket is still there, still theirs.
    struct stat st {};
    ASSERT_EQ(::lstat(SOCKET_PATH.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace vc::test
