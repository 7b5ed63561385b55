/*
 * Tests the model catalogue: spotting image models, estimating a task's cost from a model's
 * prices, ordering the choices offered for a provider preference, and reading and writing the
 * catalogue JSON. The helpers build Model values with a derived name and no description, so each
 * test varies only prices, provider and cache pricing. The last group runs fetch_catalogue against
 * a local test service through the ServiceClientTest fixture. That fixture's control calls reshape
 * the replies, and its request log shows what was sent. The worked numbers assume a task of 30,000
 * input tokens, 20,000 of them cached, and 3,000 output tokens, as the writer test's output shows.
 */
#include "catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dev_service.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "service_client.hpp"
#include "text.hpp"

namespace vc {
namespace {

// Builds a model whose name is the slug plus " name" and whose description is empty.
Model model(std::string slug, std::string provider, std::uint64_t input, std::uint64_t output,
            std::optional<CachePricing> cache = std::nullopt) {
    return Model{slug, slug + " name", std::move(provider), input, output, cache, std::nullopt};
}

// Wraps a cache read price. CachePricing{} with no argument is the case of pricing with no price
// at all.
CachePricing read_price(double p) {
    return CachePricing{p};
}

// Keeps only the slugs so that whole orderings can be compared in one assertion.
std::vector<std::string> slugs(const std::vector<ModelChoice>& choices) {
    std::vector<std::string> out;
    for (const auto& c : choices)
        out.push_back(c.slug);
    return out;
}

// --- filter ---------------------------------------------------------------------------------

TEST(CatalogFilter, DropsImageModelsOnALowerCasedCopy) {
    struct Case {
        const char* slug;
        bool image;
    };
    // Matching ignores case. A bare "gpt-image", a "-preview" after "-image" and a "dall-" prefix
    // are not image models, while "gemini-image" is.
    const Case cases[] = {
        {"gpt-image-1", true},
        {"GPT-Image-1", true},
        {"Gemini-2.5-Flash-Image", true},
        {"gemini-2.5-flash-image", true},
        {"gpt-image", false},
        {"gemini-2.5-flash-image-preview", false},
        {"dall-image", false},
        {"gemini-image", true},  // the two tests may share the hyphen
        {"claude-sonnet-4-5", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_image_model(c.slug), c.image) << c.slug;
}

// pos is left one past the model returned, so GPT-5 at index 1 leaves it at 2. The next call skips
// the image model at 2, finds nothing and leaves pos at the end, 3.
TEST(CatalogFilter, NextEstimatedChoiceSkipsImageModelsAndKeepsCapitals) {
    std::vector<Model> models{model("gpt-image-1", "openai", 1, 1), model("GPT-5", "openai", 1, 1),
                              model("Gemini-2.5-Flash-Image", "google", 1, 1)};
    std::size_t pos = 0;
    auto first = next_estimated_choice(models, pos);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->slug, "GPT-5");
    EXPECT_EQ(pos, 2u);
    EXPECT_FALSE(next_estimated_choice(models, pos));
    EXPECT_EQ(pos, 3u);
}

// --- estimate -------------------------------------------------------------------------------

TEST(CatalogEstimate, Table) {
    struct Case {
        const char* what;
        std::uint64_t input;
        std::uint64_t output;
        std::optional<CachePricing> cache;
        std::uint64_t task_micro;
        std::uint64_t tasks_per_dollar;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Prices are micro-units per million tokens, and a dollar is 1,000,000 micro. Without cache
    // pricing, 30,000×3,000,000/1e6 = 90,000 plus 3,000×15,000,000/1e6 = 45,000 gives 135,000, and
    // 1,000,000/135,000 floors to 7. With a cache read price of 300,000, the 20,000 cached tokens
    // cost 6,000 and the other 10,000 input tokens 30,000, giving 81,000 and 12 tasks.
    const Case cases[] = {
        {"no cache pricing", 3'000'000, 15'000'000, std::nullopt, 135'000, 7},
        {"cache read 300,000", 3'000'000, 15'000'000, read_price(300'000), 81'000, 12},
        {"cache read 25,000", 250'000, 2'000'000, read_price(25'000), 9'000, 111},
        {"each term rounds up", 1, 1, std::nullopt, 2, 500'000},
        {"cache 0.5 rounds to 1", 1, 1, read_price(0.5), 3, 333'333},
        {"cache 0.4999 rounds to 0", 1, 1, read_price(0.4999), 2, 500'000},
        {"cache 2.5 rounds to 3", 0, 0, read_price(2.5), 1, 1'000'000},
        {"cache pricing without price", 1'000'000, 0, CachePricing{}, 30'000, 33},
        {"negative cache price", 1'000'000, 0, read_price(-1), 30'000, 33},
        {"infinite cache price", 1'000'000, 0, read_price(inf), 30'000, 33},
        {"NaN cache price", 1'000'000, 0, read_price(std::nan("")), 30'000, 33},
        {"cache price 0 is usable", 1'000'000, 0, read_price(0), 10'000, 100},
        {"cache price -0 is usable", 1'000'000, 0, read_price(-0.0), 10'000, 100},
        {"free model", 0, 0, std::nullopt, 0, 0},
        {"free cached model", 0, 0, read_price(0), 0, 0},
    };
    // Each term rounds up on its own. Prices of 1 give 1 for input and 1 for output, so 2, where
    // one combined ceiling would give 1. The cache price is first rounded to the nearest integer,
    // with halves going up. A negative, infinite or NaN price falls back to the uncached cost of
    // 30,000, while 0 and -0 make cached tokens free. A zero cost yields 0 tasks per dollar.
    for (const auto& c : cases) {
        auto e = estimate_task(model("m", "p", c.input, c.output, c.cache));
        EXPECT_EQ(e.task_micro, c.task_micro) << c.what;
        EXPECT_EQ(e.tasks_per_dollar, c.tasks_per_dollar) << c.what;
    }
}

TEST(CatalogEstimate, HugeCachePriceSaturates) {
    // 1e30 becomes the largest integer; the product then wraps, which is accepted.
    auto e = estimate_task(model("m", "p", 0, 0, read_price(1e30)));
    // Input and output prices are 0, so only the cached term counts. The unsigned multiplication
    // wraps modulo 2^64, and the expected value is that wrapped product divided by 1,000,000 and
    // rounded up.
    const std::uint64_t product = std::numeric_limits<std::uint64_t>::max() * TASK_CACHED_TOKENS;
    EXPECT_EQ(e.task_micro, product / 1'000'000 + (product % 1'000'000 ? 1 : 0));
}

// --- order ----------------------------------------------------------------------------------

TEST(CatalogOrder, Table) {
    const std::vector<Model> catalogue{
        model("sonnet", "anthropic", 3'000'000, 15'000'000),  // 135,000
        model("haiku", "anthropic", 1'000'000, 5'000'000),    //  45,000
        model("gpt-mini", "openai", 1, 1),                    //       2
        model("gpt-big", "openai", 1'000'000, 10'000'000),    //  60,000
        model("gemini", "google", 1, 1),                      //       2
        model("gemini-image-x", "google", 0, 0),              //       0, kept
        model("gpt-image-1", "openai", 0, 0),                 //  dropped
        model("claude-mixed-case", "Anthropic", 1, 1),        //       2, not preferred
        model("deep", "deepseek", 2'000'000, 0),              //  60,000
    };
    struct Case {
        ProviderPreference pref;
        std::vector<std::string> order;
    };
    // Choices sort by preferred provider first, then by each provider's cheapest task cost, then
    // by provider text, then by the model's own cost, slug and position. With Anthropic preferred,
    // haiku at 45,000 precedes sonnet. The rest follow by provider minimum: google 0, "Anthropic"
    // 2, openai 2, deepseek 60,000. Provider matching is case-sensitive. gpt-image-1 is dropped
    // before the minimums are taken, otherwise openai's minimum would be 0 and its models would
    // move ahead of claude-mixed-case.
    const Case cases[] = {
        // Claude Code: every anthropic model first although others are cheaper.
        {ProviderPreference::Anthropic,
         {"haiku", "sonnet", "gemini-image-x", "gemini", "claude-mixed-case", "gpt-mini", "gpt-big",
          "deep"}},
        {ProviderPreference::OpenAi,
         {"gpt-mini", "gpt-big", "gemini-image-x", "gemini", "claude-mixed-case", "haiku", "sonnet",
          "deep"}},
        // Hermes: providers by their cheapest model; ties by provider text ("Anthropic" sorts
        // before "openai").
        {ProviderPreference::Any,
         {"gemini-image-x", "gemini", "claude-mixed-case", "gpt-mini", "gpt-big", "haiku", "sonnet",
          "deep"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(slugs(list_choices(catalogue, c.pref)), c.order) << static_cast<int>(c.pref);
}

// With equal cost and provider, the slug decides, giving "a" < "ab" < "b". The two identical "a"
// entries keep catalogue order, which the names set below make visible.
TEST(CatalogOrder, TiesBySlugThenCatalogueOrder) {
    std::vector<Model> catalogue{model("b", "p", 1, 1), model("a", "p", 1, 1),
                                 model("a", "p", 1, 1), model("ab", "p", 1, 1)};
    catalogue[1].name = "first a";
    catalogue[2].name = "second a";
    auto choices = list_choices(catalogue, ProviderPreference::Any);
    ASSERT_EQ(slugs(choices), (std::vector<std::string>{"a", "a", "ab", "b"}));
    EXPECT_EQ(choices[0].name, "first a");
    EXPECT_EQ(choices[1].name, "second a");
}

// An empty catalogue and one holding only image models both give an empty list rather than an
// error.
TEST(CatalogOrder, EmptyAndImageOnlyCataloguesGiveNothing) {
    EXPECT_TRUE(list_choices({}, ProviderPreference::Anthropic).empty());
    std::vector<Model> images{model("gpt-image-1", "openai", 1, 1),
                              model("gemini-x-image", "google", 1, 1)};
    EXPECT_TRUE(list_choices(images, ProviderPreference::OpenAi).empty());
}

TEST(CatalogOrder, SortKeyComparesPartsInOrder) {
    // The fields are, in order, not_preferred, provider_min_cost, provider, task_micro, slug and
    // index. Each assertion makes an earlier field decide even where a later one points the other
    // way; for example, provider "a" wins despite task_micro 99 against 10.
    ChoiceSortKey base{false, 10, "p", 10, "s", 5};
    auto with = [&](auto change) {
        ChoiceSortKey k = base;
        change(k);
        return k;
    };
    // false sorts before true, so preferred models come first. Further down, a prefix such as "p"
    // sorts before "pq".
    EXPECT_TRUE(choice_sort_less(base, with([](auto& k) { k.not_preferred = true; })));
    EXPECT_TRUE(choice_sort_less(with([](auto& k) {
                                     k.provider_min_cost = 9;
                                     k.not_preferred = true;
                                 }),
                                 with([](auto& k) {
                                     k.provider_min_cost = 10;
                                     k.not_preferred = true;
                                 })));
    EXPECT_TRUE(choice_sort_less(with([](auto& k) {
                                     k.provider = "a";
                                     k.task_micro = 99;
                                 }),
                                 base));
    EXPECT_TRUE(choice_sort_less(with([](auto& k) { k.provider = "p"; }),
                                 with([](auto& k) { k.provider = "pq"; })));
    EXPECT_TRUE(choice_sort_less(with([](auto& k) {
                                     k.slug = "z";
                                     k.task_micro = 1;
                                 }),
                                 base));
    EXPECT_TRUE(choice_sort_less(with([](auto& k) {
                                     k.index = 9;
                                     k.slug = "r";
                                 }),
                                 base));
    EXPECT_TRUE(choice_sort_less(with([](auto& k) { k.index = 1; }), base));
    // Equal keys compare false, as a strict ordering for sorting requires.
    EXPECT_FALSE(choice_sort_less(base, base));
    // Bytes compare unsigned: a non-ASCII provider sorts after ASCII ones.
    EXPECT_TRUE(choice_sort_less(with([](auto& k) { k.provider = "z"; }),
                                 with([](auto& k) { k.provider = "\xc3\xa9"; })));
}

// --- writer ---------------------------------------------------------------------------------

TEST(CatalogModelsJson, WritesEveryMemberInOrder) {
    // m2 has cache pricing with no price and m3 has a price of 2.5. The writer must therefore tell
    // a null cache_pricing apart from an object holding a null price.
    std::vector<Model> catalogue{
        Model{"m1", "One", "openai", 1, 2, std::nullopt, std::nullopt},
        Model{"m2", "Two", "openai", 3, 4, CachePricing{}, "desc"},
        Model{"m3", "Three", "openai", 5, 6, CachePricing{2.5}, std::nullopt},
    };
    Models models{list_choices(catalogue, ProviderPreference::Any)};
    ASSERT_EQ(models.choices.size(), 3u);
    // Every member is written, even when null, in a fixed order, and each choice carries its
    // estimate. The token counts behind the estimates close the object. m3's price of 2.5 rounds
    // to 3, so its three terms each come to 1.
    EXPECT_EQ(
        json::dump_compact(models_to_json(models)),
        R"({"choices":[)"
        R"({"slug":"m1","name":"One","provider":"openai","input_price":1,"output_price":2,)"
        R"("cache_pricing":null,"description":null,"estimate":{"task_micro":2,"tasks_per_dollar":500000}},)"
        R"({"slug":"m2","name":"Two","provider":"openai","input_price":3,"output_price":4,)"
        R"("cache_pricing":{"cache_read_price":null},"description":"desc",)"
        R"("estimate":{"task_micro":2,"tasks_per_dollar":500000}},)"
        R"({"slug":"m3","name":"Three","provider":"openai","input_price":5,"output_price":6,)"
        R"("cache_pricing":{"cache_read_price":2.5},"description":null,)"
        R"("estimate":{"task_micro":3,"tasks_per_dollar":333333}}],)"
        R"("input_tokens":30000,"cached_tokens":20000,"output_tokens":3000})");
}

// --- reader ---------------------------------------------------------------------------------

TEST(CatalogReader, ModelMembers) {
    // A model may be an object with members in any order plus unknown members, or a positional
    // array of five elements. Seven elements add cache pricing as an array and then the
    // description. The unknown top-level "next" is ignored.
    auto c = parse_catalogue(R"({"models":[
        {"slug":"a","name":"A","provider":"p","input_price":1,"output_price":2,
         "cache_pricing":{"cache_read_price":3},"description":null,"extra":{"x":[1,2]}},
        {"name":"B","slug":"b","provider":"p","output_price":2,"input_price":1,
         "cache_pricing":{}},
        {"slug":"c","name":"C","provider":"p","input_price":1,"output_price":2,
         "cache_pricing":null,"description":"d\u00e9"},
        ["d","D","p",1,2],
        ["e","E","p",1,2,[0.5],"text"]
    ],"next":null})");
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->models.size(), 5u);
    const auto& m = c->models;
    // An empty cache_pricing object gives pricing with no read price, while null gives no pricing
    // at all. The escape in c's description is stored as the two bytes checked below.
    ASSERT_TRUE(m[0].cache_pricing && m[0].cache_pricing->cache_read_price);
    EXPECT_EQ(*m[0].cache_pricing->cache_read_price, 3.0);
    EXPECT_FALSE(m[0].description);
    ASSERT_TRUE(m[1].cache_pricing);
    EXPECT_FALSE(m[1].cache_pricing->cache_read_price);
    EXPECT_FALSE(m[1].description);
    EXPECT_FALSE(m[2].cache_pricing);
    EXPECT_EQ(m[2].description, "d\xc3\xa9");
    EXPECT_EQ(m[3].slug, "d");
    EXPECT_FALSE(m[3].cache_pricing);
    EXPECT_EQ(m[4].cache_pricing->cache_read_price, 0.5);
    EXPECT_EQ(m[4].description, "text");
}

TEST(CatalogReader, RefusesBadMembers) {
    // Prices must be plain non-negative integers that fit in 64 bits. Also refused: duplicates,
    // missing or wrongly typed members, arrays of the wrong length, a "models" that is not an
    // array or is missing, and trailing text. Surrounding whitespace alone is allowed, as the last
    // check shows.
    const char* bad[] = {
        R"({"models":[{"slug":"a","name":"A","provider":"p","input_price":1.5,"output_price":2}]})",
        R"({"models":[{"slug":"a","name":"A","provider":"p","input_price":-1,"output_price":2}]})",
        R"({"models":[{"slug":"a","name":"A","provider":"p","input_price":1e3,"output_price":2}]})",
        R"({"models":[{"slug":"a","name":"A","provider":"p","input_price":18446744073709551616,"output_price":2}]})",
        R"({"models":[{"slug":"a","slug":"b","name":"A","provider":"p","input_price":1,"output_price":2}]})",
        R"({"models":[{"slug":"a","name":"A","provider":"p","input_price":1}]})",
        R"({"models":[{"slug":"a","name":"A","provider":"p","input_price":1,"output_price":2,"cache_pricing":{"cache_read_price":"1"}}]})",
        R"({"models":[["a","A","p",1]]})",
        R"({"models":[["a","A","p",1,2,null,null,"extra"]]})",
        R"({"models":{}})",
        R"({"model":[]})",
        R"({"models":[]} x)",
    };
    for (const char* body : bad)
        EXPECT_FALSE(parse_catalogue(body)) << body;
    EXPECT_TRUE(parse_catalogue(" \n{\"models\":[]}\n "));
}

// --- fetch against the stand-in -------------------------------------------------------------

class CatalogFetch : public test::ServiceClientTest {
protected:
    // Drives fetch_catalogue through the fixture's run helper, using the fixture's client.
    std::expected<Catalogue, ApiError> fetch(std::string site) {
        return run(fetch_catalogue(client_, std::move(site)));
    }
};

TEST_F(CatalogFetch, ServiceCatalogueIsReadFilteredAndOrdered) {
    // The default catalogue has more than ten models, and some are filtered out, since the choice
    // list comes out shorter.
    auto c = fetch(service_.base_url());
    ASSERT_TRUE(c) << format_api_error(c.error());
    ASSERT_GT(c->models.size(), 10u);
    auto choices = list_choices(c->models, ProviderPreference::Anthropic);
    EXPECT_LT(choices.size(), c->models.size());
    for (const auto& ch : choices)
        EXPECT_FALSE(is_image_model(ch.slug)) << ch.slug;
    EXPECT_EQ(choices.front().provider, "anthropic");
    // The request carries no authorisation.
    auto log = json::Value::parse(service_.requests());
    const auto& last = log["requests"].back();
    EXPECT_EQ(last["path"], "/api/models-public");
    for (const auto& h : last["headers"])
        EXPECT_NE(h[0].get<std::string>(), "authorization") << h.dump();
}

TEST_F(CatalogFetch, FailedStatusesAreServerErrorsWithoutBody) {
    for (unsigned status : {401u, 503u, 404u}) {
        // This overrides the route's status and body; the doubled braces are literal braces in
        // fmt. The body is dropped from the error, so only the status reaches the message.
        service_.control(fmt::format(
            R"({{"routes":{{"/api/models-public":{{"status":{},"body":"refused here"}}}}}})",
            status));
        auto c = fetch(service_.base_url());
        ASSERT_FALSE(c);
        ASSERT_TRUE(c.error().server()) << format_api_error(c.error());
        EXPECT_EQ(c.error().server()->status, status);
        EXPECT_EQ(c.error().server()->body, "");
        EXPECT_EQ(format_api_error(c.error()), fmt::format("server error {}: ", status));
    }
}

TEST_F(CatalogFetch, UndecodableBodiesAreNetworkErrors) {
    // Bodies that are not a valid catalogue, whether the wrong shape, not JSON or a member of the
    // wrong type, come back as network errors rather than server errors.
    for (const char* body : {R"({"data":[]})", "not json", R"({"models":[{"slug":1}]})"}) {
        json::Value doc{{"catalogue_body", body}};
        service_.control(doc.dump());
        auto c = fetch(service_.base_url());
        ASSERT_FALSE(c) << body;
        ASSERT_TRUE(c.error().network()) << format_api_error(c.error());
        EXPECT_TRUE(format_api_error(c.error()).starts_with("network error: ")) << body;
    }
}

TEST_F(CatalogFetch, EmptySiteFailsBeforeSending) {
    // Stripping "///" leaves an empty site, which gives a network error.
    auto c = fetch(strip_trailing_slashes("///"));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().network());
}

}  // namespace
}  // namespace vc
