// Finding the General MIDI SoundFont and admitting it to the asset scope.
#include <stdlib.h>

#include <future>

#include "commands/command_table.hpp"
#include "fixture.hpp"

namespace stavel::commands::testing {
namespace {

// The head of a SoundFont bank: a RIFF chunk of form "sfbk".
const std::string kBank = std::string("RIFF\x04\x00\x00\x00sfbk", 12) + "LIST";

// Each case passes its own server name, runtime folder and device folder, so the sound setup of
// the machine running the test has no part in the result.
TEST(SoundOutput, FoundByASoundServerOrAnAlsaPlaybackDevice) {
  struct Case {
    std::string what;
    const char* pulse_server;
    std::vector<std::string> files;  // under the folder: runtime/... and snd/...
    bool expected;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing at all", nullptr, {}, false},
           {"only capture and control devices", nullptr, {"snd/pcmC0D0c", "snd/controlC0", "snd/timer"}, false},
           {"an ALSA playback device", nullptr, {"snd/controlC0", "snd/pcmC0D3p"}, true},
           {"PulseAudio's socket", nullptr, {"runtime/pulse/native"}, true},
           {"PipeWire's socket", nullptr, {"runtime/pipewire-0"}, true},
           {"a named sound server", "tcp:sound.local", {}, true},
           {"an empty server name counts as none", "", {}, false},
       }) {
    TempDir dir;
    // The two .keep files make both folders exist even in a case that lists no files, so those
    // cases look into empty folders rather than missing ones.
    dir.write("runtime/.keep", "");
    dir.write("snd/.keep", "");
    for (const auto& file : c.files) dir.write(file, "");
    // Held in a named string because places is built from its c_str(), and a temporary would be
    // gone before has_sound_output reads it.
    const std::string runtime = dir / "runtime";
    SoundPlaces places{c.pulse_server, runtime.c_str(), dir / "snd"};
    EXPECT_EQ(has_sound_output(places), c.expected) << c.what;
  }
  // A relative runtime folder is no runtime folder; a missing device folder is no device.
  SoundPlaces relative{nullptr, "runtime", "/nonexistent/snd"};
  EXPECT_FALSE(has_sound_output(relative));
}

// The bank's name outranks its folder: default-GM.sf2 in b wins over TimGM6mb.sf2 in a. A
// candidate whose content is not a bank does not end the search, which goes on to the next name.
TEST(SoundFont, TheSystemsChoiceFirstThenTheKnownBanksInOrder) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;  // relative path under folder a or b, content
    std::string expected;                                    // relative path, or empty for none
  };
  for (const Case& c : std::vector<Case>{
           {"nothing installed", {}, ""},
           {"the small bank alone", {{"b/sounds/sf2/TimGM6mb.sf2", kBank}}, "b/sounds/sf2/TimGM6mb.sf2"},
           {"the chosen one in a later folder beats another name in the first",
            {{"a/sounds/sf2/TimGM6mb.sf2", kBank}, {"b/sounds/sf2/default-GM.sf2", kBank}},
            "b/sounds/sf2/default-GM.sf2"},
           {"Fluid before the small bank",
            {{"a/sounds/sf2/TimGM6mb.sf2", kBank}, {"a/sounds/sf2/FluidR3_GM.sf2", kBank}},
            "a/sounds/sf2/FluidR3_GM.sf2"},
           {"a file that is no SoundFont is passed over",
            {{"a/sounds/sf2/default-GM.sf2", "not a bank at all"}, {"a/sounds/sf2/TimGM6mb.sf2", kBank}},
            "a/sounds/sf2/TimGM6mb.sf2"},
           {"a RIFF file of another form is passed over",
            {{"a/sounds/sf2/default-GM.sf2", "RIFF\x04\x00\x00\x00WAVEfmt "}},
            ""},
           {"an empty file is passed over", {{"a/sounds/sf2/default-GM.sf2", ""}}, ""},
           {"the compressed bank last", {{"a/sounds/sf3/default-GM.sf3", kBank}}, "a/sounds/sf3/default-GM.sf3"},
       }) {
    TempDir dir;
    for (const auto& [relative, content] : c.files) dir.write(relative, content);
    // The folders need not exist; the first case creates neither a nor b and must still answer
    // without a result.
    const auto found = find_sound_font({dir / "a", dir / "b"});
    if (c.expected.empty())
      EXPECT_FALSE(found) << c.what << ": " << found.value_or("");
    else
      EXPECT_EQ(found, dir / c.expected) << c.what;
  }
}

