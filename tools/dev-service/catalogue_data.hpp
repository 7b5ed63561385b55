#pragma once
// The model catalogue the site publishes (GET /api/models-public) and the API lists.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "control.hpp"
#include "exchange.hpp"

namespace devsvc {

class CatalogueData : public ControlTarget {
public:
    CatalogueData();

    // GET /api/models-public: the catalogue, or the raw body set in its place.
    Reply public_reply(const Request& req) const;
    // The catalogue's slugs as a /v1/models list body, made once per catalogue.
    const std::string& model_list_body();

    void reset() override;
    std::expected<bool, std::string> apply(std::string_view key, const Json& value) override;

private:
    Json catalogue_;
    std::optional<std::string> raw_body_;
    std::string model_list_;
};

}  // namespace devsvc
