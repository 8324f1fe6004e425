#pragma once
#include <nanobind/nanobind.h>

#include "core/cancel.h"

namespace quorvel::python {

// A Python CancelToken: one strong reference to the engine's flag.
struct PyCancelToken {
  core::CancelTokenPtr token;
};

// A new Python token sharing the engine token (not a copy).
nanobind::object cancel_token_to_py(core::CancelTokenPtr token);

}  // namespace quorvel::python
