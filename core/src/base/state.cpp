/*
 * Turns State into the JSON text of state.json and back. Writing builds a JSON tree top-down
 * through Connection, Backup and BackedUpFile, with each empty optional member written as null.
 * Reading walks the same shape with Record, and parse_state reports any mismatch as an
 * invalid-data error. save_state first checks that every backed-up path and saved copy is valid
 * UTF-8, and only then hands the text to write_private_atomic, so a path that cannot be recorded
 * leaves the file untouched. load_state reads the file's text and passes it to parse_state.
 */
#include "state.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "files.hpp"
#include "json.hpp"
#include "text.hpp"

namespace vc {
namespace {

using json::JsonResult;
using json::Record;
using json::Value;

// An empty optional becomes JSON null rather than a missing key, so state_json writes every key of
// State each time.
Value opt_text(const std::optional<std::string>& s) {
    return s ? Value(*s) : Value(nullptr);
}

Value backed_up_file_json(const BackedUpFile& f) {
    Value v = Value::object();
    v["path"] = f.path.native();
    // A file with no saved copy is written as null.
    v["backup"] = f.backup ? Value(f.backup->native()) : Value(nullptr);
    return v;
}

Value backup_json(const Backup& b) {
    Value files = Value::array();
    for (const auto& f : b.files)
        files.push_back(backed_up_file_json(f));
    Value v = Value::object();
    v["tool"] = b.tool;
    v["files"] = std::move(files);
    return v;
}

Value connection_json(const Connection& c) {
    Value v = Value::object();
    v["tool"] = c.tool;
    v["model"] = c.model;
    v["small_model"] = c.small_model;
    v["backup"] = c.backup ? backup_json(*c.backup) : Value(nullptr);
    return v;
}

Value state_json(const State& s) {
    Value v = Value::object();
    v["install_id"] = s.install_id;
    v["local_token"] = s.local_token;
    v["relay_port"] = s.relay_port;
    v["lang"] = opt_text(s.lang);
    v["email_masked"] = opt_text(s.email_masked);
    v["connection"] = s.connection ? connection_json(*s.connection) : Value(nullptr);
    return v;
}

JsonResult<BackedUpFile> read_backed_up_file(const Value& v) {
    auto rec = VC_TRY(Record::open(v, "BackedUpFile", {"path", "backup"}, 2));
    auto path = VC_TRY(rec.required_string("path"));
    auto backup = VC_TRY(rec.optional_string("backup"));
    // The backup member starts empty and is set only when optional_string yields a value.
    BackedUpFile f{std::filesystem::path(std::move(path)), {}};
    if (backup)
        f.backup = std::filesystem::path(std::move(*backup));
    return f;
}

JsonResult<Backup> read_backup(const Value& v) {
    auto rec = VC_TRY(Record::open(v, "Backup", {"tool", "files"}, 2));
    auto tool = VC_TRY(rec.required_string("tool"));
    auto files = VC_TRY(rec.required_array("files"));
    Backup b{std::move(tool), {}};
    for (const auto& item : *files) {
        auto f = VC_TRY(read_backed_up_file(item));
        b.files.push_back(std::move(f));
    }
    return b;
}

JsonResult<Connection> read_connection(const Value& v) {
    auto rec = VC_TRY(Record::open(v, "Connection", {"tool", "model", "small_model", "backup"}, 2));
    auto tool = VC_TRY(rec.required_string("tool"));
    auto model = VC_TRY(rec.required_string("model"));
    // A missing small_model reads as an empty string rather than a failure, unlike tool and model.
    auto small_model = VC_TRY(rec.string_or("small_model", ""));
    Connection c{std::move(tool), std::move(model), std::move(small_model), {}};
    // The nested backup is read only when its key is present; once present, any error from
    // read_backup fails the whole Connection.
    if (!rec.is_absent("backup")) {
        auto b = VC_TRY(read_backup(*rec.get("backup")));
        c.backup = std::move(b);
    }
    return c;
}

JsonResult<State> read_state(const Value& v) {
    auto rec = VC_TRY(Record::open(
        v, "State",
        {"install_id", "local_token", "relay_port", "lang", "email_masked", "connection"}, 3));
    auto install_id = VC_TRY(rec.required_string("install_id"));
    auto local_token = VC_TRY(rec.required_string("local_token"));
    auto relay_port = VC_TRY(rec.required_int<std::uint16_t>("relay_port"));
    auto lang = VC_TRY(rec.optional_string("lang"));
    auto email_masked = VC_TRY(rec.optional_string("email_masked"));
    State s{std::move(install_id), std::move(local_token),  relay_port,
            std::move(lang),       std::move(email_masked), {}};
    // As with the backup, a missing connection leaves State without one, but a malformed one fails
    // the whole read.
    if (!rec.is_absent("connection")) {
        auto c = VC_TRY(read_connection(*rec.get("connection")));
        s.connection = std::move(c);
    }
    return s;
}

// `bytes` with every byte that is not part of valid UTF-8 written as \xHH, for messages.
std::string escape_invalid_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = 0;
        // Looks for the shortest valid UTF-8 sequence of one to four bytes at i; the bound on i +
        // n keeps the window inside the input near its end.
        for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
            if (is_valid_utf8(bytes.substr(i, n))) {
                len = n;
                break;
            }
        }
        // No length worked, so only this one byte is escaped and the scan moves on by one; a
        // broken run of two bytes therefore shows as two \xHH groups.
        if (len == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
            len = 1;
        } else {
            out.append(bytes.substr(i, len));
        }
        i += len;
    }
    return out;
}

