#pragma once
// Which provider's models a tool wants listed first: known to the adapters that state it and to
// the catalogue that orders by it.

namespace vc {

enum class ProviderPreference { Anthropic, OpenAi, Any };

}  // namespace vc
