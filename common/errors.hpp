#pragma once
// Failure kinds that the boundaries (HTTP handler, watch loop, installer windows) turn into
// outcomes: invalid input becomes 400, a source-name conflict 409, a missing payload file the
// installer's error box. Everything else is a standard or library error.

#include <stdexcept>
#include <string>

namespace tsly {

struct InvalidInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct AlreadyExists : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct NotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tsly
