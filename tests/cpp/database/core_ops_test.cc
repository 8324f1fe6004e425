// Operations of an open database: transactions with cancellation, pins, key
// operations through the core, key-file operations and copies.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "crypto/bytes_le.h"
#include "crypto/key_backup.h"
#include "database/db_fixture.h"
#include "forked_children.h"
#include "txn/integrity_tbb.h"

namespace quorvel::database {
namespace {

using core::DbError;
using core::IoErrorKind;
using testing::builder_for;
using testing::create_db;
using testing::get_row;
using testing::open_db;
using testing::put_rows;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
namespace fs = std::filesystem;

crypto::Passphrase pw(std::string_view s) { return crypto::passphrase_bytes(s); }

crypto::WrappedKey filled_key(std::uint8_t fill) {
  crypto::WrappedKey w;
  w.fill(fill);
  return w;
}

// Records what it is told and hands back one object per call.
struct RecordingListener : AtomErasureListener, RegionListener {
  std::vector<std::int64_t> atoms;
  std::vector<std::uint64_t> regions;
  std::vector<DeferredDrop> atoms_erased(std::span<const std::int64_t> ids) override {
    atoms.insert(atoms.end(), ids.begin(), ids.end());
    return {std::make_shared<int>(1)};
  }
  DeferredDrop region_evicted(std::uint64_t id) override {
    regions.push_back(id);
    return std::make_shared<int>(2);
  }
};

TEST(DatabaseCore, CancellationTokenInForce) {
  TempDir dir;
  auto a = create_db(dir.file("a.db"));
  auto b = create_db(dir.file("b.db"));
  EXPECT_EQ(a->begin_read().cancel, nullptr);

  auto wide = std::make_shared<core::CancelToken>();
  a->set_cancel(wide);
  EXPECT_EQ(a->begin_read().cancel, wide);
  auto outer = std::make_shared<core::CancelToken>();
  auto inner = std::make_shared<core::CancelToken>();
  {
    CancellationScope s1(*a, outer);
    CancellationScope other(*b, inner);  // another core's scope changes nothing here
    EXPECT_EQ(a->begin_read().cancel, outer);
    {
      CancellationScope s2(*a, inner);
      auto w = a->begin_write();
      ASSERT_TRUE(w);
      EXPECT_EQ((*w)->cancel, inner);
    }
    EXPECT_EQ(a->active_cancel_token(), outer);
  }
  EXPECT_EQ(a->active_cancel_token(), wide);
  a->set_cancel(nullptr);
  EXPECT_EQ(a->active_cancel_token(), nullptr);

  // Improper nesting is reported, not fatal.
  push_cancellation_scope(*a, outer);
  EXPECT_FALSE(pop_cancellation_scope(*b));
  EXPECT_FALSE(pop_cancellation_scope(*a));
}

TEST(DatabaseCore, OneWriterAtATime) {
  TempDir dir;
  auto core = create_db(dir.file("db"));
  auto first = core->begin_write();
  ASSERT_TRUE(first);
  auto second = core->begin_write();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(DbError::Kind::WriteTransactionActive));
  first->reset();  // abandoned without commit
  EXPECT_TRUE(core->begin_write());
}

TEST(DatabaseCore, PinsCountAndRelease) {
  TempDir dir;
  auto core = create_db(dir.file("db"));
  {
    auto p1 = core->pin_region(4);
    {
      auto p2 = core->pin_region(4);
    }
    EXPECT_TRUE(core->is_region_pinned(4));
  }
  EXPECT_FALSE(core->is_region_pinned(4));
  const std::int64_t ids[] = {9, 7};
  {
    auto g = core->pin_atoms({7, 7});
    auto h = core->pin_atoms({7});
    { auto drop = std::move(h); }
    auto r = core->ensure_atoms_unpinned(ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "memory atom 7 is in use by an external callback");
  }
  EXPECT_TRUE(core->ensure_atoms_unpinned(ids));
}

TEST(DatabaseCore, AtomKeysThroughTheCore) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto core = create_db(path, true);
  auto listener = std::make_shared<RecordingListener>();
  core->register_atom_erasure_listener(listener);
  EXPECT_FALSE(fs::exists(core->atom_store_path()));
  EXPECT_EQ(core->atom_store_path(), path + ".quorvel-atomkeys");

