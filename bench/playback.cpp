// Measures playback timing in a real WebKit window: the score player plays a
// two-minute score through the SoundFont synthesizer, once with the page idle
// and once with its thread kept busy, and prints the playhead's drift and worst
// lag against the audio clock and the time from pressing play to the first
// sound. Needs a display (run it under xvfb-run) and an installed GM SoundFont.
// Usage: bench_playback [seconds]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "commands/command_bodies.hpp"
#include "stavel/base/json.hpp"

namespace {

// Shared by main and the WebKit callbacks: main sets it before loading the page, and serve reads
// it when the page asks for /bank.sf2.
std::string g_sound_font;
// Stays 1 until on_result receives an object with "passes", so a page failure or a timeout ends
// the program with a failing status.
int g_exit = 1;

// Returns nullopt when the file cannot be opened; an empty file gives an empty string, which serve
// still sends as a valid body.
std::optional<std::string> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>playback benchmark</title></head>"
    "<body><script src=\"playback.js\"></script></body></html>";

// One origin for the page, its scripts and the SoundFont.
void serve(WebKitURISchemeRequest* request, gpointer) {
  // The path excludes the query, so "/index.html?seconds=120" still matches "/index.html" below.
  const std::string path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> body;
  const char* type = "application/octet-stream";
  if (path == "/" || path == "/index.html") {
    body = kPage;
    type = "text/html";
  } else if (path == "/playback.js") {
    body = read_all(std::string(STAVEL_WEB_DIR) + "/bench/playback.js");
    type = "text/javascript";
  } else if (path == "/synth.worklet.js") {
    body = read_all(std::string(STAVEL_WEB_DIR) + "/dist/synth.worklet.js");
    type = "text/javascript";
  } else if (path == "/bank.sf2") {
    body = read_all(g_sound_font);
  }
  // An unknown path and a file that could not be read both arrive here with no body and get the
  // same not-found error.
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit may read the stream after this callback has returned, so the body moves to the heap.
  // The GBytes owns it from here and deletes the string when its last reference goes.
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(owned->size()), type);
  // The request holds its own reference to the stream, and the stream one to the bytes, so these
  // calls drop only the local references.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void print_pass(const stavel::Json& pass) {
  auto ms = [](const stavel::Json& v) {
    char text[32];
    // A measurement that is not a number, such as null, prints as "none"; 12.34 prints as "12.3
    // ms".
    if (!v.is_number()) return std::string("none");
    std::snprintf(text, sizeof text, "%.1f ms", v.get<double>());
    return std::string(text);
  };
  std::printf("%s, %d s of music, %d frames, sound through %s:\n",
              pass.value("busy", false) ? "page busy 60 % of the time" : "page idle", pass.value("seconds", 0),
              pass.value("frames", 0), pass.value("sound", std::string("nothing")).c_str());
  std::printf("  playhead against the audio clock: drift %s, worst lag %s\n", ms(pass["driftMs"]).c_str(),
              ms(pass["worstLagMs"]).c_str());
  std::printf("  audio clock against the wall clock: %s\n", ms(pass["clockDriftMs"]).c_str());
  std::printf("  longest gap between frames: %s\n", ms(pass["worstFrameMs"]).c_str());
  std::printf("  play to first sound: %s, then %s of output latency\n", ms(pass["firstSoundMs"]).c_str(),
              ms(pass["latencyMs"]).c_str());
}

void on_result(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(message));
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so takes the failure branch.
  const stavel::Json result = stavel::Json::parse(text, nullptr, false);
  g_free(text);
  if (result.is_object() && result.contains("passes")) {
    for (const auto& pass : result["passes"]) print_pass(pass);
    g_exit = 0;
  } else {
    std::fprintf(stderr, "the benchmark page failed: %s\n", result.dump().c_str());
  }
  // Both outcomes end the main loop, after which main returns g_exit.
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Read after gtk_init, which removes the options it recognises from argv.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  auto found = stavel::commands::find_sound_font(stavel::commands::sound_font_folders());
  if (!found) {
    std::fprintf(stderr, "No General MIDI SoundFont is installed (tools/deps.sh installs one).\n");
    return 1;
  }
  g_sound_font = *found;
  std::printf("SoundFont: %s\n", g_sound_font.c_str());

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  // Web Audio offers worklets only in secure contexts, and a custom scheme is not one unless
  // registered as such.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bench");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Lets the page post to window.webkit.messageHandlers.bench; the signal detail "::bench" below
  // must use the same name.
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_result), nullptr);
  // As in the program: its own page may start sound without a gesture.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // Both properties can be set only at construction, hence g_object_new with them.
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  const std::string uri = "bench://local/index.html?seconds=" + std::to_string(seconds);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  // Two passes of the music, the bank's loading and some room.
  g_timeout_add_seconds(
      static_cast<guint>(2 * seconds + 60),
      [](gpointer) -> gboolean {
        // With the default 120 seconds this fires after 2 * 120 + 60 = 300 seconds; g_exit is
        // still 1 then.
        std::fprintf(stderr, "the benchmark page did not finish in time\n");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return g_exit;
}
