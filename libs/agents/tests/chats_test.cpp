// Chat records: the file's exact bytes, what loading rejects, and a file we
// cannot read kept aside rather than overwritten.
#include "stavel/agents/chats.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "stavel/agents/images.hpp"
#include "stavel/base/base64.hpp"
#include "stavel/base/fs.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::agents {
namespace {

// Checks chat storage in layers: the record text is first pinned to literal bytes, and the store
// tests then use that same text function as the measure of what reaches the disk. Most of the
// store tests change the list inside `with`, call `save`, `save_soon` or `flush`, and read the
// file back with plain streams, so the store is not judged by its own reader alone. The image
// tests work beside a chats file, in a folder named after the chat's id. This id is in the
// lower-case form that loading accepts.
const char* kId = "0b8a8c1e-2f4d-4c3b-9a1e-5d6f7a8b9c0d";

// Reads in binary mode so comparisons are byte for byte. A missing file gives an empty string
// rather than an error, so tests that care about existence ask the file system separately.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The quotes in the title and the newline in the first entry make escaping visible. One entry has
// an image and the other has none, which shows both forms of an entry. The session id and the
// allowed lists stay unset, so tests can add them.
Chat sample() {
  Chat c;
  c.id = kId;
  c.agent = AgentKind::Codex;
  c.folder = "/scores";
  c.title = "Fix \"bar\" 3";
  c.created = 1000;
  c.updated = 2000;
  c.entries = {{ChatRole::User, "hi\n", {"/d/chat-images/x.png"}}, {ChatRole::Agent, "ok", {}}};
  return c;
}

TEST(ChatsFile, GoldenBytes) {
  Chat c = sample();
  // Keys come out in alphabetical order at each level, and unset optional values leave no key: the
  // second entry has no "images", and the chat has no "sessionId", "allowedTools" or
  // "allowedDirs". Existing files depend on this text, so a changed byte here is a changed file
  // format.
  EXPECT_EQ(chats_file_text({c}),
            "{\"chats\":[{\"agent\":\"codex\",\"created\":1000,\"entries\":[{\"images\":[\"/d/chat-images/x.png\"],"
            "\"role\":\"user\",\"text\":\"hi\\n\"},{\"role\":\"agent\",\"text\":\"ok\"}],\"folder\":\"/scores\","
            "\"id\":\"0b8a8c1e-2f4d-4c3b-9a1e-5d6f7a8b9c0d\",\"title\":\"Fix \\\"bar\\\" 3\",\"updated\":2000}]}\n");
  c.session_id = "s1";
  c.allowed_tools = {"Bash(magick:*)"};
  c.allowed_dirs = {"/x"};
  // Unlike the allowed lists, an empty list of entries is still written, as "entries":[].
  c.entries.clear();
  EXPECT_EQ(chats_file_text({c}),
            "{\"chats\":[{\"agent\":\"codex\",\"allowedDirs\":[\"/x\"],\"allowedTools\":[\"Bash(magick:*)\"],"
            "\"created\":1000,\"entries\":[],\"folder\":\"/scores\",\"id\":\"0b8a8c1e-2f4d-4c3b-9a1e-5d6f7a8b9c0d\","
            "\"sessionId\":\"s1\",\"title\":\"Fix \\\"bar\\\" 3\",\"updated\":2000}]}\n");
  // A refused text would give an empty result, which equals no list, so this one comparison covers
  // both acceptance and the values read back.
  EXPECT_EQ(chats_from_file_text(chats_file_text({c})), std::vector<Chat>{c});
}

// The page's JSON differs from the file's: keys start with the id instead of being sorted, and
// live state is added. The short form has "running" and "asking" but no entries; the open form has
// the entries, "running" and the pending asks themselves.
TEST(ChatsFile, PageForms) {
  Chat c = sample();
  EXPECT_EQ(chat_info_json(c, true, false).dump(),
            "{\"id\":\"0b8a8c1e-2f4d-4c3b-9a1e-5d6f7a8b9c0d\",\"agent\":\"codex\",\"folder\":\"/scores\",\"title\":"
            "\"Fix \\\"bar\\\" 3\",\"created\":1000,\"updated\":2000,\"running\":true,\"asking\":false}");
  // Filled by position, so a field added in the middle of the struct would shift these values.
  // Only the id, text, question, subject and the "always" flag appear in the expected JSON; the
  // later values leave no key.
  PendingAsk ask{"r1", "Ran ls", "run this command", "ls", "", false, {}, Json::object(), {}, ""};
  EXPECT_EQ(
      open_chat_json(c, false, {ask}).dump(),
      "{\"id\":\"0b8a8c1e-2f4d-4c3b-9a1e-5d6f7a8b9c0d\",\"agent\":\"codex\",\"folder\":\"/scores\",\"title\":"
      "\"Fix \\\"bar\\\" 3\",\"created\":1000,\"updated\":2000,\"entries\":[{\"role\":\"user\",\"text\":\"hi\\n\","
      "\"images\":[\"/d/chat-images/x.png\"]},{\"role\":\"agent\",\"text\":\"ok\"}],\"running\":false,\"asks\":"
      "[{\"id\":\"r1\",\"text\":\"Ran ls\",\"question\":\"run this command\",\"subject\":\"ls\",\"always\":false}]}");
}

// Rejection has two levels. A bad record is dropped while the rest of the file loads; a text whose
// outer shape is wrong is refused as a whole, which the store treats as an unreadable file.
TEST(ChatsFile, LoadRejections) {
  // The closing brace is left off so that a case can append another key before ending the record.
  const std::string good = std::string("{\"id\":\"") + kId +
                           "\",\"agent\":\"claude\",\"folder\":\"/f\",\"title\":\"t\",\"created\":1,\"updated\":2,"
                           "\"entries\":[]";
  struct Case {
    std::string record;
    bool kept;
  };
  // An absent "sessionId" is fine but a null one is not. The agent name is case-sensitive, times
  // must be numbers rather than strings, and a single entry with an unknown role costs the whole
  // chat. The path-like id matters because ids become folder names for saved images.
  const std::vector<Case> cases{
      {good + "}", true},
      {good + ",\"sessionId\":null}", false},
      {good + ",\"sessionId\":\"s\"}", true},
      {std::string("{\"id\":\"../../etc\",\"agent\":\"claude\",\"folder\":\"/f\",\"title\":\"t\",\"created\":1,"
                   "\"updated\":2,\"entries\":[]}"),
       false},
      {std::string("{\"id\":\"") + kId +
           "\",\"agent\":\"Claude\",\"folder\":\"/f\",\"title\":\"t\",\"created\":1,"
           "\"updated\":2,\"entries\":[]}",
       false},
      {std::string("{\"id\":\"") + kId +
           "\",\"agent\":\"claude\",\"folder\":\"/f\",\"title\":\"t\",\"created\":1,"
           "\"updated\":2,\"entries\":[{\"role\":\"robot\",\"text\":\"x\"}]}",
       false},
      {std::string("{\"id\":\"") + kId +
           "\",\"agent\":\"claude\",\"folder\":\"/f\",\"title\":\"t\",\"created\":\"1\","
           "\"updated\":2,\"entries\":[]}",
       false},
      {"{}", false},
      {"7", false},
  };
  for (const auto& c : cases) {
    auto chats = chats_from_file_text("{\"chats\":[" + c.record + "]}");
    // Must hold even for the dropped records: one bad chat may not make the whole file unreadable.
    ASSERT_TRUE(chats);
    EXPECT_EQ(chats->size(), c.kept ? 1u : 0u) << c.record;
  }
  // Numbers are brought into range instead of being rejected: 1.9e3 becomes 1900, and
  // 18446744073709551615, which is 2^64 - 1, is held at INT64_MAX. In the tool list only the
  // non-string 1 is dropped; the chat and "Read" stay.
  auto times = chats_from_file_text(std::string("{\"chats\":[{\"id\":\"") + kId +
                                    "\",\"agent\":\"claude\",\"folder\":\"/f\",\"title\":\"t\",\"created\":1.9e3,"
                                    "\"updated\":18446744073709551615,\"entries\":[],\"allowedTools\":[1,\"Read\"]}]}");
  ASSERT_TRUE(times && times->size() == 1);
  EXPECT_EQ((*times)[0].created, 1900);
  EXPECT_EQ((*times)[0].updated, INT64_MAX);
  EXPECT_EQ((*times)[0].allowed_tools, std::vector<std::string>{"Read"});
  // In turn: text after the document, an array at the top, "chats" that is not an array, no
  // "chats" at all, and a byte that cannot begin JSON.
  for (const char* bad : {"{\"chats\":[]} x", "[]", "{\"chats\":{}}", "{\"other\":[]}", "\xff"})
    EXPECT_FALSE(chats_from_file_text(bad)) << bad;
  EXPECT_TRUE(chats_from_file_text("{\"chats\":[]} \n\t"));
}

TEST(ChatStore, MissingFileThenFirstSaveCreatesIt) {
  testing::TempDir dir;
  ChatStore store(dir / "data/chats.json");
  // Starting without a file gives an empty list, and looking at it creates nothing. The data
  // folder does not exist yet either, so the first save has to make both.
  EXPECT_TRUE(store.with([](std::vector<Chat>& chats) { return chats.empty(); }));
  EXPECT_FALSE(std::filesystem::exists(dir / "data/chats.json"));
  store.with([](std::vector<Chat>& chats) { chats.push_back(sample()); });
  store.save();
  EXPECT_EQ(slurp(dir / "data/chats.json"), chats_file_text({sample()}));
  EXPECT_FALSE(std::filesystem::exists(dir / "data/chats.json.tmp"));
  // A second store on the same path has only the file to go by, so this shows the chats were
  // really written and not just kept in memory.
  ChatStore again(dir / "data/chats.json");
  EXPECT_EQ(again.with([](std::vector<Chat>& chats) { return chats; }), std::vector<Chat>{sample()});
}

// A chats.json kept elsewhere through a link (dotfiles) stays a link, and
// a save leaves no temporary file, as the other state files.
TEST(ChatStore, SavesThroughALinkAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const std::string kept = dir.write("dotfiles/chats.json", chats_file_text({}));
  ASSERT_TRUE(base::create_folders(dir / "data"));
  std::filesystem::create_symlink(kept, dir / "data/chats.json");
  ChatStore store(dir / "data/chats.json");
  store.with([](std::vector<Chat>& chats) { chats.push_back(sample()); });
  store.save();
  // Moving a finished temporary file over the link's own path would replace the link with a plain
  // file, so the save has to write to the link's target.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "data/chats.json"));
  EXPECT_EQ(slurp(kept), chats_file_text({sample()}));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "data")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"chats.json"});
}

