/*
 * Implements the Codex CLI adapter, which reaches the relay through a wrapper. env_spec exports
 * the local token under TOKEN_VAR and passes -c overrides defining a "velmora" provider. That
 * provider's base URL is the relay plus "/v1", and its key is read from that variable. toml_quote
 * renders strings so the overrides parse as TOML. A private folder under tool_own_home_dir holds
 * the files that remove_leftovers deletes and has_leftovers looks for.
 */
#include "codex.hpp"

#include <unistd.h>

#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "env.hpp"
#include "own_home.hpp"
#include "user_config.hpp"

namespace vc {
namespace {

constexpr std::string_view PROVIDER_ID = "velmora";
constexpr std::string_view PROVIDER_NAME = "Velmora Connect";

std::filesystem::path codex_own_home(const Paths& paths) {
    return tool_own_home_dir(paths, "codex");
}

}  // namespace

std::string toml_quote(std::string_view text) {
    // toml++'s default style prefers 'literal' strings; the wrapper arguments must read
    // model="gpt-5", so only basic strings are allowed (non-ASCII stays as UTF-8).
    std::ostringstream out;
    const toml::value<std::string> value{std::string(text)};
    // The formatter may pad its output with white space or a line end, so the value is trimmed
    // below; e.g. gpt-5 becomes "gpt-5" with its quotes.
    out << toml::toml_formatter{value, toml::format_flags::allow_unicode_strings};
    std::string s = out.str();
    const auto first = s.find_first_not_of(" \t\r\n");
    // Output that is all white space yields an empty string.
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

IoResult<EnvSpec> CodexAdapter::env_spec(const ConnectParams& params) const {
    EnvSpec spec;
    spec.vars = {{std::string(TOKEN_VAR), params.local_token}};
    // Every setting takes its own "-c" argument. The doubled braces print as literal ones, giving
    // model_providers.velmora={name="Velmora
    // Connect",base_url="<relay>/v1",wire_api="responses",env_key="<TOKEN_VAR>"}.
    spec.wrapper_args = {
        "--no-daemon",
        "-c",
        fmt::format("model_provider=\"{}\"", PROVIDER_ID),
        "-c",
        "model=" + toml_quote(params.model),
        "-c",
        fmt::format(
            "model_providers.{}={{name={},base_url={},wire_api=\"responses\",env_key=\"{}\"}}",
            PROVIDER_ID, toml_quote(PROVIDER_NAME), toml_quote(params.relay_url + "/v1"),
            TOKEN_VAR),
    };
    spec.command = std::string(command());
    return spec;
}

IoResult<EnvSpec> CodexAdapter::own_home_env_spec(const Paths& paths,
                                                  const ConnectParams& params) const {
    return codex_own_home_env_spec(paths, params);
}

IoStatus CodexAdapter::remove_leftovers(const Paths& paths) const {
    const auto home = codex_own_home(paths);
    // Removal stops at the first failure, leaving any later file and the folder in place.
    for (const char* name : {"config.toml", "AGENTS.md"}) {
        if (auto removed = remove_file_if_exists(home / name); !removed)
            return removed;
    }
    // rmdir(2) takes the folder only when it is empty; anything else is none of our business.
    (void)::rmdir(home.c_str());
    return {};
}

bool CodexAdapter::has_leftovers(const Paths& paths) const {
    // Only config.toml marks leftovers; an AGENTS.md on its own does not.
    return path_exists(codex_own_home(paths) / "config.toml");
}

std::vector<std::filesystem::path> CodexAdapter::user_config_files(const Paths& paths) const {
    return {codex_user_config_path(paths.home)};
}

IoStatus CodexAdapter::edit_user_config(const Paths& paths, const ConnectParams& params) const {
    return codex_edit_user_config(paths, params);
}

}  // namespace vc
