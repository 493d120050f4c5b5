/*
 * Builds the application's context around a single update endpoint. Making the context does not
 * check that endpoint; check_updater_endpoints has to be called on the settings for that.
 */
#include "stavel/shell/app_context.hpp"

namespace stavel::shell {

AppContext make_app_context(PageAssets assets, std::string update_endpoint, std::string update_pubkey) {
  AppContext context{.updater = {{std::move(update_endpoint)}, std::move(update_pubkey), true},
                     .assets = std::move(assets)};
  return context;
}

// The prefix test is case-sensitive, and an empty list passes.
Result<Unit> check_updater_endpoints(const UpdaterSettings& settings) {
  for (const auto& endpoint : settings.endpoints)
    if (!endpoint.starts_with("https://"))
      return fail("The configured updater endpoint must use a secure protocol like `https`.");
  return Unit{};
}

}  // namespace stavel::shell
