// Stavel Studio's entry point. The window and its page come with the
// application shell; until then this build only checks that it links.
#include <cstdio>

int main() {
  std::puts("Stavel Studio: the engraving libraries are built; the window is not part of this build yet.");
  return 0;
}
