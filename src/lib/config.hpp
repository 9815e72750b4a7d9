#pragma once
// The configuration built into the executable.

namespace vistrel::config {

inline constexpr const char* product_name = "VISTREL";
inline constexpr const char* version = "1.0.0";
inline constexpr const char* description = "Vistrel: photography lead discovery";
// Also the keyring's service name for every stored secret.
inline constexpr const char* app_id = "com.vistrel.desktop";
// The USPTO's data portal, where the daily trademark filings come from.
inline constexpr const char* uspto_api_base = "https://api.uspto.gov";

}  // namespace vistrel::config
