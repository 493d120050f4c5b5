// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release and build), the
// order the feed's offer is compared with the running version in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "stavel/base/result.hpp"

namespace stavel::update {

struct Version {
  unsigned long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // empty: a release
};

// A leading "v" is allowed; build metadata is read and ignored.
Result<Version> parse_version(std::string_view text);

// <0, 0 or >0: precedence by the semantic-version rules, pre-releases below
// their release.
int compare_versions(const Version& a, const Version& b);

}  // namespace stavel::update
