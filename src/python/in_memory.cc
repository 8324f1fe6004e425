/*
 * Builds a database core whose pages sit in a memory store rather than a file. The settings are
 * checked first, then a random file id and the passphrase yield the key material, which feeds both
 * the transaction manager and the parts handed to assemble. Each failing step returns its error
 * before the next one starts.
 */
#include "python/in_memory.h"

#include "crypto/keys.h"
#include "crypto/secure.h"
#include "io/page_io.h"

namespace quorvel::python {

core::DbResult<std::shared_ptr<database::DatabaseCore>> create_in_memory(const database::DatabaseBuilder& b,
                                                                         const database::SecretBuffer* passphrase) {
  using core::DbError;
  if (auto r = database::check_cache_size(b.cache_size); !r) return core::fail(std::move(r.error()));
  if (b.region_keys) return core::fail(DbError::region_keys_require_file());
  if (passphrase == nullptr) return core::fail(DbError::passphrase_required());

  std::uint64_t file_id = 0;
  // The id must exist before the key material, which is created for it; the manager and the core
  // then get the same value.
  crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&file_id), sizeof file_id));
  auto km = b.create_key_material(passphrase->span(), file_id);
  if (!km) return core::fail(km.error());
  const crypto::Key32 key_file_mac_key = crypto::derive_keyfile_data_mac_key(km->page_mac_key.span());
  const auto key_check = database::compute_key_check(*km);

  auto manager = txn::TxnManager::create(std::make_unique<io::MemoryIo>(), km->page_encryption_key.span(),
                                         km->page_mac_key.span(), km->page_mac_context, file_id, key_check,
                                         b.cache_size, b.sync_mode);
  if (!manager) return core::fail(manager.error());

  database::DatabaseCore::Parts parts;
  parts.manager = std::move(*manager);
  parts.file_id = file_id;
  parts.key_file_mac_key = key_file_mac_key;
  parts.key_file = km->key_file;
  parts.audit_config = b.audit;
  // Switched off after the copy, so auditing requested in the builder has no effect here.
  parts.audit_config.enabled = false;
  parts.secure_delete = b.secure_delete;
  return database::DatabaseCore::assemble(std::move(parts), nullptr);
}

}  // namespace quorvel::python