  auto a = core->allocate_atom_key(10, filled_key(0xA));
  auto b = core->allocate_atom_key(11, filled_key(0xB));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (std::pair<std::uint32_t, std::uint64_t>{0, 1}));
  EXPECT_EQ(b->first, 1u);
  const std::uint32_t slots[] = {0, 1};
  auto views = core->load_atom_keys(slots);
  ASSERT_TRUE(views);
  EXPECT_EQ((*views)[1].wrapped_key, filled_key(0xB));

  std::vector<DeferredDrop> deferred;
  const AtomKeyRef both[] = {{10, 0, 1}, {11, 1, 1}};
  {
    auto pin = core->pin_atoms({11});
    auto pinned = core->tombstone_batch(deferred, both);
    ASSERT_FALSE(pinned);
    EXPECT_TRUE(pinned.error().is(DbError::Kind::AtomInUse));
    EXPECT_TRUE(listener->atoms.empty());
  }
  const AtomKeyRef dup[] = {{10, 0, 1}, {10, 0, 1}};
  auto duplicate = core->tombstone_batch(deferred, dup);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().text_field(), "duplicate atom slot 0 in tombstone batch");

  const std::uint64_t epoch = core->content_epoch().load();
  auto erased = core->tombstone_batch(deferred, both);
  ASSERT_TRUE(erased) << erased.error().text();
  ASSERT_EQ(erased->size(), 2u);
  EXPECT_EQ((*erased)[1].new_gen, 2u);
  EXPECT_EQ(core->content_epoch().load(), epoch + 2);
  EXPECT_EQ(listener->atoms, (std::vector<std::int64_t>{10, 10, 10, 11}));  // duplicate batch, then this one
  EXPECT_EQ(deferred.size(), 2u);
  EXPECT_TRUE(core->tombstone_batch(deferred, both)->empty());  // already erased

  // A slot reused by another atom is skipped silently.
  auto c = core->allocate_atom_key(12, filled_key(0xC));
  ASSERT_EQ(c->first, 1u);
  const AtomKeyRef stale[] = {{11, 1, 1}};
  EXPECT_TRUE(core->tombstone_batch(deferred, stale)->empty());

  // Another process of the same database reads the side file without opening it.
  core.reset();
  auto reopened = open_db(path, "correct horse", true);
  const auto before = read_bytes(path + ".quorvel-atomkeys");
  const std::uint32_t ask[] = {1, 999};
  auto read = reopened->read_atom_slots(ask);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0]->atom_id, 12u);
  EXPECT_EQ((*read)[1].error().text_field(), "atom slot 999 out of bounds");
  EXPECT_FALSE(reopened->load_atom_keys(ask));
  EXPECT_EQ(read_bytes(path + ".quorvel-atomkeys"), before);

  fs::remove(path + ".quorvel-atomkeys");
  auto missing = reopened->tombstone_batch(deferred, stale);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), fmt::format("I/O error: atom key store '{}.quorvel-atomkeys' is missing", path));
}

// The store MAC key of a database, derived from its master key (reached
// through a key backup), for reading its stores directly.
crypto::Key32 store_mac_key(DatabaseCore& core, const std::string& scratch) {
  EXPECT_TRUE(core.export_key_backup(pw("correct horse"), pw("b"), scratch));
  const auto kb = read_bytes(scratch);
  auto opened = crypto::KeyBackup::open(std::span<const std::uint8_t, 124>(kb.data(), 124), pw("b"));
  return crypto::derive_region_keys(opened->master_key.span()).region_store_mac_key;
}

