/*
 * Serves the model endpoints under /v1/. ModelApi::reply checks the API key through ApiKeys first,
 * then routes to the model list (text held by CatalogueData), messages or responses; echo and the
 * tick stream go through keeps_no_state and stateless_reply instead. Messages and responses both
 * parse the body with read_model_request and answer with the same fixed assistant text. They reply
 * either as one JSON object or as a list of server-sent event pieces, which the server writes one
 * by one with stream_interval_ between them. reset and apply let control documents change that
 * interval.
 */
#include "model_api.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "random_token.hpp"

namespace devsvc {
namespace {

// Both endpoints return this fixed text. It is 6 words, so output_tokens is 6 wherever a count is
// reported.
constexpr const char* ASSISTANT_TEXT = "Hello from the Velmora stand-in service.";

// The assistant's text in the pieces it streams: words with their trailing space.
std::vector<std::string> words(std::string_view text) {
    // Each word keeps its trailing space, so joining the pieces gives back the text exactly. For
    // example, "a  b" yields "a ", " " and "b", and a text ending in a space yields no empty last
    // piece.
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

// A quarter of the body length, never below 1. A 10-byte body counts as 2 tokens, and any body
// under 8 bytes counts as 1.
std::uint64_t rough_tokens(std::string_view body) {
    return std::max<std::uint64_t>(1, body.size() / 4);
}

// What the message-style endpoints read from a request.
struct ModelRequest {
    std::string model;
    bool stream = false;
    std::uint64_t input_tokens = 0;
};

// A POST whose body is a JSON object, or the reply that refuses it.
std::expected<ModelRequest, Reply> read_model_request(const Request& req,
                                                      std::string_view default_model) {
    // The method is checked before the body is parsed, so a GET with a bad body gets 405, not 400.
    if (req.method != "POST")
        return std::unexpected(error_reply(405, "invalid_request_error", "use POST"));
    // Parsing without exceptions gives a discarded value on bad text. That value, and any valid
    // JSON that is not an object (an array, a number), both get 400.
    auto body = Json::parse(req.body, nullptr, false);
    if (!body.is_object())
        return std::unexpected(error_reply(400, "invalid_request_error", "body is not JSON"));
    ModelRequest out;
    // A missing or non-string model falls back to the default name the caller passes in.
    out.model = body.contains("model") && body["model"].is_string()
                    ? body["model"].get<std::string>()
                    : std::string(default_model);
    // Only a JSON true enables streaming. "true" as a string or the number 1 leaves it off.
    out.stream = body.contains("stream") && body["stream"] == true;
    // The count uses the whole raw body, not any message text inside it.
    out.input_tokens = rough_tokens(req.body);
    return out;
}

Reply echo(const Request& req) {
    Json echoed = request_json(req);
    echoed["body_bytes"] = req.body.size();
    return json_reply(200, echoed);
}

// N `tick` events; each carries the wall-clock time it was written at, stamped by the server.
Reply tick_stream(const Request& req) {
    // Defaults and caps: 10 events, at most 1,000,000; a 0 ms interval, at most 60,000; and no
    // padding, at most 1 MiB per event.
    auto events = param_u64(req.query, "events", 10, 1'000'000);
    auto interval = param_u64(req.query, "interval_ms", 0, 60'000);
    auto bytes = param_u64(req.query, "bytes", 0, 1 << 20);
    std::vector<Piece> pieces;
    pieces.reserve(events);
    for (std::uint64_t i = 0; i < events; ++i) {
        // Braces are doubled for fmt. The timestamp field is filled with the placeholder and
        // overwritten when the event is written, so every event keeps the placeholder's 19-digit
        // width.
        auto data = fmt::format("event: tick\ndata: {{\"seq\":{},\"t_ns\":{},\"pad\":\"", i,
                                STAMP_PLACEHOLDER);
        constexpr std::string_view tail = "\"}\n\n";
        // Padding makes the whole event exactly `bytes` long. For event 0, head plus tail is 65
        // bytes, so bytes=100 adds 35 'x'. A target at or below 65 adds nothing, and the event
        // keeps its natural size.
        if (data.size() + tail.size() < bytes)
            data.append(bytes - data.size() - tail.size(), 'x');
        data += tail;
        // The first event goes out at once. Each later one waits `interval` after the previous
        // write, and every piece is marked for stamping.
        pieces.push_back(
            Piece{i == 0 ? std::chrono::milliseconds(0) : std::chrono::milliseconds(interval),
                  std::move(data), true});
    }
    return sse_reply(std::move(pieces));
}

}  // namespace

bool keeps_no_state(std::string_view path) {
    return path == "/v1/echo" || path == "/v1/stream";
}

// Any path other than /v1/echo gets the tick stream.
Reply stateless_reply(const Request& req) {
    return req.path == "/v1/echo" ? echo(req) : tick_stream(req);
}

ModelApi::ModelApi(const ApiKeys& keys, CatalogueData& catalogue)
    : keys_(keys), catalogue_(catalogue) {}

// Restores the default pause between streamed events. It must match the member's initial 20 ms so
// that a reset behaves like a fresh object.
void ModelApi::reset() {
    stream_interval_ = std::chrono::milliseconds(20);
}

// Returns false for keys this target does not own, so other targets can take them. It returns an
// error message only for its own key with a bad number.
std::expected<bool, std::string> ModelApi::apply(std::string_view key, const Json& value) {
    if (key != "stream_interval_ms")
        return false;
    auto n = number_member(key, value);
    if (!n)
        return std::unexpected(std::move(n.error()));
    stream_interval_ = std::chrono::milliseconds(*n);
    return true;
}

Reply ModelApi::reply(const Request& req) {
    const auto& p = req.path;
    // The key is checked before the path, so an unknown /v1/ path without a valid key gets 401,
    // not 404.
    if (!keys_.accepts(req))
        return error_reply(401, "authentication_error", "invalid x-api-key");
    if (p == "/v1/models")
        return models_list(req);
    if (p == "/v1/messages")
        return messages(req);
    if (p == "/v1/responses")
        return responses(req);
    return error_reply(404, "not_found_error", fmt::format("no such endpoint: {}", p));
}

Reply ModelApi::models_list(const Request& req) {
    if (req.method != "GET")
        return error_reply(405, "invalid_request_error", "use GET");
    // The catalogue's model list is sent as stored text, without being parsed or re-encoded.
    return json_text_reply(catalogue_.model_list_body());
}

Reply ModelApi::messages(const Request& req) {
    auto request = read_model_request(req, "claude-sonnet-4-5");
    if (!request)
        return std::move(request.error());
    const auto& [model, stream, input_tokens] = *request;
    // Every call gets a fresh id of 24 random characters from ID_ALPHABET.
    std::string id = "msg_" + random_token(24, ID_ALPHABET);
    auto parts = words(ASSISTANT_TEXT);
    Json usage{{"input_tokens", input_tokens}, {"output_tokens", parts.size()}};

    if (!stream) {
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
    // The stream runs message_start at once, then content_block_start, one delta per word,
    // content_block_stop, message_delta and message_stop, each after stream_interval_. With 6
    // words that is 11 pieces, and at 20 ms the last one starts about 200 ms after the first.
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

Reply ModelApi::responses(const Request& req) {
    auto request = read_model_request(req, "gpt-5-codex");
    if (!request)
        return std::move(request.error());
    const auto& [model, stream, input_tokens] = *request;
    std::string resp_id = "resp_" + random_token(24, ID_ALPHABET);
    std::string item_id = "msg_" + random_token(24, ID_ALPHABET);
    auto parts = words(ASSISTANT_TEXT);
    // Creation time in whole seconds since the epoch, shared by every response object built below.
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
    // Builds the response object in the field order clients see. The in-progress copy has empty
    // output and null usage; the completed copies carry the full item and usage.
    auto response = [&](std::string_view status, Json output, Json use) {
        return Json{{"id", resp_id},          {"object", "response"}, {"created_at", created},
                    {"status", status},       {"model", model},       {"output", std::move(output)},
                    {"usage", std::move(use)}};
    };

    if (!stream)
        return json_reply(200, response("completed", Json::array({item}), usage));

    // seq is captured by reference and bumped in the order events are built. Since pieces are
    // built in send order, sequence numbers run 0, 1, 2… across all 11 events.
    std::uint64_t seq = 0;
    auto event = [&](std::string_view type, Json fields) {
        Json data{{"type", type}, {"sequence_number", seq++}};
        // With ordered_json, type and sequence_number stay first and the caller's fields follow in
        // their own order.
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
    // The added item is a copy marked in_progress with empty content. The done and completed
    // events carry the original, finished item.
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
