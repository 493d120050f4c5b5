// The seam between the shell and the session state. The session is not part
// of this build yet: nothing is loaded and nothing needs stopping, so the page
// gets only the shell's own commands.
#include "app.hpp"

namespace stavel {

Result<Unit> load_session(const Folders&) { return Unit{}; }

void shut_down_session() {}

}  // namespace stavel