// The core keeps the side files open between calls. A side file replaced
// (an older copy renamed into place) or deleted is seen at the next call as
// an open by path would see it, never through the old descriptor: a key
// written into a deleted file would be reported durable and lost.
TEST(DatabaseCore, SideFilesKeptOpenFollowTheirPaths) {
  TempDir dir;
  const std::string path = dir.file("db");
  const std::string atoms = path + ".quorvel-atomkeys", regions = path + ".quorvel-regions";
  std::vector<std::uint8_t> older_atoms, older_regions;
  {
    auto core = create_db(path, true);
    ASSERT_TRUE(core->allocate_atom_key(10, filled_key(0xA)));
    ASSERT_TRUE(core->allocate_region_key(3, filled_key(3)));
    older_atoms = read_bytes(atoms);
    older_regions = read_bytes(regions);
    ASSERT_EQ(core->allocate_atom_key(11, filled_key(0xB))->first, 1u);
    ASSERT_EQ(core->allocate_region_key(4, filled_key(4))->first, 1u);
  }
  const auto put_back = [&](const std::string& file, const std::vector<std::uint8_t>& image) {
    write_bytes(dir.file("aside"), image);
    fs::rename(dir.file("aside"), file);
  };
  const auto is_missing = [](const DbError& e) {
    return e.is(DbError::Kind::Io) && e.io_error() != nullptr && e.io_error()->kind == IoErrorKind::NotFound;
  };

  // Neither store is opened by reads: these go through the core's own readers.
  auto core = open_db(path, "correct horse", true);
  const std::uint32_t one[] = {1};
  struct Side {
    const std::string& file;
    const std::vector<std::uint8_t>& older;
    std::function<core::DbResult<SlotState>()> slot_1;
  };
  const Side sides[] = {
      {atoms, older_atoms,
       [&]() -> core::DbResult<SlotState> {
         auto r = core->read_atom_slots(one);
         if (!r) return core::fail(r.error());
         if (!(*r)[0]) return core::fail((*r)[0].error());
         return (*r)[0]->state;
       }},
      {regions, older_regions, [&]() -> core::DbResult<SlotState> {
         auto r = core->read_region_slot(1);
         if (!r) return core::fail(r.error());
         return r->state;
       }}};
  for (const Side& side : sides) {
    SCOPED_TRACE(side.file);
    const auto current = read_bytes(side.file);
    EXPECT_EQ(*side.slot_1(), SlotState::Live);
    put_back(side.file, side.older);
    EXPECT_EQ(*side.slot_1(), SlotState::Free);
    fs::remove(side.file);
    auto gone = side.slot_1();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(is_missing(gone.error())) << gone.error().text();
    put_back(side.file, current);
    EXPECT_EQ(*side.slot_1(), SlotState::Live);
  }

  // The open atom store: a write after the file was deleted fails, and a
  // write after it was replaced lands in the file now at the path.
  ASSERT_EQ(*core->allocate_atom_key(12, filled_key(0xC)), (std::pair<std::uint32_t, std::uint64_t>{2, 1}));
  fs::remove(atoms);
  auto lost = core->allocate_atom_key(13, filled_key(0xD));
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().text().find("No such file"), std::string::npos) << lost.error().text();
  put_back(atoms, older_atoms);
  auto placed = core->allocate_atom_key(14, filled_key(0xE));
  ASSERT_TRUE(placed) << placed.error().text();
  const crypto::Key32 mac = store_mac_key(*core, dir.file("kb"));
  auto fd = store_io::open_read_only(atoms);
  auto view = AtomKeyStore::read_slot_from(fd->get(), placed->first, 256, mac.span());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->atom_id, 14u);
  EXPECT_EQ(view->wrapped_key, filled_key(0xE));
}

