// Entry point of the native module rerevuziz._core.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_core, m) {
  m.doc() = "Quorvel: embedded, encrypted database engine";
  m.attr("__version__") = QUORVEL_VERSION;
}
