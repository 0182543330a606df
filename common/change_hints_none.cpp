// No change hints on this system: callers poll.

#include "common/change_hints.hpp"

namespace tsly {

std::unique_ptr<ChangeHints> open_change_hints() {
  return nullptr;
}

}  // namespace tsly
