// What the application knows about itself, fixed when it is built: identity,
// package information, the page's policy and files, and the update settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "stavel/shell/page_assets.hpp"
#include "stavel/base/result.hpp"

namespace stavel::shell {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key, base64
  bool require_signed_version = true;
};

struct AppContext {
  std::string product_name = "Stavel Studio";
  std::string version = "0.2.0";
  std::string identifier = "org.stavel.studio";
  std::string package_name = "stavel-studio";
  std::string description = "Stavel Studio: files, editor and preview for LilyPond scores in one fixed window.";
  std::string author = "Stavel Studio developers <studio@stavel.org>";
  // Directives the shell never adds a hash or nonce to.
  std::vector<std::string> csp_exempt = {"style-src"};
  UpdaterSettings updater;
  PageAssets assets;
};

// The record over the built-in asset table and the build's update settings.
AppContext make_app_context(PageAssets assets, std::string update_endpoint, std::string update_pubkey);

// The updater takes only HTTPS addresses.
Result<Unit> check_updater_endpoints(const UpdaterSettings& settings);

}  // namespace stavel::shell
