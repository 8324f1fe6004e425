#include "python/fork_guard.h"

#include <fmt/format.h>

#include "python/errors.h"

namespace quorvel::python {

std::string ProcessStamp::refusal(const char* what) const {
  // The child cannot open the file either while the parent holds it: what
  // works is closing it in the parent before the fork, or another file.
  return fmt::format("{} was made by process {}; process {} is a child forked from it and cannot use it (one process "
                     "holds a database file at a time): close the database in the parent before forking, or open "
                     "another file in the child",
                     what, static_cast<long>(made_in_), static_cast<long>(current_process_id()));
}

void ProcessStamp::refuse_inherited(const char* what) const {
  raise(exception_for_kind(ExceptionKind::Programming, refusal(what)));
}

}  // namespace quorvel::python
