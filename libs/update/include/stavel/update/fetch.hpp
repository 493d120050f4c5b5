// HTTPS downloads with libcurl: certificates verified, HTTPS only (redirects
// included), a time limit and a size limit. Blocking: run it off the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "stavel/base/result.hpp"

namespace stavel::update {

struct FetchLimits {
  std::chrono::milliseconds time{30'000};
  std::size_t bytes = 1 << 20;
  std::string ca_file;  // empty: the system's trust store
};

inline constexpr const char* kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Hands each received piece to `sink`; a false return stops the transfer.
Result<Unit> fetch(const std::string& url, const FetchLimits& limits,
                   const std::function<bool(std::string_view)>& sink);

Result<std::string> fetch_text(const std::string& url, const FetchLimits& limits);

}  // namespace stavel::update