TEST(ChatStore, UnreadableFileIsKeptAside) {
  testing::TempDir dir;
  const std::string garbage = "{\"chats\":[ this is not json";
  dir.write("chats.json", garbage);
  ChatStore store(dir / "chats.json");
  store.with([](std::vector<Chat>& chats) {
    EXPECT_TRUE(chats.empty());
    chats.push_back(sample());
  });
  store.save();
  std::vector<std::string> aside;
  // The name ends in a varying part, so the search goes by its prefix. The old bytes must survive
  // unchanged, since this copy is all that remains of the user's chats.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("chats.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), garbage);
  EXPECT_EQ(slurp(dir / "chats.json"), chats_file_text({sample()}));
  store.save();  // only the first save moves it
  std::size_t count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) count += e.is_regular_file();
  // The new chats.json and the one file set aside. Had the second save moved the good file too,
  // there would be three.
  EXPECT_EQ(count, 2u);
}

// One entry nested 100,000 deep, as text 200 KB long: the file is read as
// unreadable, kept aside at the first save, and nothing crashes.
TEST(ChatStore, DeeplyNestedFileIsKeptAside) {
  testing::TempDir dir;
  Chat chat = sample();
  std::string text = chats_file_text({chat});
  // The brackets balance, so the text is well-formed JSON and its depth alone is the reason to
  // refuse it. Recursion without a limit would use up the stack here.
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"y":1})";
  const std::string entries = R"("entries":[)";
  // `find` gives the start of the key, so adding its length lands just after the opening bracket.
  // The added comma is valid because sample() already has entries to follow it.
  text.insert(text.find(entries) + entries.size(), deep + ",");
  // The added entry has no role, which alone would only drop the chat and give an empty list. A
  // false result shows that the text itself was refused.
  EXPECT_FALSE(chats_from_file_text(text));
  dir.write("chats.json", text);
  ChatStore store(dir / "chats.json");
  EXPECT_TRUE(store.with([](std::vector<Chat>& chats) { return chats.empty(); }));
  store.save();
  std::size_t aside = 0;
  // Counts a file only if both its name and its full contents match, so a truncated copy would not
  // pass.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    aside += e.path().filename().string().starts_with("chats.json.unreadable-") && slurp(e.path()) == text;
  EXPECT_EQ(aside, 1u);
  EXPECT_EQ(slurp(dir / "chats.json"), chats_file_text({}));
}

