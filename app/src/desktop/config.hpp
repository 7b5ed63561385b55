#pragma once
// The application's fixed identity.

#include <string_view>

namespace vc {

inline constexpr std::string_view PRODUCT_NAME = "Velmora Connect";
// Also names the data directory.
inline constexpr std::string_view APP_IDENTIFIER = "net.velmora.connect";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

}  // namespace vc
