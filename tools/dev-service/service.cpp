#include "service.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <expected>
#include <random>

#include <fmt/format.h>

#include "lib.hpp"

namespace devsvc {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t REQUEST_LOG_LIMIT = 200;
constexpr std::size_t LOGGED_BODY_LIMIT = 64 * 1024;
constexpr const char* DEFAULT_API_KEY = "vk-dev-key";
constexpr const char* ASSISTANT_TEXT = "Hello from the Velmora stand-in service.";

std::string dump(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply json_reply(unsigned status, const Json& body) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("content-type", "application/json");
    r.body = dump(body);
    return r;
}

Reply error_reply(unsigned status, std::string_view type, std::string_view message) {
    return json_reply(
        status, Json{{"type", "error"}, {"error", Json{{"type", type}, {"message", message}}}});
}

Reply html_reply(unsigned status, std::string body) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("content-type", "text/html; charset=utf-8");
    r.body = std::move(body);
    return r;
}

std::optional<std::string> header(const Request& req, std::string_view name) {
    for (const auto& [n, v] : req.headers)
        if (vc::ascii_lower(n) == name)
            return v;
    return std::nullopt;
}

std::string random_token(std::size_t n, std::string_view alphabet) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(alphabet[pick(rng)]);
    return out;
}

std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size()) {
            unsigned v = 0;
            auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            if (ec == std::errc{} && p == s.data() + i + 3) {
                out.push_back(static_cast<char>(v));
                i += 2;
            } else {
                out.push_back(s[i]);
            }
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Form or query parameters, first occurrence wins.
std::optional<std::string> param(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        auto amp = text.find('&');
        auto pair = text.substr(0, amp);
        auto eq = pair.find('=');
        if (url_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string{} : url_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        text.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::uint64_t param_u64(std::string_view query, std::string_view name, std::uint64_t fallback,
                        std::uint64_t max) {
    auto v = param(query, name);
    if (!v)
        return fallback;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc{} || p != v->data() + v->size())
        return fallback;
    return std::min(n, max);
}

Json model(std::string_view slug, std::string_view name, std::string_view provider,
           std::uint64_t input, std::uint64_t output, std::optional<double> cache_read,
           std::optional<std::string_view> description, std::uint64_t context) {
    Json m;
    m["slug"] = slug;
    m["name"] = name;
    m["provider"] = provider;
    m["input_price"] = input;
    m["output_price"] = output;
    if (cache_read)
        m["cache_pricing"] = Json{{"cache_read_price", *cache_read}};
    else
        m["cache_pricing"] = nullptr;
    if (description)
        m["description"] = *description;
    else
        m["description"] = nullptr;
    // Not read by the app; real catalogues carry more than it needs.
    m["context_window"] = context;
    return m;
}

// Prices in millionths of a dollar per million tokens.
Json default_catalogue() {
    Json models = Json::array();
    models.push_back(model("claude-opus-4-1", "Claude Opus 4.1", "anthropic", 15'000'000,
                           75'000'000, 1'500'000, "Most capable Claude model", 200'000));
    models.push_back(model("claude-sonnet-4-5", "Claude Sonnet 4.5", "anthropic", 3'000'000,
                           15'000'000, 300'000, "Balanced model for coding and agents", 200'000));
    models.push_back(model("claude-haiku-4-5", "Claude Haiku 4.5", "anthropic", 1'000'000,
                           5'000'000, 100'000, "Fast and inexpensive", 200'000));
    models.push_back(model("gpt-5", "GPT-5", "openai", 1'250'000, 10'000'000, 125'000,
                           "Flagship reasoning model", 400'000));
    models.push_back(model("gpt-5-codex", "GPT-5 Codex", "openai", 1'250'000, 10'000'000, 125'000,
                           "Tuned for agentic coding", 400'000));
    models.push_back(model("gpt-5-mini", "GPT-5 mini", "openai", 250'000, 2'000'000, 25'000,
                           std::nullopt, 400'000));
    models.push_back(model("gpt-4.1", "GPT-4.1", "openai", 2'000'000, 8'000'000, 500'000,
                           "Long-context model", 1'047'576));
    models.push_back(model("gpt-image-1", "GPT Image 1", "openai", 5'000'000, 40'000'000, 1'250'000,
                           "Image generation", 0));
    models.push_back(model("gemini-2.5-pro", "Gemini 2.5 Pro", "google", 1'250'000, 10'000'000,
                           312'500.5, "Google's most capable model", 1'048'576));
    models.push_back(model("gemini-2.5-flash", "Gemini 2.5 Flash", "google", 300'000, 2'500'000,
                           75'000, "Fast general model", 1'048'576));
    models.push_back(model("gemini-2.5-flash-image", "Gemini 2.5 Flash Image", "google", 300'000,
                           30'000'000, std::nullopt, "Image generation and editing", 32'768));
    models.push_back(model("deepseek-chat", "DeepSeek V3.2", "deepseek", 280'000, 420'000, 28'000,
                           "General chat model", 128'000));
    models.push_back(model("deepseek-reasoner", "DeepSeek V3.2 Thinking", "deepseek", 280'000,
                           420'000, 28'000, "Reasoning mode", 128'000));
    models.push_back(model("mistral-large-latest", "Mistral Large", "mistral", 2'000'000, 6'000'000,
                           std::nullopt, std::nullopt, 128'000));
    models.push_back(model("codestral-latest", "Codestral", "mistral", 300'000, 900'000,
                           std::nullopt, "Code completion model", 256'000));
    models.push_back(model("devstral-medium-latest", "Devstral Medium", "mistral", 400'000,
                           2'000'000, 40'000, "Agentic coding model", 128'000));
    return Json{{"models", std::move(models)}};
}

Json default_account() {
    return Json{{"email_masked", "d***@example.com"},
                {"balance_micro", 12'500'000},
                {"balance_unlimited", false}};
}

Json poll_error(std::string_view code) {
    return Json{{"error", code}};
}

std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string sse(std::string_view event, const Json& data) {
    return fmt::format("event: {}\ndata: {}\n\n", event, dump(data));
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto sp = text.find(' ', start);
        auto end = sp == std::string_view::npos ? text.size() : sp + 1;
        out.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

Reply sse_reply(std::vector<Piece> pieces) {
    Reply r;
    r.headers.emplace_back("content-type", "text/event-stream");
    r.headers.emplace_back("cache-control", "no-cache");
    r.pieces = std::move(pieces);
    return r;
}

std::uint64_t rough_tokens(std::string_view body) {
    return std::max<std::uint64_t>(1, body.size() / 4);
}

constexpr std::string_view ID_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";

// What the message-style endpoints read from a request.
struct ModelRequest {
    std::string model;
    bool stream = false;
};

// A POST whose body is a JSON object, or the reply that refuses it.
std::expected<ModelRequest, Reply> read_model_request(const Request& req,
                                                      std::string_view default_model) {
    if (req.method != "POST")
        return std::unexpected(error_reply(405, "invalid_request_error", "use POST"));
    auto body = Json::parse(req.body, nullptr, false);
    if (!body.is_object())
        return std::unexpected(error_reply(400, "invalid_request_error", "body is not JSON"));
    ModelRequest out;
    out.model = body.contains("model") && body["model"].is_string()
                    ? body["model"].get<std::string>()
                    : std::string(default_model);
    out.stream = body.contains("stream") && body["stream"] == true;
    return out;
}

bool spec_replaces(const Json& spec) {
    return spec.contains("status") || spec.contains("body") || spec.contains("json") ||
           spec.contains("body_bytes") || spec.contains("body_hex");
}

// Applies a reply spec of the control document to `reply`, the path's normal reply: a spec that
// names a status or a body replaces it, any other only adds to it.
std::optional<std::string> apply_spec(const Json& spec, Reply& reply) {
    if (!spec.is_object())
        return "a reply spec must be an object";
    if (spec_replaces(spec)) {
        Reply fresh;
        if (spec.contains("json")) {
            fresh.headers.emplace_back("content-type", "application/json");
            fresh.body = dump(spec["json"]);
        } else if (spec.contains("body")) {
            if (!spec["body"].is_string())
                return "body must be a string";
            fresh.body = spec["body"].get<std::string>();
        } else if (spec.contains("body_hex")) {
            // Raw bytes that JSON text cannot carry, such as invalid UTF-8.
            if (!spec["body_hex"].is_string())
                return "body_hex must be a string";
            auto hex = spec["body_hex"].get<std::string>();
            if (hex.size() % 2 != 0)
                return "body_hex must have an even length";
            for (std::size_t i = 0; i < hex.size(); i += 2) {
                unsigned v = 0;
                auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
                if (ec != std::errc{} || p != hex.data() + i + 2)
                    return "body_hex is not hex";
                fresh.body.push_back(static_cast<char>(v));
            }
        } else if (spec.contains("body_bytes")) {
            if (!spec["body_bytes"].is_number_unsigned())
                return "body_bytes must be a number";
            auto n = spec["body_bytes"].get<std::uint64_t>();
            fresh.body.resize(n);
            for (std::uint64_t i = 0; i < n; ++i)
                fresh.body[i] = static_cast<char>('a' + i % 26);
        }
        if (spec.contains("status")) {
            if (!spec["status"].is_number_unsigned())
                return "status must be a number";
            fresh.status = spec["status"].get<unsigned>();
        }
        reply = std::move(fresh);
    }
    if (spec.contains("headers")) {
        const auto& h = spec["headers"];
        if (h.is_object()) {
            for (const auto& [k, v] : h.items())
                reply.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : dump(v));
        } else if (h.is_array()) {
            for (const auto& pair : h) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
                    !pair[1].is_string())
                    return "headers must be [[name, value], ...]";
                reply.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            }
        } else {
            return "headers must be an object or an array of pairs";
        }
    }
    if (spec.contains("delay_ms")) {
        if (!spec["delay_ms"].is_number_unsigned())
            return "delay_ms must be a number";
        reply.delay = std::chrono::milliseconds(spec["delay_ms"].get<std::uint64_t>());
    }
    if (spec.contains("fault")) {
        auto f = spec["fault"].is_string() ? spec["fault"].get<std::string>() : std::string{};
        if (f == "reset")
            reply.fault = Fault::Reset;
        else if (f == "truncate")
            reply.fault = Fault::Truncate;
        else if (f == "slow")
            reply.fault = Fault::Slow;
        else if (f == "none")
            reply.fault = Fault::None;
        else
            return "fault must be reset, truncate, slow or none";
    }
    if (spec.contains("chunk_bytes") && spec["chunk_bytes"].is_number_unsigned())
        reply.chunk_bytes = std::max<std::size_t>(1, spec["chunk_bytes"].get<std::size_t>());
    if (spec.contains("chunk_interval_ms") && spec["chunk_interval_ms"].is_number_unsigned())
        reply.chunk_interval =
            std::chrono::milliseconds(spec["chunk_interval_ms"].get<std::uint64_t>());
    if (spec.contains("close") && spec["close"].is_boolean())
        reply.close = spec["close"].get<bool>();
    return std::nullopt;
}

std::optional<std::uint64_t> get_u64(const Json& v) {
    if (!v.is_number_unsigned())
        return std::nullopt;
    return v.get<std::uint64_t>();
}

// The endpoints that keep no state; served without the service's lock.
std::optional<Reply> stateless_reply(const Request& req) {
    const auto& p = req.path;
    if (p == "/v1/echo") {
        Json headers = Json::array();
        for (const auto& [n, v] : req.headers)
            headers.push_back(Json::array({n, v}));
        return json_reply(200, Json{{"method", req.method},
                                    {"path", req.path},
                                    {"query", req.query},
                                    {"headers", std::move(headers)},
                                    {"body", req.body},
                                    {"body_bytes", req.body.size()}});
    }
    if (p == "/v1/stream") {
        auto events = param_u64(req.query, "events", 10, 1'000'000);
        auto interval = param_u64(req.query, "interval_ms", 0, 60'000);
        auto bytes = param_u64(req.query, "bytes", 0, 1 << 20);
        std::vector<Piece> pieces;
        pieces.reserve(events);
        for (std::uint64_t i = 0; i < events; ++i) {
            auto data = fmt::format("event: tick\ndata: {{\"seq\":{},\"t_ns\":{},\"pad\":\"", i,
                                    STAMP_PLACEHOLDER);
            constexpr std::string_view tail = "\"}\n\n";
            if (data.size() + tail.size() < bytes)
                data.append(bytes - data.size() - tail.size(), 'x');
            data += tail;
            pieces.push_back(
                Piece{i == 0 ? std::chrono::milliseconds(0) : std::chrono::milliseconds(interval),
                      std::move(data), true});
        }
        return sse_reply(std::move(pieces));
    }
    return std::nullopt;
}

}  // namespace

Service::Service() {
    reset();
}

void Service::reset() {
    catalogue_ = default_catalogue();
    models_body_.clear();
    catalogue_raw_.reset();
    account_ = default_account();
    api_keys_ = {DEFAULT_API_KEY};
    delay_ = std::chrono::milliseconds(0);
    stream_interval_ = std::chrono::milliseconds(20);
    device_interval_ = 5;
    device_expires_in_ = 900;
    poll_script_.clear();
    routes_.clear();
    logins_.clear();
    request_log_.clear();
    counts_.clear();
}

void Service::set_port(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    port_ = port;
}

std::string Service::base_url() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

std::optional<std::string> Service::apply_control(const Json& doc) {
    std::lock_guard lock(mutex_);
    return apply_control_locked(doc);
}

std::optional<std::string> Service::apply_control_locked(const Json& doc) {
    if (!doc.is_object())
        return "the control document must be an object";
    if (doc.contains("reset") && doc["reset"] == true)
        reset();
    for (const auto& [key, v] : doc.items()) {
        if (key == "reset")
            continue;
        if (key == "api_keys") {
            if (!v.is_array())
                return "api_keys must be an array of strings";
            api_keys_.clear();
            for (const auto& k : v) {
                if (!k.is_string())
                    return "api_keys must be an array of strings";
                api_keys_.push_back(k.get<std::string>());
            }
        } else if (key == "delay_ms") {
            auto n = get_u64(v);
            if (!n)
                return "delay_ms must be a number";
            delay_ = std::chrono::milliseconds(*n);
        } else if (key == "stream_interval_ms") {
            auto n = get_u64(v);
            if (!n)
                return "stream_interval_ms must be a number";
            stream_interval_ = std::chrono::milliseconds(*n);
        } else if (key == "device_interval") {
            auto n = get_u64(v);
            if (!n)
                return "device_interval must be a number";
            device_interval_ = *n;
        } else if (key == "device_expires_in") {
            auto n = get_u64(v);
            if (!n)
                return "device_expires_in must be a number";
            device_expires_in_ = *n;
        } else if (key == "poll") {
            if (!v.is_array())
                return "poll must be an array";
            poll_script_.assign(v.begin(), v.end());
        } else if (key == "catalogue") {
            catalogue_ = v;
            models_body_.clear();
            catalogue_raw_.reset();
        } else if (key == "catalogue_body") {
            if (!v.is_string())
                return "catalogue_body must be a string";
            catalogue_raw_ = v.get<std::string>();
        } else if (key == "account") {
            account_ = v;
        } else if (key == "routes") {
            if (!v.is_object())
                return "routes must be an object keyed by path";
            for (const auto& [path, spec] : v.items()) {
                if (spec.is_null()) {
                    routes_.erase(path);
                    continue;
                }
                Reply probe;
                if (auto err = apply_spec(spec, probe))
                    return fmt::format("{}: {}", path, *err);
                Override o{spec, std::nullopt};
                if (spec.contains("times"))
                    o.times = get_u64(spec["times"]);
                routes_[path] = std::move(o);
            }
        } else {
            return fmt::format("unknown control member {}", key);
        }
    }
    return std::nullopt;
}

Reply Service::handle(const Request& req) {
    if (req.path == "/v1/echo" || req.path == "/v1/stream") {
        std::optional<Json> spec;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            spec = take_route(req.path);
            delay = delay_;
        }
        Reply reply = spec && spec_replaces(*spec) ? Reply{} : *stateless_reply(req);
        if (spec)
            apply_spec(*spec, reply);
        if (reply.delay.count() == 0)
            reply.delay = delay;
        return reply;
    }
    std::lock_guard lock(mutex_);
    Reply reply = handle_locked(req);
    if (reply.delay.count() == 0)
        reply.delay = delay_;
    return reply;
}

std::optional<Json> Service::take_route(const std::string& path) {
    if (routes_.empty())
        return std::nullopt;
    auto it = routes_.find(path);
    if (it == routes_.end())
        return std::nullopt;
    Json spec = it->second.spec;
    if (it->second.times && --*it->second.times == 0)
        routes_.erase(it);
    return spec;
}

Reply Service::handle_locked(const Request& req) {
    if (req.path == "/__control")
        return control(req);

    ++counts_[req.path];
    Request logged = req;
    if (logged.body.size() > LOGGED_BODY_LIMIT)
        logged.body.resize(LOGGED_BODY_LIMIT);
    request_log_.push_back(std::move(logged));
    if (request_log_.size() > REQUEST_LOG_LIMIT)
        request_log_.pop_front();

    auto spec = take_route(req.path);
    if (!spec)
        return route(req);
    // A spec with its own status or body replaces the reply, so the normal handler (and its
    // side effects, such as consuming a poll step) does not run.
    Reply reply = spec_replaces(*spec) ? Reply{} : route(req);
    apply_spec(*spec, reply);
    return reply;
}

Reply Service::route(const Request& req) {
    return req.path.starts_with("/v1/") ? api(req) : site(req);
}

Reply Service::control(const Request& req) {
    if (req.method == "GET") {
        Json counts = Json::object();
        for (const auto& [p, n] : counts_)
            counts[p] = n;
        Json log = Json::array();
        for (const auto& r : request_log_) {
            Json headers = Json::array();
            for (const auto& [n, v] : r.headers)
                headers.push_back(Json::array({n, v}));
            log.push_back(Json{{"method", r.method},
                               {"path", r.path},
                               {"query", r.query},
                               {"headers", std::move(headers)},
                               {"body", r.body}});
        }
        return json_reply(200, Json{{"requests", std::move(log)}, {"counts", std::move(counts)}});
    }
    if (req.method != "POST")
        return error_reply(405, "invalid_request_error", "use GET or POST");
    auto doc = Json::parse(req.body, nullptr, false);
    if (doc.is_discarded())
        return error_reply(400, "invalid_request_error", "body is not JSON");
    auto err = apply_control_locked(doc);
    if (err)
        return error_reply(400, "invalid_request_error", *err);
    return json_reply(200, Json{{"ok", true}});
}

std::optional<std::string> Service::bearer_key(const Request& req) const {
    if (auto auth = header(req, "authorization")) {
        if (auth->size() > 7 && vc::ascii_lower(auth->substr(0, 7)) == "bearer ")
            return auth->substr(7);
        return std::nullopt;
    }
    if (auto k = header(req, "x-api-key"))
        return *k;
    return std::nullopt;
}

bool Service::key_accepted(const Request& req) const {
    auto key = bearer_key(req);
    return key && std::find(api_keys_.begin(), api_keys_.end(), *key) != api_keys_.end();
}

Reply Service::site(const Request& req) {
    const auto& p = req.path;
    if (p == "/api/device/start")
        return device_start(req);
    if (p == "/api/device/poll")
        return device_poll(req);
    if (p == "/api/device/unlink")
        return device_unlink(req);
    if (p == "/api/device/account")
        return account(req);
    if (p == "/api/models-public") {
        if (req.method != "GET")
            return error_reply(405, "invalid_request_error", "use GET");
        if (catalogue_raw_) {
            Reply r;
            r.headers.emplace_back("content-type", "application/json");
            r.body = *catalogue_raw_;
            return r;
        }
        return json_reply(200, catalogue_);
    }
    if (p == "/device") {
        return req.method == "POST" ? verification_answer(req) : verification_page(req);
    }
    if (p == "/" || p == "/dashboard") {
        return html_reply(200,
                          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmora "
                          "stand-in</title></head><body><h1>Velmora stand-in dashboard</h1>"
                          "<p id=\"keys\">API keys are issued by linking a device.</p>"
                          "<p id=\"billing\">Balance: see /api/device/account.</p></body></html>");
    }
    return error_reply(404, "not_found_error", fmt::format("no such page: {}", p));
}

Reply Service::device_start(const Request& req) {
    if (req.method != "POST")
        return error_reply(405, "invalid_request_error", "use POST");
    auto body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("install_id"))
        return json_reply(
            400, Json{{"error", "invalid_request"}, {"message", "install_id is required"}});
    std::string device_code = random_token(40, ID_ALPHABET);
    std::string user_code =
        random_token(4, "BCDFGHJKLMNPQRSTVWXZ") + "-" + random_token(4, "BCDFGHJKLMNPQRSTVWXZ");
    logins_[device_code] = DeviceLogin{
        user_code, std::chrono::steady_clock::now() + std::chrono::seconds(device_expires_in_)};
    return json_reply(
        200, Json{{"device_code", device_code},
                  {"user_code", user_code},
                  {"verification_url", fmt::format("{}/device?code={}", base_url(), user_code)},
                  {"interval", device_interval_},
                  {"expires_in", device_expires_in_}});
}

Reply Service::linked_reply(const std::string& device_code) {
    ++serial_;
    std::string key = "vk-live-" + random_token(32, "0123456789abcdef");
    api_keys_.push_back(key);
    (void)device_code;
    return json_reply(200, Json{{"api_key", key},
                                {"key_id", static_cast<std::int64_t>(1000 + serial_)},
                                {"key_prefix", key.substr(0, 12)},
                                {"account", Json{{"email_masked", "d***@example.com"}}}});
}

Reply Service::device_poll(const Request& req) {
    if (req.method != "POST")
        return error_reply(405, "invalid_request_error", "use POST");
    auto body = Json::parse(req.body, nullptr, false);
    std::string device_code;
    if (body.is_object() && body.contains("device_code") && body["device_code"].is_string())
        device_code = body["device_code"].get<std::string>();

    if (!poll_script_.empty()) {
        Json step = poll_script_.front();
        poll_script_.erase(poll_script_.begin());
        if (step.is_object()) {
            Reply r;
            if (auto err = apply_spec(step, r))
                return error_reply(500, "api_error", *err);
            return r;
        }
        auto name = step.is_string() ? step.get<std::string>() : std::string{};
        if (name == "linked")
            return linked_reply(device_code);
        if (name == "pending")
            return json_reply(400, poll_error("authorization_pending"));
        if (name == "slow_down")
            return json_reply(400, poll_error("slow_down"));
        if (name == "denied")
            return json_reply(400, poll_error("access_denied"));
        if (name == "expired")
            return json_reply(400, poll_error("expired_token"));
        if (name == "key_limit")
            return json_reply(403, Json{{"error", "key_limit"},
                                        {"message", "this account has too many device keys"}});
        return error_reply(500, "api_error", fmt::format("unknown poll step {}", dump(step)));
    }

    auto it = logins_.find(device_code);
    if (it == logins_.end())
        return json_reply(400,
                          Json{{"error", "invalid_request"}, {"message", "unknown device code"}});
    auto& login = it->second;
    if (login.delivered || std::chrono::steady_clock::now() >= login.expires)
        return json_reply(400, poll_error("expired_token"));
    switch (login.state) {
        case DeviceLogin::State::Pending:
            return json_reply(400, poll_error("authorization_pending"));
        case DeviceLogin::State::Denied:
            return json_reply(400, poll_error("access_denied"));
        case DeviceLogin::State::Approved:
            login.delivered = true;
            return linked_reply(device_code);
    }
    return json_reply(400, poll_error("authorization_pending"));
}

Reply Service::device_unlink(const Request& req) {
    if (req.method != "POST")
        return error_reply(405, "invalid_request_error", "use POST");
    auto key = bearer_key(req);
    auto it = key ? std::find(api_keys_.begin(), api_keys_.end(), *key) : api_keys_.end();
    if (it == api_keys_.end())
        return error_reply(401, "authentication_error", "invalid API key");
    api_keys_.erase(it);
    return json_reply(200, Json{{"ok", true}});
}

Reply Service::account(const Request& req) {
    if (req.method != "GET")
        return error_reply(405, "invalid_request_error", "use GET");
    if (!key_accepted(req))
        return error_reply(401, "authentication_error", "invalid API key");
    return json_reply(200, account_);
}

Reply Service::verification_page(const Request& req) {
    auto code = param(req.query, "code").value_or("");
    return html_reply(
        200,
        fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>Link a device"
                    "</title></head><body><h1>Link Velmora Connect</h1>"
                    "<p>Confirm that this code matches the one shown in the app:</p>"
                    "<p><strong>{0}</strong></p><form method=\"post\" action=\"/device\">"
                    "<input type=\"hidden\" name=\"code\" value=\"{0}\">"
                    "<button name=\"action\" value=\"approve\">Approve</button> "
                    "<button name=\"action\" value=\"deny\">Deny</button></form></body></html>",
                    html_escape(code)));
}

Reply Service::verification_answer(const Request& req) {
    auto code = param(req.body, "code").value_or("");
    auto action = param(req.body, "action").value_or("");
    for (auto& [device_code, login] : logins_) {
        if (login.user_code != code)
            continue;
        login.state = action == "deny" ? DeviceLogin::State::Denied : DeviceLogin::State::Approved;
        return html_reply(200, action == "deny"
                                   ? "<!doctype html><p>The device was not linked.</p>"
                                   : "<!doctype html><p>Device linked. You can close this "
                                     "page.</p>");
    }
    return html_reply(404, "<!doctype html><p>Unknown code.</p>");
}

Reply Service::api(const Request& req) {
    const auto& p = req.path;
    if (!key_accepted(req))
        return error_reply(401, "authentication_error", "invalid x-api-key");
    if (p == "/v1/models")
        return models_list(req);
    if (p == "/v1/messages")
        return messages(req);
    if (p == "/v1/responses")
        return responses(req);
    return error_reply(404, "not_found_error", fmt::format("no such endpoint: {}", p));
}

Reply Service::models_list(const Request& req) {
    if (req.method != "GET")
        return error_reply(405, "invalid_request_error", "use GET");
    if (!models_body_.empty()) {
        Reply r;
        r.headers.emplace_back("content-type", "application/json");
        r.body = models_body_;
        return r;
    }
    Json data = Json::array();
    if (catalogue_.is_object() && catalogue_.contains("models") &&
        catalogue_["models"].is_array()) {
        for (const auto& m : catalogue_["models"]) {
            if (!m.is_object() || !m.contains("slug"))
                continue;
            data.push_back(Json{{"id", m["slug"]},
                                {"object", "model"},
                                {"type", "model"},
                                {"display_name", m.value("name", Json())},
                                {"owned_by", m.value("provider", Json())},
                                {"created", 1'735'689'600}});
        }
    }
    Reply r =
        json_reply(200, Json{{"object", "list"}, {"data", std::move(data)}, {"has_more", false}});
    models_body_ = r.body;
    return r;
}

Reply Service::messages(const Request& req) {
    auto request = read_model_request(req, "claude-sonnet-4-5");
    if (!request)
        return std::move(request.error());
    const std::string& model = request->model;
    std::string id = "msg_" + random_token(24, ID_ALPHABET);
    auto input_tokens = rough_tokens(req.body);
    auto parts = words(ASSISTANT_TEXT);
    Json usage{{"input_tokens", input_tokens}, {"output_tokens", parts.size()}};

    if (!request->stream) {
        return json_reply(
            200, Json{{"id", id},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", model},
                      {"content", Json::array({Json{{"type", "text"}, {"text", ASSISTANT_TEXT}}})},
                      {"stop_reason", "end_turn"},
                      {"stop_sequence", nullptr},
                      {"usage", usage}});
    }
    std::vector<Piece> pieces;
    auto step = stream_interval_;
    pieces.push_back(Piece{
        std::chrono::milliseconds(0),
        sse("message_start", Json{{"type", "message_start"},
                                  {"message", Json{{"id", id},
                                                   {"type", "message"},
                                                   {"role", "assistant"},
                                                   {"model", model},
                                                   {"content", Json::array()},
                                                   {"stop_reason", nullptr},
                                                   {"stop_sequence", nullptr},
                                                   {"usage", Json{{"input_tokens", input_tokens},
                                                                  {"output_tokens", 1}}}}}})});
    pieces.push_back(Piece{
        step,
        sse("content_block_start", Json{{"type", "content_block_start"},
                                        {"index", 0},
                                        {"content_block", Json{{"type", "text"}, {"text", ""}}}})});
    for (const auto& w : parts) {
        pieces.push_back(
            Piece{step, sse("content_block_delta",
                            Json{{"type", "content_block_delta"},
                                 {"index", 0},
                                 {"delta", Json{{"type", "text_delta"}, {"text", w}}}})});
    }
    pieces.push_back(
        Piece{step, sse("content_block_stop", Json{{"type", "content_block_stop"}, {"index", 0}})});
    pieces.push_back(Piece{
        step, sse("message_delta",
                  Json{{"type", "message_delta"},
                       {"delta", Json{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                       {"usage", Json{{"output_tokens", parts.size()}}}})});
    pieces.push_back(Piece{step, sse("message_stop", Json{{"type", "message_stop"}})});
    return sse_reply(std::move(pieces));
}

Reply Service::responses(const Request& req) {
    auto request = read_model_request(req, "gpt-5-codex");
    if (!request)
        return std::move(request.error());
    const std::string& model = request->model;
    std::string resp_id = "resp_" + random_token(24, ID_ALPHABET);
    std::string item_id = "msg_" + random_token(24, ID_ALPHABET);
    auto input_tokens = rough_tokens(req.body);
    auto parts = words(ASSISTANT_TEXT);
    auto created = static_cast<std::int64_t>(::time(nullptr));
    Json usage{{"input_tokens", input_tokens},
               {"input_tokens_details", Json{{"cached_tokens", 0}}},
               {"output_tokens", parts.size()},
               {"output_tokens_details", Json{{"reasoning_tokens", 0}}},
               {"total_tokens", input_tokens + parts.size()}};
    Json item{{"id", item_id},
              {"type", "message"},
              {"status", "completed"},
              {"role", "assistant"},
              {"content", Json::array({Json{{"type", "output_text"},
                                            {"text", ASSISTANT_TEXT},
                                            {"annotations", Json::array()}}})}};
    auto response = [&](std::string_view status, Json output, Json use) {
        return Json{{"id", resp_id},          {"object", "response"}, {"created_at", created},
                    {"status", status},       {"model", model},       {"output", std::move(output)},
                    {"usage", std::move(use)}};
    };

    if (!request->stream)
        return json_reply(200, response("completed", Json::array({item}), usage));

    std::uint64_t seq = 0;
    auto event = [&](std::string_view type, Json fields) {
        Json data{{"type", type}, {"sequence_number", seq++}};
        for (auto& [k, v] : fields.items())
            data[k] = v;
        return sse(type, data);
    };
    auto step = stream_interval_;
    std::vector<Piece> pieces;
    pieces.push_back(
        Piece{std::chrono::milliseconds(0),
              event("response.created",
                    Json{{"response", response("in_progress", Json::array(), nullptr)}})});
    Json open_item = item;
    open_item["status"] = "in_progress";
    open_item["content"] = Json::array();
    pieces.push_back(Piece{
        step, event("response.output_item.added", Json{{"output_index", 0}, {"item", open_item}})});
    for (const auto& w : parts) {
        pieces.push_back(Piece{step, event("response.output_text.delta", Json{{"item_id", item_id},
                                                                              {"output_index", 0},
                                                                              {"content_index", 0},
                                                                              {"delta", w}})});
    }
    pieces.push_back(
        Piece{step, event("response.output_text.done", Json{{"item_id", item_id},
                                                            {"output_index", 0},
                                                            {"content_index", 0},
                                                            {"text", ASSISTANT_TEXT}})});
    pieces.push_back(
        Piece{step, event("response.output_item.done", Json{{"output_index", 0}, {"item", item}})});
    pieces.push_back(
        Piece{step, event("response.completed",
                          Json{{"response", response("completed", Json::array({item}), usage)}})});
    return sse_reply(std::move(pieces));
}

}  // namespace devsvc
