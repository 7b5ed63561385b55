/*
 * Runs a dev service program as a child process on port 0, learns the port it binds from its first
 * output line, and sends it raw HTTP/1.1 requests over loopback. The constructor forks and execs
 * the program and waits up to 60 seconds for a line starting with the listening prefix. On any
 * failure it calls stop and throws. request opens a new connection for each call, reads until the
 * peer closes, then splits the head from the body and decodes a chunked body. stop, also run by
 * the destructor, sends SIGTERM, waits about two seconds, then sends SIGKILL.
 */
#include "dev_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "text.hpp"

namespace vc::test {
namespace {

#ifdef VC_DEV_SERVICE_BIN
// The program path can come from VC_DEV_SERVICE_BIN. Otherwise the bare name is used, and execv
// resolves it against the working directory because it does no PATH search.
constexpr const char* DEFAULT_PROGRAM = VC_DEV_SERVICE_BIN;
#else
constexpr const char* DEFAULT_PROGRAM = "velmora-dev-service";
#endif

constexpr auto START_TIMEOUT = std::chrono::seconds(60);
constexpr std::string_view READY_PREFIX = "listening on 127.0.0.1:";

std::runtime_error sys_error(std::string_view what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Decodes a chunked body; returns the input unchanged when it is malformed.
std::string dechunk(std::string_view raw) {
    std::string out;
    std::size_t at = 0;
    while (at < raw.size()) {
        auto eol = raw.find("\r\n", at);
        if (eol == std::string_view::npos)
            return std::string(raw);
        // Each chunk starts with its size in hex. For example, "5\r\nhello\r\n0\r\n\r\n" appends
        // hello and stops at the zero-size chunk. strtoull stops at a ';', so chunk extensions are
        // ignored.
        std::size_t n = std::strtoull(std::string(raw.substr(at, eol - at)).c_str(), nullptr, 16);
        at = eol + 2;
        if (n == 0)
            break;
        // A size that runs past the input means a truncated body, so the raw bytes are returned
        // instead.
        if (at + n > raw.size())
            return std::string(raw);
        out.append(raw.substr(at, n));
        // Skips the chunk data and the CRLF after it without checking that those two bytes really
        // are CRLF.
        at += n + 2;
    }
    return out;
}

}  // namespace

DevService::DevService(std::vector<std::string> extra_args)
    : DevService(DEFAULT_PROGRAM, std::move(extra_args)) {}

DevService::DevService(std::string program, std::vector<std::string> extra_args) {
    // Port 0 lets the program choose a free port, which it then reports on its first output line.
    std::vector<std::string> args{program, "--port", "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps the pipe out of other programs this process runs. dup2 does not copy that
    // flag, so the child's stdout stays open across execv.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw sys_error("pipe");
    // Recorded before fork so the child can tell whether the parent died before prctl took effect.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw sys_error("fork");
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // PR_SET_PDEATHSIG kills the child when the parent dies. This check covers a parent that
        // exited before the prctl call.
        if (getppid() != parent)
            _exit(127);
        dup2(fds[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent closes its write end, so read sees end of file once the child exits or closes
    // stdout.
    close(fds[1]);
    pid_ = pid;
    out_fd_ = fds[0];

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    // Reads until one full line has arrived. Any bytes after the first newline are dropped.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            stop();
            throw std::runtime_error("the stand-in service did not start in time");
        }
        pollfd p{out_fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        // A timeout or a failed poll loops back, so the deadline check at the top decides when to
        // give up.
        if (r <= 0)
            continue;
        char buf[256];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or a read error means the child went away before announcing its port.
        if (n <= 0) {
            stop();
            throw std::runtime_error("the stand-in service exited before listening: " + program);
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    line.resize(line.find('\n'));
    if (!line.starts_with(READY_PREFIX)) {
        stop();
        throw std::runtime_error("unexpected first line from the stand-in service: " + line);
    }
    port_ = static_cast<std::uint16_t>(std::stoul(line.substr(READY_PREFIX.size())));
}

DevService::~DevService() {
    stop();
}

// Resets pid_ and out_fd_ to -1, so a second call, such as the destructor after an earlier stop,
// does nothing.
void DevService::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        bool gone = false;
        // Polls 200 times at 10 ms, about two seconds, for a graceful exit. ECHILD means the child
        // has already been reaped.
        for (int i = 0; i < 200 && !gone; ++i) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                gone = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

std::string DevService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

RawReply DevService::request(std::string_view method, std::string_view target,
                             std::string_view body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
    // Uses a new socket for each call. Connection: close lets the reply end at end of file, so its
    // Content-Length need not be read.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw sys_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw sys_error("connect to the stand-in service");
    }
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n";
    for (const auto& [n, v] : headers)
        out += n + ": " + v + "\r\n";
    // Content-Length is always sent, as 0 for a GET with no body.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out.append(body);
    for (std::size_t at = 0; at < out.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        ssize_t n = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            throw sys_error("send to the stand-in service");
        }
        at += static_cast<std::size_t>(n);
    }
    std::string in;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);

    RawReply reply;
    auto head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos)
        throw std::runtime_error("no reply head from the stand-in");
    std::string_view head(in.data(), head_end);
    auto eol = head.find("\r\n");
    auto status_line = head.substr(0, eol);
    auto sp = status_line.find(' ');
    // Takes the three characters after the first space, so "HTTP/1.1 200 OK" gives status 200.
    reply.status = static_cast<unsigned>(std::stoul(std::string(status_line.substr(sp + 1, 3))));
    bool chunked = false;
    while (eol != std::string_view::npos) {
        auto start = eol + 2;
        eol = head.find("\r\n", start);
        auto line =
            head.substr(start, eol == std::string_view::npos ? head.size() - start : eol - start);
        auto colon = line.find(':');
        // Header lines without a colon are skipped.
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        // The name and value are compared in lowercase, so any spelling of Transfer-Encoding:
        // chunked switches on decoding.
        if (ascii_lower(name) == "transfer-encoding" &&
            ascii_lower(value).find("chunked") != std::string::npos)
            chunked = true;
        reply.headers.emplace_back(std::move(name), std::string(value));
    }
    // The body is everything after the blank line that ends the head.
    std::string_view rest(in.data() + head_end + 4, in.size() - head_end - 4);
    reply.body = chunked ? dechunk(rest) : std::string(rest);
    return reply;
}

void DevService::control(std::string_view json) {
    // Any status other than 200 throws, with the reply body as part of the message.
    auto reply = request("POST", "/__control", json, {{"Content-Type", "application/json"}});
    if (reply.status != 200)
        throw std::runtime_error("the stand-in service refused a control document: " + reply.body);
}

std::string DevService::requests() {
    // A GET on the same control path returns the reply body unchanged.
    return request("GET", "/__control").body;
}

}  // namespace vc::test
