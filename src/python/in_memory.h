#pragma once
// A database that lives only in memory: new key material under the
// passphrase, an in-memory page store and a transaction manager over it, and
// a core without key file or audit log. The database layer has no such
// builder yet; this is the least the Python connect needs.
#include <memory>

#include "core/db_error.h"
#include "database/builder.h"
#include "database/database.h"

namespace quorvel::python {

// Checks, in order: cache size, region keys, passphrase.
core::DbResult<std::shared_ptr<database::DatabaseCore>> create_in_memory(const database::DatabaseBuilder& builder,
                                                                         const database::SecretBuffer* passphrase);

}  // namespace quorvel::python
