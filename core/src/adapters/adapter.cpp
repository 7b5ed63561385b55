/*
 * Builds the list of supported tool adapters and runs the connect sequence over them.
 * apply_connection first restores the previous connection's backups, then lets the adapter prepare
 * its own files, then writes the shell set-up from the adapter's env_spec. reapply_connection
 * finds a stored record's adapter by tool id and runs it back through apply_connection, keeping
 * the record unchanged on failure. The remaining helpers compute a tool's private folder, wrap
 * content errors, and copy or delete one file.
 */
#include "adapter.hpp"

#include <system_error>
#include <utility>

#include "claude.hpp"
#include "codex.hpp"
#include "hermes.hpp"

namespace vc {

namespace fs = std::filesystem;

std::vector<AdapterPtr> all_adapters() {
    std::vector<AdapterPtr> list;
    list.push_back(std::make_unique<ClaudeAdapter>());
    list.push_back(std::make_unique<CodexAdapter>());
    list.push_back(std::make_unique<HermesAdapter>());
    return list;
}

// all_adapters builds fresh objects on each call; the match is moved out of that temporary list
// and the rest are destroyed with it.
AdapterPtr adapter_by_id(std::string_view id) {
    for (auto& adapter : all_adapters()) {
        if (adapter->id() == id)
            return std::move(adapter);
    }
    return nullptr;
}

IoResult<Connection> apply_connection(const SetupContext& ctx, const ToolAdapter& adapter,
                                      std::string model, std::string small_model,
                                      std::optional<Connection> previous) {
    if (previous && previous->backup) {
        // Backups go back before prepare runs, so the adapter edits the user's files as they were
        // before the earlier connection.
        VC_TRY(restore_backups(previous->backup->files));
    }
    previous.reset();

    VC_TRY(adapter.prepare(ctx.paths, ctx.relay_url));
    const ConnectParams params{ctx.relay_url, ctx.local_token, model, small_model};
    auto spec = VC_TRY(adapter.env_spec(params));
    VC_TRY(install_shell_setup(ctx, spec));
    // The new record carries no backup, because none is taken here.
    return Connection{std::string(adapter.id()), std::move(model), std::move(small_model),
                      std::nullopt};
}

Connection reapply_connection(const SetupContext& ctx, Connection conn) {
    auto adapter = adapter_by_id(conn.tool);
    if (!adapter)
        return conn;
    // An empty small model falls back to the model, e.g. model "gpt-5", small "" gives "gpt-5" for
    // both.
    std::string small_model = conn.small_model.empty() ? conn.model : conn.small_model;
    // Only its backups are put back: a record without them needs no copy.
    std::optional<Connection> previous;
    if (conn.backup)
        previous = clone_connection(conn);
    auto applied =
        apply_connection(ctx, *adapter, conn.model, std::move(small_model), std::move(previous));
    // On failure the original `conn` is returned with its backups intact, since only a clone was
    // handed on.
    return applied ? std::move(*applied) : std::move(conn);
}

fs::path tool_own_home_dir(const Paths& paths, std::string_view tool_id) {
    // E.g. no config dir, home /home/u, tool "codex" gives /home/u/.config/velmora-connect/codex.
    fs::path base = paths.config_dir ? *paths.config_dir : paths.home / ".config";
    return base / "velmora-connect" / fs::path(std::string(tool_id));
}

IoError invalid_data(std::string message) {
    return IoError::invalid_data(std::move(message));
}

IoStatus copy_or_remove(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    // A missing source, or an error while checking it, takes the delete branch.
    if (fs::is_regular_file(src, ec)) {
        fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return std::unexpected(IoError::from_code(ec));
        return {};
    }
    return remove_file_if_exists(dst);
}

}  // namespace vc
