// The messages the native side pushes to the page on its one channel.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "stavel/engrave/compile_service.hpp"
#include "stavel/engrave/files.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/result.hpp"
#include "stavel/engrave/watcher.hpp"

namespace stavel::session {

namespace studio_event {
struct Command {
  std::string command;  // a menu item id
};
struct Compile {
  engrave::CompileEvent event;
};
struct FilesChanged {
  std::vector<engrave::FileChange> changes;
};
struct RecentChanged {};
struct OpenRecent {
  std::string path;
};
struct OpenedScore {
  engrave::Opened opened;
};
struct Separation {
  Json event;
};
struct Transcription {
  Json event;
};
// An agent chat's event, in its page form.
struct Chat {
  Json event;
};
}  // namespace studio_event

using StudioEvent = std::variant<studio_event::Command, studio_event::Compile, studio_event::FilesChanged,
                                 studio_event::RecentChanged, studio_event::OpenRecent, studio_event::OpenedScore,
                                 studio_event::Separation, studio_event::Transcription, studio_event::Chat>;

// The failure text for a path that is not valid UTF-8.
inline constexpr const char* kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// The compact JSON form; fails with kInvalidUtf8Path when a path in it is not valid UTF-8.
Result<std::string> studio_event_json(const StudioEvent& event);

// Hands one JSON message to the page's channel; a failure is the channel's error text.
using ChannelSend = std::function<Result<Unit>(const std::string& json)>;
using StudioSink = std::function<void(StudioEvent)>;

// The sink `subscribe` installs: serialise, then send; failures go to
// standard error as one "studio channel: …" line.
StudioSink send_studio_event(ChannelSend channel);

}  // namespace stavel::session