// A crash at any write or flush of a tombstone batch: the store reopens, a
// reported erasure is durable, no erased slot keeps a live sibling after the
// reopen, and repeating the batch completes it.
TEST(DatabaseCore, TombstoneBatchIsCrashSafe) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto core = create_db(path, true);
  const crypto::Key32 mac = store_mac_key(*core, dir.file("kb"));
  std::vector<AtomKeyRef> refs;
  for (std::int64_t atom = 0; atom < 60; ++atom) {
    auto a = core->allocate_atom_key(atom, filled_key(static_cast<std::uint8_t>(atom)));
    ASSERT_TRUE(a);
    refs.push_back({atom, a->first, a->second});
  }
  std::size_t next = 0;
  for (store_io::Fault kind : {store_io::Fault::FailBefore, store_io::Fault::Torn, store_io::Fault::FailAfter}) {
    for (int point = 0;; ++point) {
      ASSERT_LT(next + 2, refs.size());
      const std::span<const AtomKeyRef> pair(refs.data() + next, 2);
      next += 2;
      int seen = 0;
      bool hit = false;
      store_io::set_fault_hook([&](store_io::StoreOp) {
        hit = hit || seen == point;
        return seen++ == point ? kind : store_io::Fault::None;
      });
      std::vector<DeferredDrop> deferred;
      auto r = core->tombstone_batch(deferred, pair);
      store_io::set_fault_hook({});
      auto reopened = AtomKeyStore::open(path + ".quorvel-atomkeys", core->file_id(), mac.span(), false);
      ASSERT_TRUE(reopened) << reopened.error().text();
      const auto data = read_bytes(path + ".quorvel-atomkeys");
      for (const AtomKeyRef& ref : pair) {
        const SlotBinding at{kAtomStoreMagic, ref.slot};
        const auto a = decode_slot(block_at(data, slot_offset(ref.slot, 0)), at, mac.span());
        const auto b = decode_slot(block_at(data, slot_offset(ref.slot, 1)), at, mac.span());
        const bool erased = is_tombstone_at(a, ref.generation + 1) || is_tombstone_at(b, ref.generation + 1);
        if (r) {
          EXPECT_TRUE(erased);
        }
        if (erased) {
          EXPECT_TRUE(a && a->state == SlotState::Tombstone && b && b->state == SlotState::Tombstone);
        }
      }
      ASSERT_TRUE(core->tombstone_batch(deferred, pair));
      if (!hit) break;
    }
  }
}

TEST(DatabaseCore, RegionKeysThroughTheCore) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto core = create_db(path, true);
  auto listener = std::make_shared<RecordingListener>();
  core->register_region_listener(listener);

  crypto::Key32 region_key;
  region_key.bytes.fill(0x42);
  std::vector<DeferredDrop> deferred;
  // Forgetting before any store exists: the error comes back, listeners still hear of it.
  auto early = core->forget_region_key(deferred, 0, 3, 1);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().io_error()->kind, IoErrorKind::NotFound);
  EXPECT_EQ(listener->regions, std::vector<std::uint64_t>{3});

  // The caller wraps region keys under the region key-encryption key, which
  // derives from the master key (reached here through a key backup).
  ASSERT_TRUE(core->export_key_backup(pw("correct horse"), pw("b"), dir.file("kb")));
  const auto kb = read_bytes(dir.file("kb"));
  auto master = crypto::KeyBackup::open(std::span<const std::uint8_t, 124>(kb.data(), 124), pw("b"));
  ASSERT_TRUE(master);
  const crypto::RegionKeys rk = crypto::derive_region_keys(master->master_key.span());
  auto unwrapped = core->unwrap_region_key(crypto::wrap_key32(rk.region_wrap_key.span(), region_key.span()));
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->bytes, region_key.bytes);
  auto bad = core->unwrap_region_key(filled_key(1));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(DbError::Kind::KeyUnwrapFailed));

  auto slot = core->allocate_region_key(3, filled_key(3));
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, (std::pair<std::uint32_t, std::uint64_t>{0, 1}));
  {
    auto pin = core->pin_region(3);
    auto pinned = core->forget_region_key(deferred, 0, 3, 1);
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().text(), "memory region 3 is in use by another operation");
    EXPECT_EQ(listener->regions.size(), 1u);
  }
  EXPECT_EQ(core->live_region_slots()->size(), 1u);
  ASSERT_TRUE(core->forget_region_key(deferred, 0, 3, 1));
  EXPECT_TRUE(core->live_region_slots()->empty());
  EXPECT_EQ(core->read_region_slot(0)->state, SlotState::Tombstone);
  EXPECT_EQ(deferred.size(), 2u);

  auto off = create_db(dir.file("plain.db"));
  EXPECT_TRUE(off->read_region_slots({}).empty());
  EXPECT_TRUE(off->read_region_slot(0).error().is(DbError::Kind::RegionKeysDisabled));
  EXPECT_TRUE(off->live_region_slots().error().is(DbError::Kind::RegionKeysDisabled));
  EXPECT_TRUE(off->unwrap_region_key(filled_key(1)).error().is(DbError::Kind::RegionKeysDisabled));
}

