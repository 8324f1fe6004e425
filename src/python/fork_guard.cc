#include "python/fork_guard.h"

#include <fmt/format.h>

#include "python/errors.h"

namespace quorvel::python {

void ProcessStamp::refuse_inherited(const char* what, pid_t made_in) {
  raise(exception_for_kind(
      ExceptionKind::Programming,
      fmt::format("{} was made by process {}; process {} is a child forked from it and cannot use it (one process "
                  "holds a database file at a time): open the database again in the child",
                  what, static_cast<long>(made_in), static_cast<long>(current_process_id()))));
}

}  // namespace quorvel::python
