#include "undo.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "adapter.hpp"
#include "device.hpp"
#include "link_task.hpp"
#include "shellenv.hpp"
#include "snapshot.hpp"
#include "tray_menu.hpp"

namespace vc {

namespace {

UndoResult save(const AppState& st) {
    if (auto saved = save_state(st.state, st.app_data_dir); !saved)
        return std::unexpected(saved.error().text());
    return {};
}

// Everything remove_all takes away, in order; the first failure ends it.
IoStatus remove_everything(const SetupContext& ctx, const std::optional<Connection>& connection) {
    const auto& home = ctx.paths.home;
    if (connection) {
        if (auto undone = undo_connection(ctx, *connection); !undone)
            return undone;
    }
    for (const auto& rc : rc_candidates(ctx.paths)) {
        if (auto removed = remove_block_from_file(rc); !removed)
            return removed;
    }
    const auto config_dir = app_config_dir(home);
    for (const auto& file :
         {fish_conf_path(home), config_dir / "env.sh", config_dir / "env.fish"}) {
        if (auto removed = remove_file_if_exists(file); !removed)
            return removed;
    }
    // Only an empty directory goes; whatever happens here is no failure.
    (void)::rmdir(config_dir.c_str());
    for (const auto& adapter : all_adapters()) {
        if (auto removed = adapter->remove_leftovers(ctx.paths); !removed)
            return removed;
    }
    return {};
}

// The connection set up again after its undo, as the next start finds it in state.json. The
// undo has put its backups back, so the record that stays has none; a tool this build does not
// know, or a set-up that fails, keeps the rest of the record.
Connection reconnect(const SetupContext& ctx, Connection conn) {
    return reapply_connection(ctx, Connection{std::move(conn.tool), std::move(conn.model),
                                              std::move(conn.small_model), std::nullopt});
}

using Routine = UndoResult (*)(AppState&);

// disconnect and remove_all: the routine, then the menu and the snapshot, all under the lock.
asio::awaitable<CommandResult> run_under_lock(AppHandle app, Routine routine) {
    auto rec = app.app();
    auto st = co_await rec->inner.lock();
    if (auto done = routine(*st); !done)
        co_return std::unexpected(std::move(done.error()));
    co_await refresh_tray(app, *st);
    co_return snapshot_to_json(build_snapshot(*st));
}

}  // namespace

UndoResult disconnect_and_save(AppState& st) {
    auto taken = std::exchange(st.state.connection, std::nullopt);
    if (!taken)
        return {};
    const auto ctx = setup_context(st);
    if (auto undone = undo_connection(ctx, *taken); !undone) {
        st.state.connection = std::move(taken);
        return std::unexpected(undone.error().text());
    }
    // Not saved, the connection is still what state.json and the next start hold: set up again,
    // so that the page, new terminals and the tool agree; a retry undoes and saves again.
    if (auto saved = save(st); !saved) {
        st.state.connection = reconnect(ctx, std::move(*taken));
        return saved;
    }
    return {};
}

UndoResult remove_all_and_save(AppState& st) {
    auto taken = std::exchange(st.state.connection, std::nullopt);
    if (auto removed = remove_everything(setup_context(st), taken); !removed) {
        st.state.connection = std::move(taken);
        return std::unexpected(removed.error().text());
    }
    return save(st);
}

asio::awaitable<CommandResult> disconnect(AppHandle app) {
    co_return co_await run_under_lock(std::move(app), disconnect_and_save);
}

asio::awaitable<CommandResult> remove_all(AppHandle app) {
    co_return co_await run_under_lock(std::move(app), remove_all_and_save);
}

asio::awaitable<CommandResult> unlink(AppHandle app) {
    auto rec = app.app();
    HttpClient client;
    std::string site;
    std::optional<std::string> key;
    std::shared_ptr<const std::filesystem::path> key_dir;
    {
        auto st = co_await rec->inner.lock();
        client = st->api_client;
        site = st->endpoints.site;
        key = st->api_key;
        key_dir = st->key_dir;
    }

    bool confirmed = true;
    if (key) {
        auto unlinked = co_await device_unlink(client, std::move(site), *key);
        confirmed = unlinked.has_value();
    }

    auto delete_job = [key_dir] { delete_api_key_task(key_dir); };
    (void)co_await app.runtime().run_blocking(delete_job);

    auto st = co_await rec->inner.lock();
    if (auto removed = remove_all_and_save(*st); !removed)
        co_return std::unexpected(std::move(removed.error()));
    st->relay.shared->set_api_key(std::nullopt);
    st->api_key.reset();
    st->stored_in.reset();
    st->health.reset();
    st->state.email_masked.reset();
    if (auto saved = save(*st); !saved)
        co_return std::unexpected(std::move(saved.error()));
    co_await refresh_tray(app, *st);
    if (!confirmed)
        co_return std::unexpected(std::string(OFFLINE_UNLINK));
    co_return snapshot_to_json(build_snapshot(*st));
}

}  // namespace vc