// Once a key store exists the key file records it, so a store that later
// goes missing is an error, never silently replaced by an empty one.
TEST(DatabaseCore, LostKeyStoresAreRefusedNotRecreated) {
  TempDir dir;
  const std::string path = dir.file("db");
  const std::string key_path = path + ".quorvel-keys";
  const std::string atoms = path + ".quorvel-atomkeys";
  const std::string regions = path + ".quorvel-regions";
  auto marks = [&] { return crypto::get_u32(read_bytes(key_path).data() + 132); };
  {
    auto core = create_db(path, true);
    EXPECT_EQ(marks(), 0u);
    ASSERT_TRUE(core->allocate_atom_key(1, filled_key(1)));
    EXPECT_EQ(marks(), crypto::kKeyStoreMarkAtom);
    ASSERT_TRUE(core->allocate_region_key(2, filled_key(2)));
    EXPECT_EQ(marks(), crypto::kKeyStoreMarkAtom | crypto::kKeyStoreMarkRegion);
    // The marked key file stays the one the core holds: key-file operations work.
    ASSERT_TRUE(core->change_passphrase(pw("correct horse"), pw("new secret")));
    ASSERT_TRUE(core->change_passphrase(pw("new secret"), pw("correct horse")));
    EXPECT_EQ(marks(), crypto::kKeyStoreMarkAtom | crypto::kKeyStoreMarkRegion);
  }
  const struct {
    std::string path;
    const char* label;
  } stores[] = {{atoms, "atom"}, {regions, "region"}};
  for (const auto& s : stores) {
    SCOPED_TRACE(s.label);
    fs::rename(s.path, s.path + ".aside");
    auto opened = builder_for(path, "correct horse", true).open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(),
              fmt::format("I/O error: {} key store '{}' is missing; this database has issued {} keys (its key file "
                          "records it), so a new empty store is not created in its place",
                          s.label, s.path, s.label));
    EXPECT_FALSE(fs::exists(s.path));
    // Without region keys the stores are not used, and the database opens.
    EXPECT_TRUE(open_db(path));
    fs::rename(s.path + ".aside", s.path);
  }

  // Lost after the open, before this core used the store: refused as well.
  auto core = open_db(path, "correct horse", true);
  ASSERT_TRUE(core);
  fs::remove(atoms);
  auto again = core->allocate_atom_key(3, filled_key(3));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().io_error()->kind, IoErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(atoms));
  EXPECT_EQ(core->allocate_region_key(4, filled_key(4))->first, 1u);
}

