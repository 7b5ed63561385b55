#pragma once
// The public model catalogue: fetch, image-model filter, per-task cost estimate and order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "provider.hpp"

namespace vc {

// The reference task the estimate prices.
inline constexpr std::uint64_t TASK_INPUT_TOKENS = 30'000;           // without cache pricing
inline constexpr std::uint64_t TASK_UNCACHED_INPUT_TOKENS = 10'000;  // with cache pricing
inline constexpr std::uint64_t TASK_CACHED_TOKENS = 20'000;          // read from the cache
inline constexpr std::uint64_t TASK_OUTPUT_TOKENS = 3'000;

struct Estimate {
    std::uint64_t task_micro = 0;
    std::uint64_t tasks_per_dollar = 0;  // 0 when task_micro is 0
};

// A kept catalogue model, every field as the service sent it, with its estimate.
struct ModelChoice : Model {
    Estimate estimate;
};

// Compared part by part in declaration order.
struct ChoiceSortKey {
    bool not_preferred = true;
    std::uint64_t provider_min_cost = 0;
    std::string provider;
    std::uint64_t task_micro = 0;
    std::string slug;
    std::size_t index = 0;
};

struct Models {
    std::vector<ModelChoice> choices;
};

asio::awaitable<std::expected<Catalogue, ApiError>> fetch_catalogue(HttpClient client,
                                                                    std::string site);

// gpt-image-* and gemini-*-image, compared on an ASCII-lower-cased copy.
bool is_image_model(std::string_view slug);
Estimate estimate_task(const Model& m);
// The provider id a preference puts first, or nullopt for none.
std::optional<std::string_view> preferred_provider(ProviderPreference pref);

// From `pos` on, the next model that is not an image model, with its estimate; `pos` ends
// just past it (or at the end, with nullopt).
std::optional<ModelChoice> next_estimated_choice(std::span<const Model> models, std::size_t& pos);
bool choice_sort_less(const ChoiceSortKey& a, const ChoiceSortKey& b);
// The kept models in the order the page shows them for a tool.
std::vector<ModelChoice> list_choices(std::span<const Model> models, ProviderPreference pref);

json::Value model_choice_to_json(const ModelChoice& c);
json::Value models_to_json(const Models& m);

}  // namespace vc
