/*
 * Holds the model catalogue served at the public catalogue path and derives the model list body
 * from it. The catalogue starts as a built-in document. The catalogue control member can replace
 * it, and catalogue_body can override the reply with raw text. The list body is built lazily and
 * cached in model_list_. A new catalogue and reset both clear that cache, so the next call
 * rebuilds it. reset also restores the built-in catalogue and drops any raw body.
 */
#include "catalogue_data.hpp"

#include <cstdint>
#include <utility>

namespace devsvc {
namespace {

// Builds one entry. A missing cache read price or description becomes JSON null rather than an
// absent member, so every entry carries the same members.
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
    // Entries keep this order in both the public reply and the model list.
    Json models = Json::array();
    // By the unit stated above, 15'000'000 means 15 dollars per million input tokens, and the
    // 1'500'000 cache read price means 1.5 dollars.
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
    // Cache read prices are doubles, unlike the unsigned input and output prices, so this
    // fractional value is kept.
    models.push_back(model("gemini-2.5-pro", "Gemini 2.5 Pro", "google", 1'250'000, 10'000'000,
                           312'500.5, "Google's most capable model", 1'048'576));
    models.push_back(model("gemini-2.5-flash", "Gemini 2.5 Flash", "google", 300'000, 2'500'000,
                           75'000, "Fast general model", 1'048'576));
    // No cache read price here, so cache_pricing is null for this entry.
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

}  // namespace

CatalogueData::CatalogueData() {
    reset();
}

// Only GET is answered.
Reply CatalogueData::public_reply(const Request& req) const {
    if (req.method != "GET")
        return error_reply(405, "invalid_request_error", "use GET");
    // Once set, a raw body wins over the catalogue and is sent as text without being parsed, so it
    // need not be valid JSON.
    if (raw_body_)
        return json_text_reply(*raw_body_);
    return json_reply(200, catalogue_);
}

// Returns the cached member itself, so its contents change when the catalogue is replaced or
// reset.
const std::string& CatalogueData::model_list_body() {
    // An empty string means not built yet. A built body is never empty, because it always holds
    // the list object.
    if (!model_list_.empty())
        return model_list_;
    Json data = Json::array();
    // A catalogue set by control may have any shape. If it is not an object with a models array,
    // the result is an empty data list.
    if (catalogue_.is_object() && catalogue_.contains("models") &&
        catalogue_["models"].is_array()) {
        for (const auto& m : catalogue_["models"]) {
            // Entries that are not objects or lack a slug are skipped rather than failing the
            // whole list.
            if (!m.is_object() || !m.contains("slug"))
                continue;
            // A missing name or provider becomes null. created is the same fixed number for every
            // entry.
            data.push_back(Json{{"id", m["slug"]},
                                {"object", "model"},
                                {"type", "model"},
                                {"display_name", m.value("name", Json())},
                                {"owned_by", m.value("provider", Json())},
                                {"created", 1'735'689'600}});
        }
    }
    // has_more is always false, because the whole catalogue goes into one page.
    model_list_ = dump(Json{{"object", "list"}, {"data", std::move(data)}, {"has_more", false}});
    return model_list_;
}

void CatalogueData::reset() {
    catalogue_ = default_catalogue();
    raw_body_.reset();
    model_list_.clear();
}

std::expected<bool, std::string> CatalogueData::apply(std::string_view key, const Json& value) {
    if (key == "catalogue") {
        // Any JSON is accepted here, since its shape is only checked when the list is built. The
        // raw body is dropped so the new catalogue is what gets served.
        catalogue_ = value;
        model_list_.clear();
        raw_body_.reset();
        return true;
    }
    if (key == "catalogue_body") {
        if (!value.is_string())
            return std::unexpected("catalogue_body must be a string");
        // model_list_ is left alone, because the list comes from catalogue_, not from the raw
        // body. A later catalogue member drops this body again.
        raw_body_ = value.get<std::string>();
        return true;
    }
    return false;
}

}  // namespace devsvc