TEST(DatabaseCore, PassphraseChangeAndCheck) {
  TempDir dir;
  const std::string path = dir.file("db");
  const std::string key_path = path + ".quorvel-keys";
  auto core = create_db(path);
  put_rows(*core, "t", 0, 50);

  const auto before = read_bytes(key_path);
  auto wrong = core->change_passphrase(pw("nope"), pw("new secret"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(DbError::Kind::BadPassphrase));
  EXPECT_EQ(read_bytes(key_path), before);

  ASSERT_TRUE(core->change_passphrase(pw("correct horse"), pw("new secret")));
  EXPECT_EQ(fs::status(key_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(*core->verify_passphrase(pw("correct horse")));
  EXPECT_TRUE(*core->verify_passphrase(pw("new secret")));
  core.reset();

  auto old = builder_for(path, "correct horse").open();
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(DbError::Kind::BadPassphrase));
  core = open_db(path, "new secret");
  ASSERT_TRUE(core);
  EXPECT_EQ(get_row(*core, "t", "key3"), std::string(103, 'd'));

  // A key file replaced behind the open database is refused by every operation.
  auto changed = read_bytes(key_path);
  changed[20] ^= 1;  // another salt
  write_bytes(key_path, changed);
  EXPECT_TRUE(core->verify_passphrase(pw("new secret")).error().is(DbError::Kind::KeyFileIntegrity));
  EXPECT_TRUE(core->change_passphrase(pw("new secret"), pw("x")).error().is(DbError::Kind::KeyFileIntegrity));
}

TEST(DatabaseCore, KeyBackupExportNeverOverwrites) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto core = create_db(path);
  const std::string dest = dir.file("escrow.keyb");
  auto bad = core->export_key_backup(pw("wrong"), pw("backup pw"), dest);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(DbError::Kind::BadPassphrase));
  EXPECT_FALSE(fs::exists(dest));

  ASSERT_TRUE(core->export_key_backup(pw("correct horse"), pw("backup pw"), dest));
  const auto image = read_bytes(dest);
  ASSERT_EQ(image.size(), crypto::kKeyBackupSize);
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto opened = crypto::KeyBackup::open(std::span<const std::uint8_t, crypto::kKeyBackupSize>(image.data(), 124),
                                        pw("backup pw"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->file_id, core->file_id());
  EXPECT_EQ(opened->kdf_id, crypto::kKdfArgon2id);

  auto again = core->export_key_backup(pw("correct horse"), pw("other"), dest);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().io_error()->kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_bytes(dest), image);
  // Not even the database's own key file can be named.
  EXPECT_FALSE(core->export_key_backup(pw("correct horse"), pw("other"), path + ".quorvel-keys"));
}

TEST(DatabaseCore, BackupAndCompactionOpenWithTheSameData) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto core = create_db(path, true);
  put_rows(*core, "t", 0, 400);
  put_rows(*core, "u", 0, 10);
  ASSERT_TRUE(core->allocate_atom_key(1, filled_key(1)));
  {
    auto txn = core->begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE((*txn)->delete_key("t", page::as_bytes(std::string("key5"))));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*txn)));
  }

  {
    auto writer = core->begin_write();
    auto busy = core->backup_to(dir.file("busy.db"));
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().is(DbError::Kind::WriteTransactionActive));
    EXPECT_FALSE(fs::exists(dir.file("busy.db")));
    EXPECT_FALSE(fs::exists(dir.file("busy.db.quorvel-keys")));
  }

  for (const char* name : {"backup.db", "compact.db"}) {
    const std::string dest = dir.file(name);
    auto r = std::string(name) == "backup.db" ? core->backup_to(dest) : core->compact_to(dest);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(fs::exists(dest + ".quorvel-atomkeys"));
    EXPECT_FALSE(fs::exists(dest + ".quorvel-regions"));
    EXPECT_FALSE(fs::exists(dest + ".quorvel-audit"));
    auto refused = core->backup_to(dest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().io_error()->kind, IoErrorKind::AlreadyExists);

    auto copy = open_db(dest, "correct horse", true);
    ASSERT_TRUE(copy);
    EXPECT_EQ(get_row(*copy, "t", "key399"), get_row(*core, "t", "key399"));
    EXPECT_EQ(get_row(*copy, "t", "key5"), std::nullopt);
    EXPECT_EQ(get_row(*copy, "u", "key9"), get_row(*core, "u", "key9"));
    const std::uint32_t slot0[] = {0};
    EXPECT_EQ((*copy->load_atom_keys(slot0))[0].wrapped_key, filled_key(1));
  }

  // A destination with a leftover key file is refused before anything is made.
  write_bytes(dir.file("left.db.quorvel-keys"), {1});
  auto left = core->backup_to(dir.file("left.db"));
  ASSERT_FALSE(left);
  EXPECT_NE(left.error().text().find("key file already exists at"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.file("left.db")));
}