// A turn's entries rewrite the file at most once a second: the first at
// once, the rest by the one flush asked for, or by the first change a second
// later; nothing is lost.
TEST(ChatStore, EntriesOfATurnAreWrittenAtMostOnceASecond) {
  testing::TempDir dir;
  // The store reads this variable through the lambda, so adding to it moves the store's clock and
  // the test never sleeps.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ChatStore store(dir / "chats.json", [&] { return now; });
  std::vector<Chat> expected{sample()};
  // Applies the same change to the store and to `expected`, then returns what `save_soon` says: a
  // wait when the caller should arrange a flush, or nothing when there is nothing to arrange.
  // Nothing alone does not tell whether the file was written, so the test also reads it.
  auto add = [&](const std::string& text) {
    store.with([&](std::vector<Chat>& chats) {
      if (chats.empty()) chats.push_back(sample());
      chats[0].entries.push_back(ChatEntry{ChatRole::Agent, text, {}});
    });
    expected[0].entries.push_back(ChatEntry{ChatRole::Agent, text, {}});
    return store.save_soon();
  };
  const auto file = [&] { return slurp(dir / "chats.json"); };
  EXPECT_EQ(add("a"), std::nullopt);
  const std::string first = file();
  EXPECT_EQ(first, chats_file_text(expected));
  // Counting from the first write at 0 ms, "b" arrives at 300 and has 700 left to wait. "c"
  // arrives at 600 and joins the flush already asked for.
  now += std::chrono::milliseconds(300);
  EXPECT_EQ(add("b"), std::chrono::milliseconds(700));  // the one flush to ask for
  now += std::chrono::milliseconds(300);
  EXPECT_EQ(add("c"), std::nullopt);  // already asked for
  EXPECT_EQ(file(), first);
  // Comes at 600 ms, before the second is over, and writes anyway: a flush does not wait. It also
  // restarts the count, so "d" at 800 has 1000 - 200 = 800 ms left.
  store.flush();
  EXPECT_EQ(file(), chats_file_text(expected));
  store.flush();  // nothing left: no write
  now += std::chrono::milliseconds(200);
  EXPECT_EQ(add("d"), std::chrono::milliseconds(800));  // a second after the flush
  // The clock is now at 1800 ms, 1200 after the last write. "e" is therefore written at once and
  // takes the waiting "d" with it.
  now += std::chrono::milliseconds(1000);
  EXPECT_EQ(add("e"), std::nullopt);  // a second on: written at once
  EXPECT_EQ(file(), chats_file_text(expected));
  store.flush();  // the flush asked for earlier finds nothing to write
  EXPECT_EQ(file(), chats_file_text(expected));
}

