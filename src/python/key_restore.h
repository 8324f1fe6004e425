#pragma once
// Rebuilding a database's key file from a key backup under a new passphrase,
// with no open handle: the backup is authenticated, checked against the data
// file's header and commit slots, the audit log brought in line with the
// restored key, and the key file replaced atomically.
#include <string>

#include "core/db_error.h"
#include "crypto/kdf.h"

namespace quorvel::python {

core::DbStatus restore_key_from_backup(const std::string& backup_path, crypto::Passphrase backup_pass,
                                       crypto::Passphrase new_db_pass, const std::string& db_path);

}  // namespace quorvel::python
