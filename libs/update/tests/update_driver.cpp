// Runs one update of an installed copy as the program does after "Install and
// Relaunch", with a test CA: update_driver FEED PUBKEY CA_FILE ROOT VERSION
#include <cstdio>

#include "stavel/update/updater.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: update_driver FEED PUBKEY CA_FILE ROOT VERSION\n");
    return 2;
  }
  stavel::update::UpdaterSettings s;
  s.endpoints = {argv[1]};
  s.pubkey = argv[2];
  s.feed_limits.ca_file = s.download_limits.ca_file = argv[3];
  s.install_root = argv[4];
  s.current_version = argv[5];
  s.executable = "bin/stavel-studio";
  auto updater = stavel::update::Updater::make(s);
  if (!updater) return std::fprintf(stderr, "%s\n", updater.error().c_str()), 1;
  auto update = updater->check();
  if (!update) return std::fprintf(stderr, "%s\n", update.error().c_str()), 1;
  if (!update->has_value()) return std::fprintf(stderr, "no update\n"), 1;
  auto done = updater->download_and_install(**update, {}, {});
  if (!done) return std::fprintf(stderr, "%s\n", done.error().c_str()), 1;
  std::printf("installed %s\n", (*update)->version.c_str());
  return 0;
}