TEST(ChatStore, FailedWriteKeepsTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  testing::TempDir dir;
  ChatStore store(dir / "ro/chats.json");
  dir.mkdir("ro");
  store.with([](std::vector<Chat>& chats) { chats.push_back(sample()); });
  store.save();
  const std::string before = slurp(dir / "ro/chats.json");
  // The folder can still be read and entered, but no file can be created, renamed or removed in
  // it.
  chmod((dir / "ro").c_str(), 0500);
  store.with([](std::vector<Chat>& chats) { chats.clear(); });
  ::testing::internal::CaptureStderr();
  store.save();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Write permission has to come back, or the temporary folder could not be emptied afterwards.
  chmod((dir / "ro").c_str(), 0700);
  EXPECT_TRUE(err.starts_with("chats.json: ")) << err;
  EXPECT_EQ(slurp(dir / "ro/chats.json"), before);
  // The failed save does not roll back memory: the list stays cleared while the file keeps its old
  // contents.
  EXPECT_TRUE(store.with([](std::vector<Chat>& chats) { return chats.empty(); }));
}

TEST(ChatIds, UuidForm) {
  for (int i = 0; i < 20; ++i) {
    const std::string id = new_uuid();
    EXPECT_TRUE(is_uuid(id)) << id;
    // Position 14 opens the third group (8 digits, a dash, 4 digits, a dash) and holds the UUID
    // version.
    EXPECT_EQ(id[14], '4');
  }
  EXPECT_FALSE(is_uuid("0B8A8C1E-2F4D-4C3B-9A1E-5D6F7A8B9C0D"));
  EXPECT_FALSE(is_uuid("../0b8a8c1e-2f4d-4c3b-9a1e-5d6f7a8b"));
}

