#include "stavel/shell/navigation.hpp"

namespace stavel::shell {

bool is_page_origin(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return false;
  std::string_view rest = url.substr(kPageOrigin.size());
  // The authority must end right here: no port, no longer host, no user part.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace stavel::shell
