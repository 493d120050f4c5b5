/*
 * Answers each acceleration request with "not available" and builds the Scheme arguments for the
 * glyph cache. No program qualifies, no worker is ever created, and a warm request fails at once,
 * so the calls that block or stop workers have nothing to do. Only the argument builder and the
 * string quoting do real work.
 */
#include "accelerator.hpp"

#include "text.hpp"

namespace stavel {

// No LilyPond qualifies yet, so neither workers nor the glyph cache are used.
class WarmCompiler {};

Accelerator::Accelerator(std::optional<std::string> runtime_folder, std::shared_ptr<const SharedSearchPath> search_path)
    : runtime_folder_(std::move(runtime_folder)), search_path_(std::move(search_path)) {}

Accelerator::~Accelerator() = default;

Task<std::optional<std::string>> Accelerator::qualify(std::string) { co_return std::nullopt; }

std::vector<std::string> Accelerator::glyph_cache_args() const {
  // Without a runtime folder the name stays relative. With "/r" the second argument becomes (load
  // "/r/glyph-cache.scm").
  const std::string path = runtime_folder_ ? *runtime_folder_ + "/glyph-cache.scm" : "glyph-cache.scm";
  return {"-e", "(load " + scheme_string_literal(lossy_utf8(path)) + ")"};
}

std::shared_ptr<WarmCompiler> Accelerator::spawn_warm_compiler(const std::string&, const std::string&,
                                                               const std::string&, const std::vector<std::string>&) {
  return nullptr;
}

Task<Result<WarmRun>> Accelerator::warm_request(std::shared_ptr<WarmCompiler>, std::string, std::string,
                                                std::uint64_t) {
  co_return fail("Warm compiler stopped");
}

void Accelerator::block_warm_key(const std::string&, const std::shared_ptr<WarmCompiler>&) {}
void Accelerator::stop_warm_compiler(const std::string&, const WarmCompiler*) {}
void Accelerator::shutdown() {}

// Escapes backslash and quote, which would otherwise alter or end the literal, and writes line
// breaks as \n and \r. For example, a"b becomes "a\"b"; other bytes pass unchanged.
std::string scheme_string_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace stavel