// A path goes into the file as a JSON string, which holds only UTF-8: any other name would be
// recorded as a different file, and putting the backup back would then touch the wrong one.
IoStatus check_recordable(const std::filesystem::path& path) {
    if (is_valid_utf8(path.native()))
        return {};
    std::filesystem::path prefix;
    // Rebuilds the path one component at a time so the message can name the first component that
    // is not UTF-8 together with everything before it; for a/b/c with only b bad, the prefix a/b
    // is reported, and as a folder because it is not the last component.
    for (auto it = path.begin(); it != path.end(); ++it) {
        prefix /= *it;
        if (is_valid_utf8(it->native()))
            continue;
        const bool is_folder = std::next(it) != path.end();
        return std::unexpected(IoError::invalid_data(fmt::format(
            "the {} \"{}\" has a name that is not valid UTF-8, so \"{}\" cannot be recorded in "
            "state.json",
            is_folder ? "folder" : "file", escape_invalid_utf8(prefix.native()),
            escape_invalid_utf8(path.native()))));
    }
    return {};
}

IoStatus check_recordable(const State& state) {
    if (!state.connection || !state.connection->backup)
        return {};
    // Only the backup's paths are checked: both the file and its saved copy must survive the trip
    // through JSON for the backup to be put back later.
    for (const auto& f : state.connection->backup->files) {
        VC_TRY(check_recordable(f.path));
        if (f.backup)
            VC_TRY(check_recordable(*f.backup));
    }
    return {};
}

}  // namespace

Connection clone_connection(const Connection& c) {
    return c;
}

std::filesystem::path state_path(const std::filesystem::path& data_dir) {
    return data_dir / "state.json";
}

std::string state_to_json(const State& state) {
    return json::dump_pretty(state_json(state));
}

IoStatus save_state(const State& state, const std::filesystem::path& data_dir) {
    // Checked before any bytes are written, so an unrecordable path never reaches the file.
    VC_TRY(check_recordable(state));
    return write_private_atomic(state_path(data_dir), state_to_json(state));
}

// JSON syntax errors and shape errors alike become invalid-data errors carrying the reader's text.
IoResult<State> parse_state(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc)
        return std::unexpected(IoError::invalid_data(doc.error()));
    auto state = read_state(*doc);
    if (!state)
        return std::unexpected(IoError::invalid_data(state.error()));
    return std::move(*state);
}

IoResult<State> load_state(const std::filesystem::path& data_dir) {
    auto text = VC_TRY(read_file_text(state_path(data_dir)));
    return parse_state(text);
}

}  // namespace vc