// A backup or compaction onto the database's own file says so and leaves it intact.
TEST(DatabaseCore, CopyOntoItsOwnPathIsRefused) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto core = create_db(path);
  const auto before = fs::file_size(path);
  for (const std::string& dest : {path, dir.file("./db")}) {
    for (bool compact : {false, true}) {
      auto r = compact ? core->compact_to(dest) : core->backup_to(dest);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find("is the database being copied"), std::string::npos) << r.error().text();
    }
  }
  EXPECT_EQ(fs::file_size(path), before);
  core.reset();
  EXPECT_TRUE(open_db(path));
}

// Onto another database, or onto a file that is not one: what is there is
// named, and nothing there changes.
TEST(DatabaseCore, CopyOntoAnExistingFileIsRefused) {
  TempDir dir;
  auto core = create_db(dir.file("db"));
  const std::string other = dir.file("other.db");
  create_db(other).reset();
  const std::string plain = dir.file("plain");
  write_bytes(plain, {1});
  const auto other_size = fs::file_size(other);
  for (bool compact : {false, true}) {
    auto r = compact ? core->compact_to(other) : core->backup_to(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "I/O error: " + other + " already holds a database; a backup or compacted copy needs a new path");
    r = compact ? core->compact_to(plain) : core->backup_to(plain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "I/O error: " + plain + " already exists; a copy never overwrites a file");
  }
  EXPECT_EQ(fs::file_size(other), other_size);
  EXPECT_EQ(fs::file_size(plain), 1u);
  EXPECT_TRUE(open_db(other));
}

TEST(DatabaseCore, BackupOfNewDatabaseIsOnePage) {
  TempDir dir;
  auto core = create_db(dir.file("db"));
  ASSERT_TRUE(core->backup_to(dir.file("b.db")));
  EXPECT_EQ(fs::file_size(dir.file("b.db")), 8720u);
  EXPECT_TRUE(open_db(dir.file("b.db")));
}

TEST(DatabaseCore, AuditedLifecycle) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    DatabaseBuilder b = builder_for(path);
    b.audit.enabled = true;
    auto core = std::move(b).create();
    ASSERT_TRUE(core) << core.error().text();
    ASSERT_TRUE((*core)->change_passphrase(pw("correct horse"), pw("pw2")));
    ASSERT_TRUE((*core)->backup_to(dir.file("copy.db")));
  }
  // Created, passphrase changed, backup created, closed.
  crypto::KeyFileKeys keys = [&] {
    const auto bytes = read_bytes(path + ".quorvel-keys");
    const std::span<const std::uint8_t, 172> image(bytes.data(), 172);
    return *crypto::KeyFile::open(image, pw("pw2"), crypto::KeyFile::parse(image).file_id);
  }();
  auto report = verify_audit_segment(path + ".quorvel-audit", keys.keys.audit_key.span());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->chain_valid);
  EXPECT_EQ(report->entries_verified, 4u);
}

// Every file beside and including the database, by content.
std::map<std::string, std::vector<std::uint8_t>> files_in(const TempDir& dir) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& e : fs::directory_iterator(dir.path())) out[e.path().string()] = read_bytes(e.path().string());
  return out;
}