TEST(SoundFont, AFolderInPlaceOfTheBankIsPassedOver) {
  TempDir dir;
  // A directory takes the preferred name here, so a check for mere existence would choose it
  // instead of the real bank below.
  dir.mkdir("a/sounds/sf2/default-GM.sf2");
  dir.write("a/sounds/sf2/TimGM6mb.sf2", kBank);
  EXPECT_EQ(find_sound_font({dir / "a"}), dir / "a/sounds/sf2/TimGM6mb.sf2");
}

TEST(SoundFont, DataFoldersComeFromTheEnvironment) {
  const char* before = std::getenv("XDG_DATA_DIRS");
  // Copied at once, since the pointer from getenv may go stale after the setenv calls below. The
  // optional keeps an unset variable apart from an empty one.
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    const char* value;  // null: unset
    std::vector<std::string> folders;
  };
  // Unset and empty both give the two default folders. In the third case the list splits into
  // three entries: /opt/share/ loses its last slash, relative is dropped, and /x//y becomes /x/y.
  for (const Case& c : std::vector<Case>{
           {nullptr, {"/usr/local/share", "/usr/share"}},
           {"", {"/usr/local/share", "/usr/share"}},
           {"/opt/share/:relative:/x//y", {"/opt/share", "/x/y"}},
           {"::/only", {"/only"}},
       }) {
    if (c.value)
      setenv("XDG_DATA_DIRS", c.value, 1);
    else
      unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(sound_font_folders(), c.folders) << (c.value ? c.value : "unset");
  }
  // The variable belongs to the whole process, so later tests would see the last case's value
  // without this.
  if (kept)
    setenv("XDG_DATA_DIRS", kept->c_str(), 1);
  else
    unsetenv("XDG_DATA_DIRS");
}

// The page loads the bank through the asset scheme: the file is admitted, and
// a link to it serves the same file; nothing is admitted when none is found.
TEST(SoundFont, TheFoundBankIsAdmittedAndNothingElse) {
  TempDir dir;
  const std::string bank = dir.write("share/sounds/sf2/TimGM6mb.sf2", kBank);
  const std::string other = dir.write("share/sounds/sf2/other.sf2", kBank);
  // The preferred name is a link to the small bank, so the path that is answered and the file that
  // is served differ.
  std::filesystem::create_symlink(bank, dir / "share/sounds/sf2/default-GM.sf2");
  shell::AssetScope scope;
  const auto answered = sound_font(scope, {dir / "share"});
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, Json(dir / "share/sounds/sf2/default-GM.sf2"));
  // allowed gives back the link's target, and asking for the target directly gives the same path.
  EXPECT_EQ(scope.allowed(dir / "share/sounds/sf2/default-GM.sf2"), bank);
  EXPECT_EQ(scope.allowed(bank), bank);
  // This is a valid bank in the same folder, so its refusal shows that a single file was admitted,
  // not the folder.
  EXPECT_FALSE(scope.allowed(other));

  shell::AssetScope empty;
  // Finding no bank is a successful answer of null, not an error, which is why the result itself
  // is asserted first.
  const auto none = sound_font(empty, {dir / "nothing"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json(nullptr));
  EXPECT_FALSE(empty.allowed(bank));
}

TEST(SoundFont, TheCommandNeedsTheAssetScope) {
  auto call = [](std::shared_ptr<shell::States> states) {
    // The responder captures this local promise by reference, which holds because get() blocks
    // until the answer has been set.
    std::promise<Json> answered;
    shell::dispatch_call(
        score_command_table(),
        shell::Call{"sound_font", Json::object(), nullptr, std::move(states),
                    std::make_shared<shell::Responder>([&](Json envelope) { answered.set_value(envelope); })});
    return answered.get_future().get();
  };
  // With no state managed the command fails on its missing `assets` field, and the dispatcher
  // wraps that message under "err".
  EXPECT_EQ(call(std::make_shared<shell::States>()),
            Json({{"err",
                   "state not managed for field `assets` on command `sound_font`. You must call `.manage()` "
                   "before using this command"}}));
  auto states = std::make_shared<shell::States>();
  states->manage(std::make_shared<shell::AssetScope>());
  const Json answer = call(states);
  // This call uses the real data folders, so the answer depends on the machine: a path where a
  // bank is installed, null elsewhere.
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_TRUE(answer["ok"].is_null() || answer["ok"].is_string()) << answer.dump();
}

}  // namespace
}  // namespace stavel::commands::testing
