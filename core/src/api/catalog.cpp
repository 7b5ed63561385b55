/*
 * Fetches the public model catalogue, prices one fixed reference task for each model, and orders
 * the non-image models for display. fetch_catalogue turns a transport, status, read or parse
 * failure into an ApiError. estimate_task sums per-term costs, each rounded up, and uses the
 * cached token split only when a usable cache-read price exists. list_choices pulls estimated
 * models through next_estimated_choice, finds each provider's cheapest task, sorts ChoiceSortKeys
 * with choice_sort_less, and moves the choices into key order. The JSON writers emit explicit
 * nulls for absent optional fields.
 */
#include "catalog.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "text.hpp"

namespace vc {
namespace {

constexpr std::uint64_t PER_MILLION = 1'000'000;
constexpr std::uint64_t MICRO_PER_DOLLAR = 1'000'000;

// price × tokens / 1,000,000, rounded up. Prices far below 2^64 / tokens are assumed; larger
// products wrap like any unsigned arithmetic.
std::uint64_t term(std::uint64_t price, std::uint64_t tokens) {
    std::uint64_t product = price * tokens;
    // Any remainder rounds up, so a term is never 0 unless the product is 0: 5 × 3,000 = 15,000
    // gives 0 + 1 = 1, while 2,000,000 gives exactly 2.
    return product / PER_MILLION + (product % PER_MILLION != 0 ? 1 : 0);
}

// The cache-read price made whole (halves away from zero), when it is usable at all.
std::optional<std::uint64_t> usable_cache_read(const std::optional<CachePricing>& pricing) {
    if (!pricing || !pricing->cache_read_price)
        return std::nullopt;
    double price = *pricing->cache_read_price;
    if (!std::isfinite(price) || price < 0.0)
        return std::nullopt;
    // std::round sends halves away from zero (2.5 becomes 3), and the cast below is in range
    // because `whole` is finite, non-negative and below 2^64.
    double whole = std::round(price);
    // 2^64 is exactly representable; anything from it up saturates.
    if (whole >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(whole);
}

json::Value optional_text(const std::optional<std::string>& s) {
    return s ? json::Value(*s) : json::Value(nullptr);
}

}  // namespace

asio::awaitable<std::expected<Catalogue, ApiError>> fetch_catalogue(HttpClient client,
                                                                    std::string site) {
    HttpRequest req;
    req.method = "GET";
    req.url = site + "/api/models-public";
    auto response = co_await client.send(req);
    if (!response)
        co_return std::unexpected(api_error_from_http(response.error()));
    // A refusal of the public catalogue is no statement about the key: every failed status is
    // a server error, and its body is not read.
    if (response->status() < 200 || response->status() > 299)
        co_return std::unexpected(ApiError::Server{response->status(), {}});
    auto body = co_await response->read_all();
    if (!body)
        co_return std::unexpected(api_error_from_http(body.error()));
    // A body that does not parse is reported through the response's decode_error, not through
    // anything parse_catalogue returns.
    auto catalogue = parse_catalogue(*body);
    if (!catalogue)
        co_return std::unexpected(api_error_from_http(response->decode_error()));
    co_return std::move(*catalogue);
}

bool is_image_model(std::string_view slug) {
    auto s = ascii_lower(slug);
    // The lower-cased copy makes "Gemini-2.5-Flash-IMAGE" match, while "gemini-pro" fails the
    // suffix test.
    return s.starts_with("gpt-image-") || (s.starts_with("gemini-") && s.ends_with("-image"));
}

Estimate estimate_task(const Model& m) {
    std::uint64_t total = 0;
    // With input 3,000,000, cache read 300,000 and output 15,000,000: 30,000 + 6,000 + 45,000 =
    // 81,000. The uncached branch gives 90,000 + 45,000 = 135,000.
    if (auto cache_read = usable_cache_read(m.cache_pricing)) {
        total = term(m.input_price, TASK_UNCACHED_INPUT_TOKENS) +
                term(*cache_read, TASK_CACHED_TOKENS) + term(m.output_price, TASK_OUTPUT_TOKENS);
    } else {
        total = term(m.input_price, TASK_INPUT_TOKENS) + term(m.output_price, TASK_OUTPUT_TOKENS);
    }
    // A zero total would divide by zero, so it yields 0 tasks per dollar; 81,000 gives 1,000,000 /
    // 81,000 = 12, truncated.
    return Estimate{total, total == 0 ? 0 : MICRO_PER_DOLLAR / total};
}

std::optional<std::string_view> preferred_provider(ProviderPreference pref) {
    switch (pref) {
        case ProviderPreference::Anthropic:
            return "anthropic";
        case ProviderPreference::OpenAi:
            return "openai";
        case ProviderPreference::Any:
            return std::nullopt;
    }
    // A value outside the listed enumerators falls through the switch and gets no preferred
    // provider.
    return std::nullopt;
}

std::optional<ModelChoice> next_estimated_choice(std::span<const Model> models, std::size_t& pos) {
    while (pos < models.size()) {
        // `pos` advances before the image test, so skipped image models are consumed as well.
        const Model& m = models[pos++];
        if (is_image_model(m.slug))
            continue;
        return ModelChoice{m, estimate_task(m)};
    }
    return std::nullopt;
}

// The final `index` makes every key distinct, so the unstable std::sort still yields one fixed
// order.
bool choice_sort_less(const ChoiceSortKey& a, const ChoiceSortKey& b) {
    // std::string compares bytes as unsigned char, a prefix first.
    return std::tie(a.not_preferred, a.provider_min_cost, a.provider, a.task_micro, a.slug,
                    a.index) < std::tie(b.not_preferred, b.provider_min_cost, b.provider,
                                        b.task_micro, b.slug, b.index);
}

std::vector<ModelChoice> list_choices(std::span<const Model> models, ProviderPreference pref) {
    std::vector<ModelChoice> choices;
    std::size_t pos = 0;
    while (auto c = next_estimated_choice(models, pos))
        choices.push_back(std::move(*c));
    // With fewer than two choices there is nothing to order, and the preference has no effect.
    if (choices.size() < 2)
        return choices;

    // Keys are string_views into `choices`' provider strings; they stay valid because `choices` is
    // not changed until after the keys copy those strings.
    std::map<std::string_view, std::uint64_t> provider_min;
    for (const auto& c : choices) {
        auto [it, inserted] = provider_min.try_emplace(c.provider, c.estimate.task_micro);
        if (!inserted)
            it->second = std::min(it->second, c.estimate.task_micro);
    }
    auto preferred = preferred_provider(pref);

    std::vector<ChoiceSortKey> keys;
    keys.reserve(choices.size());
    for (std::size_t i = 0; i < choices.size(); ++i) {
        const auto& c = choices[i];
        // With the preference Anthropic and provider minimums of anthropic 50 and openai 20, every
        // anthropic model sorts first even though openai is cheaper; with Any, the openai group
        // comes first.
        keys.push_back(ChoiceSortKey{!(preferred && c.provider == *preferred),
                                     provider_min.at(c.provider), c.provider, c.estimate.task_micro,
                                     c.slug, i});
    }
    std::sort(keys.begin(), keys.end(), choice_sort_less);

    std::vector<ModelChoice> ordered;
    ordered.reserve(choices.size());
    for (const auto& k : keys)
        ordered.push_back(std::move(choices[k.index]));
    return ordered;
}

json::Value model_choice_to_json(const ModelChoice& c) {
    json::Value v = json::Value::object();
    v["slug"] = c.slug;
    v["name"] = c.name;
    v["provider"] = c.provider;
    v["input_price"] = c.input_price;
    v["output_price"] = c.output_price;
    // Cache pricing without a cache-read price is written as an object holding a null, not as a
    // null.
    if (c.cache_pricing) {
        json::Value cache = json::Value::object();
        cache["cache_read_price"] = c.cache_pricing->cache_read_price
                                        ? json::Value(*c.cache_pricing->cache_read_price)
                                        : json::Value(nullptr);
        v["cache_pricing"] = std::move(cache);
    } else {
        v["cache_pricing"] = nullptr;
    }
    v["description"] = optional_text(c.description);
    json::Value estimate = json::Value::object();
    estimate["task_micro"] = c.estimate.task_micro;
    estimate["tasks_per_dollar"] = c.estimate.tasks_per_dollar;
    v["estimate"] = std::move(estimate);
    return v;
}

json::Value models_to_json(const Models& m) {
    json::Value choices = json::Value::array();
    for (const auto& c : m.choices)
        choices.push_back(model_choice_to_json(c));
    json::Value v = json::Value::object();
    v["choices"] = std::move(choices);
    // input_tokens reports the 30,000 of the uncached split; the cached split's 10,000 uncached
    // input tokens are not sent.
    v["input_tokens"] = TASK_INPUT_TOKENS;
    v["cached_tokens"] = TASK_CACHED_TOKENS;
    v["output_tokens"] = TASK_OUTPUT_TOKENS;
    return v;
}

}  // namespace vc
