#pragma once
// The process that opened a database's files. After fork() the child holds
// copies of the parent's open files: the same open file descriptions, the
// same shared mappings, the same lock. A child that goes on with a call
// under way at the fork (a callback of the program's forked inside it) would
// write through them into the parent's file, between the parent's own
// writes, and corrupt it. So every writer of a database's files (the data
// file's page I/O, the audit log, the key file, the key stores) carries the
// process that opened it and refuses to write in any other.
#include <sys/types.h>

#include "core/db_error.h"

namespace quorvel::core {

// This process's id: read once, renewed in the child of every fork.
pid_t process_id() noexcept;

class OpeningProcess {
 public:
  bool inherited() const noexcept { return opened_in_ != process_id(); }
  // DatabaseLocked naming both processes when the calling process is not
  // the one that opened the file (it is a child forked from it).
  DbStatus check_write() const {
    if (inherited()) [[unlikely]]
      return refuse_write();
    return {};
  }

 private:
  DbStatus refuse_write() const;
  pid_t opened_in_ = process_id();
};

}  // namespace quorvel::core
