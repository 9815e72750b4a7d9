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

// Build options (CMakeLists.txt): the update manifest's address, and the minisign public key that
// update signatures are checked with. A build without a key never checks for updates.
#ifndef VISTREL_UPDATE_URL
#define VISTREL_UPDATE_URL "https://vistrel.app/updates/latest.json"
#endif
#ifndef VISTREL_UPDATE_PUBKEY
#define VISTREL_UPDATE_PUBKEY ""
#endif
inline constexpr const char* update_url = VISTREL_UPDATE_URL;
inline constexpr const char* update_public_key = VISTREL_UPDATE_PUBKEY;

}  // namespace vistrel::config
