// What the command bodies need of the platform: native dialogs, an opener for
// web addresses, the calling window's edited mark and the system clipboard. The shell supplies the
// GTK versions; tests supply scripted ones.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "stavel/shell/dialogs.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"

namespace stavel::commands {

// The shell's dialog requests; what the panels show is the caller's.
using stavel::shell::AlertRequest;
using stavel::shell::OpenPanelRequest;
using stavel::shell::SavePanelRequest;
inline constexpr const char* kDialogClosed = shell::kDialogClosedText;

struct SaveChoice {
  std::string path;
  bool checkbox_on = false;  // false when there was no check box
};

// Each dialog runs on the main thread while the caller awaits it. None means
// cancelled; a failure is kDialogClosed when the application quit first.
class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  virtual Task<Result<std::optional<std::string>>> open_panel(shell::OpenPanelRequest request) = 0;
  virtual Task<Result<std::optional<SaveChoice>>> save_panel(shell::SavePanelRequest request) = 0;
  // The index of the pressed button.
  virtual Task<Result<std::size_t>> alert(shell::AlertRequest request) = 0;
};

// Opens a web address with the system's default handler and returns at once;
// a refusal is the handler's error text.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<Unit> open_url(const std::string& url) = 0;
};

// Shows a file or folder selected in the file manager; a refusal is the
// file manager's error text.
class Revealer {
 public:
  virtual ~Revealer() = default;
  virtual Result<Unit> reveal(const std::string& path) = 0;
};

// The window whose page made a call: shows or clears its edited mark. Called
// on the thread that delivers the page's calls; the mark is set later on the
// main thread, and a window that is gone by then is left alone.
class EditedMark {
 public:
  virtual ~EditedMark() = default;
  virtual void set_edited_mark(bool edited) = 0;
};

// An image on the system clipboard, in the form its owner offered it.
struct ClipboardImage {
  std::string media_type;
  std::string bytes;
};

// Reads the system clipboard's image without waiting on the main loop; none
// when it holds no PNG, JPEG, GIF or WebP image.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Task<Result<std::optional<ClipboardImage>>> image() = 0;
};

}  // namespace stavel::commands