// A child forked while the parent has a database open (a callback of the
// program's forking inside a call) holds the parent's objects and may go on
// with a call under way: a commit (of a transaction the parent began, or of
// its own), key-store writes, a passphrase change, an audit record. Each
// writer of the database's files refuses it, naming both processes, and the
// files stay as they were; the parent goes on writing.
TEST(DatabaseCore, AForkedChildWritesNothingToTheParentsFiles) {
  TempDir dir;
  const std::string path = dir.file("db");
  DatabaseBuilder b = builder_for(path, "correct horse", true);
  b.audit.enabled = true;
  auto opened = std::move(b).create();
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<DatabaseCore> core = std::move(*opened);
  put_rows(*core, "t", 0, 10);
  crypto::Key32 region_key;
  region_key.bytes.fill(0x42);
  auto wrapped = core->wrap_region_key(region_key.span());
  ASSERT_TRUE(wrapped);
  ASSERT_TRUE(core->allocate_atom_key(10, filled_key(0xA)));
  ASSERT_TRUE(core->allocate_region_key(3, *wrapped));
  auto begun = core->begin_write();
  ASSERT_TRUE(begun);
  ASSERT_TRUE((*begun)->insert("t", page::as_bytes(std::string("begun")), page::as_bytes(std::string("in parent")),
                               false));
  const auto before = files_in(dir);

  const int exited = quorvel::testing::children_that_exit(1, [&] {
    const std::string refusal = fmt::format(
        "database file is locked by another process; process {} is a child forked from process {}, which opened "
        "this database, and cannot write to its files: close the database in the parent before forking, or open "
        "another file in the child",
        ::getpid(), ::getppid());
    bool all_refused = true;
    auto refused = [&](const char* what, const auto& r) {
      if (!r && r.error().is(DbError::Kind::DatabaseLocked) && r.error().text() == refusal) return;
      all_refused = false;
      std::fprintf(stderr, "%s: %s\n", what, r ? "written" : r.error().text().c_str());
    };
    refused("commit of the parent's transaction", txn::WriteTxn::commit(std::move(*begun)));
    auto own = core->begin_write();
    if (own && (*own)->insert("t", page::as_bytes(std::string("child")), page::as_bytes(std::string("x")), false))
      refused("commit of the child's transaction", txn::WriteTxn::commit(std::move(*own)));
    else
      refused("the child's transaction", own ? core::DbStatus{} : core::DbStatus(core::fail(own.error())));
    refused("atom key", core->allocate_atom_key(11, filled_key(0xB)));
    refused("region key", core->allocate_region_key(4, *wrapped));
    std::vector<DeferredDrop> deferred;
    const AtomKeyRef first[] = {{10, 0, 1}};
    refused("atom key erasure", core->tombstone_batch(deferred, first));
    refused("passphrase change", core->change_passphrase(pw("correct horse"), pw("child")));
    refused("audit record", core->audit_path_event(AuditEvent::BackupCreated, path));
    refused("file length", core->manager()->io().set_len(0));
    if (!all_refused) ::_exit(1);
  }, std::chrono::seconds(120));  // a guard against a child that hangs, not a time limit
  EXPECT_EQ(exited, 1);
  EXPECT_TRUE(files_in(dir) == before);

  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*begun)));
  put_rows(*core, "t", 10, 20);
  ASSERT_TRUE(core->allocate_atom_key(11, filled_key(0xB)));
  core.reset();
  core = open_db(path, "correct horse", true);
  ASSERT_TRUE(core);
  EXPECT_EQ(get_row(*core, "t", "begun"), "in parent");
  EXPECT_EQ(get_row(*core, "t", "child"), std::nullopt);
  EXPECT_TRUE(get_row(*core, "t", "key19").has_value());
  auto report = core->integrity_check(nullptr, false);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->is_ok());
}

// A database's pool tasks (read-ahead) are queued and not waited for. One
// never run is never freed, so releasing the runner waits until the tasks it
// queued have run and let go of what they hold.
TEST(DatabaseCore, ReleasingThePageTaskRunnerWaitsForItsQueuedTasks) {
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    txn::PageTaskRunner tasks = txn::tbb_page_pool(2).tasks;
    for (int i = 0; i < 64; ++i)
      tasks([&ran, held] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ran.fetch_add(1, std::memory_order_relaxed);
      });
  }
  EXPECT_EQ(ran.load(), 64);
  EXPECT_EQ(held.use_count(), 1);  // every task's copy is gone
}

}  // namespace
}  // namespace quorvel::database
