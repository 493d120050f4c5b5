/*
 * Carries pasted images from JSON to files in a folder beside the chats file, and back again. On
 * the way in, an entry is picked out of the JSON, decoded and checked for type and size, and then
 * written under a fresh name. On the way out, a path is read as base64 only if it lies in that
 * same folder.
 */
#include "stavel/agents/images.hpp"

#include <cstdlib>

#include "stavel/agents/chats.hpp"
#include "stavel/base/base64.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/base/text.hpp"

namespace stavel::agents {

std::vector<PastedImage> pasted_images_from_json(const Json& list) {
  std::vector<PastedImage> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    // A malformed entry is skipped without losing the rest. The data stays base64 text until
    // decode_pasted_image.
    if (!e.is_object()) continue;
    auto type = e.find("mediaType");
    auto data = e.find("data");
    if (type == e.end() || data == e.end() || !type->is_string() || !data->is_string()) continue;
    out.push_back({type->get<std::string>(), data->get<std::string>()});
  }
  return out;
}

Result<DecodedImage> decode_pasted_image(const PastedImage& image) {
  // The extension comes from this fixed list, not from the input, and read_chat_image accepts just
  // these four endings.
  std::string ext;
  if (image.media_type == "image/png")
    ext = "png";
  else if (image.media_type == "image/jpeg")
    ext = "jpg";
  else if (image.media_type == "image/gif")
    ext = "gif";
  else if (image.media_type == "image/webp")
    ext = "webp";
  else
    return fail("Only PNG, JPEG, GIF and WebP images can be sent to the agent.");
  auto bytes = base::base64_decode(image.data);
  if (!bytes || bytes->empty()) return fail("A pasted image could not be read.");
  // The limit applies to the decoded bytes, not to the longer base64 text; an image of exactly the
  // limit passes.
  if (bytes->size() > kMaxImageBytes) return fail("A pasted image is too large; the limit is 10 MB.");
  return DecodedImage{std::move(*bytes), ext};
}

std::string chat_image_path(const std::string& chats_file) {
  // "/data/chats.json" gives "/data/chat-images"; a bare file name gives a folder relative to the
  // working directory.
  const auto slash = chats_file.rfind('/');
  if (slash == std::string::npos) return "chat-images";
  return chats_file.substr(0, slash) + "/chat-images";
}

Result<std::vector<std::string>> save_chat_images(const std::string& chats_file, const std::string& chat_id,
                                                  const std::vector<DecodedImage>& images) {
  std::vector<std::string> saved;
  // Without images no folder is created.
  if (images.empty()) return saved;
  const std::string folder = chat_image_path(chats_file) + "/" + chat_id;
  auto made = base::create_folders(folder);
  if (!made) return fail("The pasted image could not be saved: " + made.error().text);
  for (const auto& image : images) {
    const std::string path = folder + "/" + new_uuid() + "." + image.extension;
    auto written = base::write_file_bytes(path, image.bytes);
    // The first failure ends the save with an error in place of the list; files already written
    // stay on disk.
    if (!written) return fail("The pasted image could not be saved: " + written.error().text);
    saved.push_back(base::lossy_utf8(path));
  }
  return saved;
}

namespace {
std::optional<std::string> canonical(const std::string& path) {
  // realpath follows links and "..", and returns null when the path does not exist. The buffer it
  // allocates belongs to the caller, hence the free.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}
}  // namespace

std::optional<std::string> read_chat_image(const std::string& chats_file, const std::string& path) {
  auto folder = canonical(chat_image_path(chats_file));
  if (!folder) return std::nullopt;
  // Both sides are resolved before they are compared, so a link or ".." is judged by where it
  // ends. The slash in the comparison keeps a neighbour such as "chat-images-old" out.
  auto file = canonical(path);
  if (!file) return std::nullopt;
  // Component by component: the folder followed by a slash.
  if (!(file->size() > folder->size() + 1 && file->starts_with(*folder + "/")) && *folder != "/") return std::nullopt;
  const auto slash = file->rfind('/');
  const std::string name = file->substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name without a dot, or with its only dot in front such as ".png", has no extension and is
  // refused.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (ext != "png" && ext != "jpg" && ext != "gif" && ext != "webp") return std::nullopt;
  // Reads the resolved path that passed the check, not the one that was given.
  auto bytes = base::read_file_bytes(*file);
  if (!bytes) return std::nullopt;
  return base::base64_encode(*bytes);
}

}  // namespace stavel::agents