// Pasted images: strict base64, the kinds and the size limit.
TEST(PastedImages, DecodeRules) {
  struct Case {
    std::string type, data, error;
  };
  // Exactly at the limit must pass and one byte more must fail. Both are encoded below, and base64
  // is a third longer than its input, so the limit has to count decoded bytes.
  const std::string big = std::string(kMaxImageBytes, 'a');
  // Types are matched exactly, so "image/jpg" and capitals are refused. Line breaks and missing
  // padding are refused too. In "bG9=" the 9 stands for 61, binary 111101, whose last two bits
  // belong to no byte; the 8 in the valid text is 60, 111100, with both bits clear.
  const std::vector<Case> cases{
      {"image/png", "aGVsbG8=", ""},
      {"image/jpg", "aGVsbG8=", "Only PNG, JPEG, GIF and WebP images can be sent to the agent."},
      {"image/svg+xml", "aGVsbG8=", "Only PNG, JPEG, GIF and WebP images can be sent to the agent."},
      {"IMAGE/PNG", "aGVsbG8=", "Only PNG, JPEG, GIF and WebP images can be sent to the agent."},
      {"image/png", "aGVs\nbG8=", "A pasted image could not be read."},
      {"image/png", "aGVsbG8", "A pasted image could not be read."},
      {"image/png", "aGVsbG9=", "A pasted image could not be read."},  // unused bits set
      {"image/png", "", "A pasted image could not be read."},
      {"image/gif", base::base64_encode(big), ""},
      {"image/webp", base::base64_encode(big + "b"), "A pasted image is too large; the limit is 10 MB."},
  };
  for (const auto& c : cases) {
    auto d = decode_pasted_image({c.type, c.data});
    if (c.error.empty())
      EXPECT_TRUE(d) << c.type << " " << c.data.substr(0, 12);
    else
      EXPECT_EQ(d ? "" : d.error(), c.error) << c.type << " " << c.data.substr(0, 12);
  }
  EXPECT_EQ(decode_pasted_image({"image/jpeg", "aGVsbG8="})->extension, "jpg");
  // Malformed items are skipped without failing the rest: of the four, only the third has both a
  // type and data as strings.
  auto kept = pasted_images_from_json(Json::parse(
      R"(["x", {"mediaType":"image/png"}, {"mediaType":"image/png","data":"AA=="}, {"mediaType":1,"data":"AA=="}])"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].data, "AA==");
}

TEST(PastedImages, SavedAndReadBack) {
  testing::TempDir dir, outside;
  const std::string chats = dir / "chats.json";
  EXPECT_FALSE(read_chat_image(chats, dir / "chat-images/x.png"));  // nothing saved yet
  auto saved = save_chat_images(chats, kId, {{"PNGDATA", "png"}, {"JPEG", "jpg"}});
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_TRUE((*saved)[0].starts_with(dir / "chat-images/" + kId + "/"));
  EXPECT_TRUE((*saved)[1].ends_with(".jpg"));
  // Reading returns base64 text, not the raw bytes that were saved.
  EXPECT_EQ(read_chat_image(chats, (*saved)[0]), base::base64_encode("PNGDATA"));
  // A link inside the folder that leads out of it, another kind, a file outside.
  const std::string secret = outside.write("secret.png", "SECRET");
  std::filesystem::create_symlink(secret, dir / "chat-images/link.png");
  EXPECT_FALSE(read_chat_image(chats, dir / "chat-images/link.png"));
  // Lies inside the folder and is a real file, but its ending is not one that saving uses: JPEG
  // images are stored as "jpg".
  dir.write("chat-images/photo.jpeg", "J");
  EXPECT_FALSE(read_chat_image(chats, dir / "chat-images/photo.jpeg"));
  EXPECT_FALSE(read_chat_image(chats, secret));
  // Begins with the folder's path as text yet leads out of it, so comparing prefixes alone would
  // not do.
  EXPECT_FALSE(read_chat_image(chats, dir / "chat-images/../chats.png"));
  // Here the file is a real one and a folder on the way to it is the link, so checking only the
  // last part of the path for links would miss it.
  std::filesystem::create_symlink(outside.path(), dir / "chat-images/away");
  EXPECT_FALSE(read_chat_image(chats, dir / "chat-images/away/secret.png"));
}

TEST(PastedImages, UnwritableFolderFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  testing::TempDir dir;
  // A plain file already holds the folder's name, so the folder cannot be created and the save
  // must report an error.
  dir.write("chat-images", "a file where the folder should be");
  auto saved = save_chat_images(dir / "chats.json", kId, {{"P", "png"}});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("The pasted image could not be saved: ")) << saved.error();
}

}  // namespace
}  // namespace stavel::agents
