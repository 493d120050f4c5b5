// Images pasted into a chat message: checked and decoded, saved beside the
// chats file under chat-images/<chat id>/, and read back for the page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "stavel/base/json.hpp"
#include "stavel/base/result.hpp"

namespace stavel::agents {

inline constexpr std::size_t kMaxImages = 6;
inline constexpr std::size_t kMaxImageBytes = 10'485'760;

struct PastedImage {
  std::string media_type;
  std::string data;  // base64
};

struct DecodedImage {
  std::string bytes;
  std::string extension;  // png, jpg, gif or webp
};

std::vector<PastedImage> pasted_images_from_json(const Json& list);
Result<DecodedImage> decode_pasted_image(const PastedImage& image);
// The images folder beside the chats file.
std::string chat_image_path(const std::string& chats_file);
// Writes the images into the chat's folder, in order; the saved paths, or
// "The pasted image could not be saved: …". Blocking.
Result<std::vector<std::string>> save_chat_images(const std::string& chats_file, const std::string& chat_id,
                                                  const std::vector<DecodedImage>& images);
// The base64 of a saved image, or none for anything else: a path outside the
// images folder (symbolic links followed), another kind, a read failure.
// Blocking.
std::optional<std::string> read_chat_image(const std::string& chats_file, const std::string& path);

}  // namespace stavel::agents
