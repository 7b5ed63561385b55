#pragma once
// The interface every tool adapter implements, the registry of the three tools and the
// connect sequence.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env.hpp"
#include "error.hpp"
#include "paths.hpp"
#include "provider.hpp"
#include "shellenv.hpp"
#include "state.hpp"

namespace vc {

// What a tool's terminal environment is computed from.
struct ConnectParams {
    std::string relay_url;  // without "/v1"
    std::string local_token;
    std::string model;
    std::string small_model;
};

// One supported tool. Implementations are stateless; the operations keep this order.
class ToolAdapter {
public:
    virtual ~ToolAdapter() = default;

    virtual std::string_view id() const = 0;
    virtual std::string_view name() const = 0;
    virtual ProviderPreference provider_preference() const = 0;
    virtual std::string_view command() const = 0;
    // Install locations outside the searched directories; not checked for existence.
    virtual std::vector<std::filesystem::path> extra_binaries(const Paths& paths) const = 0;
    virtual IoResult<EnvSpec> env_spec(const ConnectParams& params) const = 0;
    virtual bool uses_own_home() const = 0;
    virtual IoResult<EnvSpec> own_home_env_spec(const Paths& paths,
                                                const ConnectParams& params) const = 0;
    // Changes to the tool's own files needed before the environment is written.
    virtual IoStatus prepare(const Paths& paths, std::string_view relay_url) const = 0;
    virtual IoStatus remove_leftovers(const Paths& paths) const = 0;
    virtual bool has_leftovers(const Paths& paths) const = 0;
    // Settings in the user's own configuration that override the connection, by name.
    virtual std::vector<std::string> conflicts(const Paths& paths) const = 0;
    virtual std::vector<std::filesystem::path> user_config_files(const Paths& paths) const = 0;
    virtual IoStatus edit_user_config(const Paths& paths, const ConnectParams& params) const = 0;
};

using AdapterPtr = std::unique_ptr<ToolAdapter>;

// A fresh list: Claude Code, Codex CLI, Hermes Agent.
std::vector<AdapterPtr> all_adapters();

// The adapter whose id equals `id` byte for byte, or none.
AdapterPtr adapter_by_id(std::string_view id);

// Connects `adapter`: puts back the previous connection's backups, runs `prepare`, writes the
// shell set-up for the adapter's environment. Nothing is rolled back on failure.
IoResult<Connection> apply_connection(const SetupContext& ctx, const ToolAdapter& adapter,
                                      std::string model, std::string small_model,
                                      std::optional<Connection> previous);

// Sets a stored connection up again for its tool and models (the small model defaulting to the
// model), putting its backups back first. The record it gives back has no backups; for a tool
// this build does not know, or a set-up that fails, it is `conn` as it was.
Connection reapply_connection(const SetupContext& ctx, Connection conn);

// <config dir, else ~/.config>/velmora-connect/<tool id>; computed only.
std::filesystem::path tool_own_home_dir(const Paths& paths, std::string_view tool_id);

// A content error of an adapter; its text is the message alone.
IoError invalid_data(std::string message);

// Copies `src` over `dst` when `src` is a regular file, else deletes `dst` (missing is fine).
IoStatus copy_or_remove(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace vc
