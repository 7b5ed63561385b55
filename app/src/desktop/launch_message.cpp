/*
 * Turns a launch into bytes and back, and captures this process's own launch. The encoder writes
 * the working directory, two zero bytes, then the arguments separated by single zero bytes; the
 * decoder splits at the first pair of zero bytes.
 */
#include "launch_message.hpp"

#include <filesystem>
#include <system_error>

#include "text.hpp"

namespace vc {

std::string encode_second_launch(const SecondLaunch& launch) {
    std::string out = launch.cwd;
    out.append(2, '\0');
    // For cwd "/home" and args {"app", "-x"} the message is "/home", two zeros, "app", one zero,
    // "-x".
    for (std::size_t i = 0; i < launch.args.size(); ++i) {
        if (i > 0)
            out.push_back('\0');
        out += launch.args[i];
    }
    return out;
}

SecondLaunch decode_second_launch(std::string_view bytes) {
    SecondLaunch launch;
    const auto sep = bytes.find(std::string_view("\0\0", 2));
    // Without a pair, only the text before the first zero byte becomes the directory, with no
    // arguments.
    if (sep == std::string_view::npos) {
        launch.cwd = std::string(bytes.substr(0, bytes.find('\0')));
        return launch;
    }
    launch.cwd = std::string(bytes.substr(0, sep));
    std::string_view rest = bytes.substr(sep + 2);
    // Nothing after the separator means no arguments, so a single empty argument does not survive
    // the round trip.
    if (rest.empty())
        return launch;
    for (;;) {
        const auto z = rest.find('\0');
        launch.args.emplace_back(rest.substr(0, z));
        if (z == std::string_view::npos)
            break;
        rest.remove_prefix(z + 1);
    }
    return launch;
}

SecondLaunch current_launch(int argc, char** argv) {
    SecondLaunch launch;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    // A directory that cannot be read or is not UTF-8 leaves cwd empty instead of failing the
    // launch.
    if (!ec && is_valid_utf8(cwd.native()))
        launch.cwd = cwd.native();
    for (int i = 0; i < argc; ++i)
        launch.args.emplace_back(argv[i]);
    return launch;
}

}  // namespace vc
