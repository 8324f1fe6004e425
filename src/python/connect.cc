// connect, DatabaseOptions and the process-wide registry of open files.
#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <unordered_map>

#include "cli/mcp_command.h"
#include "mcp/server/startup.h"
#include "cli/shell.h"
#include "crypto/blake3.h"
#include "crypto/secure.h"
#include "database/builder.h"
#include "python/database_handle.h"
#include "python/errors.h"
#include "python/in_memory.h"
#include "python/module_parts.h"
#include "python/open_registry.h"
#include "python/py_util.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quorvel::python {

namespace {

using database::Argon2Profile;
using database::DatabaseCore;
using database::Kdf;
using database::SecretBuffer;
using database::SyncMode;
using Digest = crypto::Blake3Digest;

// An empty optional means the caller left the option out, and make_builder then keeps the
// builder's own value. secure_delete has no such state, so it is written to the builder whenever
// options are given.
struct PyDatabaseOptions {
  bool secure_delete = false;
  std::optional<std::uint64_t> cache_size;
  std::optional<SyncMode> sync_mode;
  std::optional<Kdf> kdf;
  std::optional<std::uint32_t> pbkdf2_iterations;
  std::optional<Argon2Profile> argon2_profile;
};

// --- DatabaseOptions

std::optional<std::uint64_t> optional_unsigned(nb::handle obj, const char* name, std::uint64_t max) {
  // None yields nullopt. The conversion returns all ones both for a failure and for a genuine
  // UINT64_MAX, so PyErr_Occurred tells them apart: -1 is rejected, while 18446744073709551615
  // passes for cache_size. With max at UINT32_MAX, 4294967296 converts cleanly but fails the
  // second test.
  if (obj.is_none()) return std::nullopt;
  if (!PyLong_Check(obj.ptr())) argument_type_error(name, "an int or None");
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj.ptr());
  if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || v > max) {
    // The conversion's own pending error is dropped so that the one raised next, which names the
    // argument, takes its place.
    PyErr_Clear();
    raise_overflow_error(std::string("argument '") + name + "' is out of range");
  }
  return v;
}

// Folds only ASCII A to Z, so the result does not depend on the locale: "FULL" and "Full" both
// become "full", which is how the name tables spell their entries.
std::optional<std::string> optional_lower_text(nb::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  if (!PyUnicode_Check(obj.ptr())) argument_type_error(name, "a str or None");
  std::string s = nb::borrow<nb::str>(obj).c_str();
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The names DatabaseOptions accepts for each option; the first name of a
// value is the one its attributes and repr give back (and the one an error
// lists), a later one is an alias.
template <class E>
struct DatabaseOptionName {
  std::string_view text;
  E value;
};

// Row order matters in these tables: database_option_name returns the first row holding a value,
// so an alias must come after its main name.
constexpr std::array<DatabaseOptionName<SyncMode>, 3> kSyncModeNames{
    {{"full", SyncMode::Full}, {"normal", SyncMode::Normal}, {"off", SyncMode::Off}}};
// Two rows share Kdf::Pbkdf2. Either spelling selects it, but reading it back gives "pbkdf2", the
// earlier row.
constexpr std::array<DatabaseOptionName<Kdf>, 3> kKdfNames{
    {{"argon2id", Kdf::Argon2id}, {"pbkdf2", Kdf::Pbkdf2}, {"pbkdf2hmacsha256", Kdf::Pbkdf2}}};
constexpr std::array<DatabaseOptionName<Argon2Profile>, 3> kArgon2ProfileNames{
    {{"iot", Argon2Profile::Iot}, {"desktop", Argon2Profile::Desktop}, {"server", Argon2Profile::Server}}};

// Turns a value into its main name by taking the first matching row. An empty optional gives
// nullopt, which Python sees as None.
template <class E, std::size_t N>
std::optional<std::string> database_option_name(std::optional<E> value,
                                                const std::array<DatabaseOptionName<E>, N>& names) {
  if (value)
    for (const DatabaseOptionName<E>& n : names)
      if (n.value == *value) return std::string(n.text);
  return std::nullopt;
}

template <class E, std::size_t N>
std::optional<E> database_option_value(const std::optional<std::string>& text,
                                       const std::array<DatabaseOptionName<E>, N>& names, const char* option) {
  // Absent text is passed through as nullopt, so leaving an option out is never reported as an
  // unknown name.
  if (!text) return std::nullopt;
  std::string choices;
  for (const DatabaseOptionName<E>& n : names) {
    if (n.text == *text) return n.value;
    // A row whose value maps back to a different name is an alias and stays out of the error text.
    // For kdf="foo" the list becomes argon2id, then argon2id|pbkdf2, and the third row is skipped
    // because Kdf::Pbkdf2 maps back to "pbkdf2".
    if (database_option_name(std::optional<E>(n.value), names) != n.text) continue;  // an alias
    choices.append(choices.empty() ? "" : "|").append(n.text);
  }
  raise_value_error("unknown " + std::string(option) + " '" + *text + "' (" + choices + ")");
}

void init_options(PyDatabaseOptions* self, nb::handle secure_delete, nb::handle cache_size, nb::handle sync_mode,
                  nb::handle kdf, nb::handle pbkdf2_iterations, nb::handle argon2_profile) {
  // Values are gathered in a local first. A bad argument throws before the placement new at the
  // end, so self is constructed only from fully checked options.
  PyDatabaseOptions o;
  if (!PyBool_Check(secure_delete.ptr())) argument_type_error("secure_delete", "bool");
  o.secure_delete = secure_delete.ptr() == Py_True;
  o.cache_size = optional_unsigned(cache_size, "cache_size", UINT64_MAX);
  auto sync_text = optional_lower_text(sync_mode, "sync_mode");
  auto kdf_text = optional_lower_text(kdf, "kdf");
  if (auto it = optional_unsigned(pbkdf2_iterations, "pbkdf2_iterations", UINT32_MAX))
    o.pbkdf2_iterations = static_cast<std::uint32_t>(*it);
  auto profile_text = optional_lower_text(argon2_profile, "argon2_profile");
  // Names are looked up only after every argument has passed its type and range check, so a wrong
  // type in argon2_profile is reported ahead of an unknown sync_mode.
  o.sync_mode = database_option_value(sync_text, kSyncModeNames, "sync_mode");
  o.kdf = database_option_value(kdf_text, kKdfNames, "kdf");
  o.argon2_profile = database_option_value(profile_text, kArgon2ProfileNames, "argon2_profile");
  new (self) PyDatabaseOptions(o);
}

// Keyword arguments that build an equal object.
std::string options_repr(const PyDatabaseOptions& o) {
  // Text values are quoted and absent ones print as a bare None, which makes the result valid
  // Python. An alias is not kept: kdf="PBKDF2HMACSHA256" prints as kdf='pbkdf2'.
  auto text = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("None"); };
  auto number = [](const auto& v) { return v ? std::to_string(*v) : std::string("None"); };
  return fmt::format(
      "DatabaseOptions(secure_delete={}, cache_size={}, sync_mode={}, kdf={}, pbkdf2_iterations={}, argon2_profile={})",
      o.secure_delete ? "True" : "False", number(o.cache_size),
      text(database_option_name(o.sync_mode, kSyncModeNames)), text(database_option_name(o.kdf, kKdfNames)),
      number(o.pbkdf2_iterations),
      text(database_option_name(o.argon2_profile, kArgon2ProfileNames)));
}

using ThreadConnectionMap = std::unordered_map<std::string, std::weak_ptr<SharedConnection>>;
// Lets repeated connects to one file on one thread share a connection, keyed by canonical path.
// The pointers are weak, so this map does not keep a connection alive, and being thread_local it
// needs no lock.
thread_local ThreadConnectionMap t_connections;

// The key is drawn once, on first use, and stays fixed for the life of the process. Fingerprints
// are therefore comparable only within this process, and a key that changed would make the ones
// already in the registry stop matching.
const crypto::Blake3Key& fingerprint_key() {
  static const crypto::Blake3Key key = [] {
    crypto::Blake3Key k{};
    crypto::random_bytes(k);
    return k;
  }();
  return key;
}

// The registry keeps this keyed hash in place of the passphrase, which lets connect_held recognise
// the same passphrase again without a key derivation.
Digest passphrase_fingerprint(const SecretBuffer& passphrase) {
  return crypto::blake3_keyed_hash(fingerprint_key(), passphrase.span());
}

// Hashes the file in pieces of up to 4096 bytes, so a 10000-byte file is fed as 4096, 4096 and
// 1808. connect_held compares the result with the recorded digest to notice that the key file has
// changed.
core::DbResult<Digest> key_file_digest(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return core::fail(core::DbError::io_errno(errno));
  crypto::Blake3Hasher h;
  std::uint8_t buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) h.update(std::span<const std::uint8_t>(buf, n));
  // A zero from fread means either end of file or an error, and only ferror separates the two.
  // errno is saved before fclose, which may overwrite it.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return core::fail(core::DbError::io_errno(err));
  return h.finalize();
}

using Built = std::expected<PyDatabase, PendingError>;

// The new connection comes back through out. The PyDatabase in the result is an empty one that
// only signals success; out is left untouched when the session cannot be opened.
Built open_shared_connection(const std::shared_ptr<DatabaseCore>& core, std::shared_ptr<SharedConnection>& out) {
  auto session = open_sql_session(core);
  if (!session) return std::unexpected(sql_error_to_pyerr(std::move(session.error())));
  out = std::make_shared<SharedConnection>();
  // The value 0 carries no meaning. What counts is the marker's lifetime: the registry watches it
  // through a weak pointer, and connect_held reads an expired marker as no connection being left.
  out->handle_marker = std::make_shared<int>(0);
  out->connection = std::move(*session);
  out->core = core;
  return PyDatabase{};
}

// Called under the file's claim (a file path) or for an in-memory database.
Built build_database_handle(const std::optional<std::string>& canonical, const std::shared_ptr<DatabaseCore>& core) {
  // Reuses this thread's live connection when there is one, otherwise opens a new one, then
  // records the current thread as owner. Without a canonical path neither the thread map nor the
  // registry is consulted, so each such call gets its own connection.
  const std::uint64_t me = current_thread_identity();
  std::shared_ptr<SharedConnection> shared;
  if (canonical) {
    auto it = t_connections.find(*canonical);
    if (it != t_connections.end()) {
      auto live = it->second.lock();
      // The path alone is not enough. If the file was closed and opened again, a remembered
      // connection could still belong to the earlier core, so the cores must match as well.
      if (live && live->core == core) shared = std::move(live);
    }
  }
  if (!shared) {
    if (auto r = open_shared_connection(core, shared); !r) return r;
    if (canonical) t_connections[*canonical] = shared;
  }
  if (canonical) {
    OpenDatabaseRegistry& reg = registry();
    std::lock_guard lock(reg.mutex);
    // The marker and the owner are updated together under the mutex, because connect_held judges
    // thread ownership from the pair. If no entry is found, the handle is still built.
    if (RegistryEntry* e = reg.lookup(*canonical)) {
      e->handle_marker = shared->handle_marker;
      e->owner_thread = me;
    }
  }
  PyDatabase d;
  d.owner_thread = me;
  d.shared = std::move(shared);
  return d;
}

// Copies only the options that were set. For example, options holding just cache_size=512 change
// cache_size and secure_delete, and leave sync_mode and the key derivation settings as the builder
// had them.
database::DatabaseBuilder make_builder(const std::string& path, const SecretBuffer& key, bool region_keys,
                                       const std::optional<PyDatabaseOptions>& o) {
  database::DatabaseBuilder b(path);
  b.passphrase(key.span());
  b.region_keys = region_keys;
  if (o) {
    b.secure_delete = o->secure_delete;
    if (o->cache_size) b.cache_size = *o->cache_size;
    if (o->sync_mode) b.sync_mode = *o->sync_mode;
    if (o->kdf) b.kdf = *o->kdf;
    if (o->pbkdf2_iterations) b.pbkdf2_iterations = *o->pbkdf2_iterations;
    if (o->argon2_profile) b.argon2_profile = *o->argon2_profile;
  }
  return b;
}

// Makes an error object without raising it, so code running without the interpreter lock can
// return it and connect can raise it later.
PendingError programming(std::string message) {
  return exception_for_kind(ExceptionKind::Programming, std::move(message));
}

// `create` of the Python call: None, False or True.
enum class CreateMode : std::uint8_t { Auto, Open, Create };

// A file this process holds open, as its registry entry knew it.
struct HeldFile {
  // A strong pointer, unlike the registry's weak one: it keeps the core alive for the whole of
  // connect_held, even if the last Python handle goes away meanwhile.
  std::shared_ptr<DatabaseCore> core;
  Digest key_file_digest{};
  Digest passphrase_fingerprint{};
  std::weak_ptr<void> handle_marker;
  std::uint64_t owner_thread = 0;
};

// Takes a snapshot of the entry so that the registry mutex is not held while the caller reads the
// key file or checks a passphrase. An entry whose core has gone is erased and reported as not
// held, which sends the caller down the ordinary open path.
std::optional<HeldFile> held_file(const std::string& canonical) {
  OpenDatabaseRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  RegistryEntry* entry = reg.lookup(canonical);
  if (entry == nullptr) return std::nullopt;
  HeldFile held{entry->core.lock(), entry->key_file_digest, entry->passphrase_fingerprint, entry->handle_marker,
                entry->owner_thread};
  if (!held.core) {
    reg.entries.erase(canonical);
    return std::nullopt;
  }
  return held;
}

// Another connect of a file this process holds open.
Built connect_held(const std::string& given, const std::string& canonical, const HeldFile& held,
                   const SecretBuffer& key, CreateMode create, bool region_keys,
                   const std::optional<PyDatabaseOptions>& options) {
  // Checks run in a fixed order: passphrase, owning thread, create, region_keys, options. The last
  // three are refused when they ask for something an already open core cannot take on, and only a
  // connect that passes them all gets a handle.
  const std::shared_ptr<DatabaseCore>& core = held.core;
  auto digest = key_file_digest(core->key_file_path());
  if (!digest) return std::unexpected(core_error_to_pyerr(std::move(digest.error())));
  const Digest fingerprint = passphrase_fingerprint(key);
  bool accepted;
  // An unchanged key file means the recorded fingerprint still describes the right passphrase, so
  // a constant-time compare settles it. If the file differs, that fingerprint may be out of date
  // and the core has to verify the passphrase itself.
  if (*digest == held.key_file_digest) {
    accepted = crypto::ct_eq_32(fingerprint, held.passphrase_fingerprint);
  } else {
    auto ok = core->verify_passphrase(key.span());
    if (!ok) return std::unexpected(core_error_to_pyerr(std::move(ok.error())));
    accepted = *ok;
  }
  if (!accepted)
    return std::unexpected(
        exception_for_kind(ExceptionKind::Encryption,
                           fmt::format("wrong passphrase for {}, which this process already holds open", given)));
  {
    OpenDatabaseRegistry& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Stores the digest and the fingerprint that were just accepted, so after a key file change
    // the next connect can use the quick comparison again. Both must be written together, since
    // each is meaningful only with the other.
    if (RegistryEntry* entry = reg.lookup(canonical)) {
      entry->key_file_digest = *digest;
      entry->passphrase_fingerprint = fingerprint;
    }
  }
  // A different thread is refused only while the marker is alive. Once the owner's connection is
  // gone, another thread may connect, and build_database_handle then makes it the new owner.
  if (!held.handle_marker.expired() && held.owner_thread != current_thread_identity())
    return std::unexpected(programming(fmt::format(
        "{} is open on another thread of this process. A connection belongs to the thread that opened it, so "
        "open it once and dispatch work to that thread, or pass a Memory or MemoryMaintenance capability, which "
        "any thread may use.",
        given)));
  if (create == CreateMode::Create)
    return std::unexpected(programming(fmt::format(
        "{} is already open in this process, so `create=True` cannot be honoured. Use a different path, or "
        "connect without `create`.",
        given)));
  // Compared in both directions: asking for region keys on a core without them fails, and so does
  // omitting them on a core that has them.
  if (region_keys != core->has_region_keys())
    return std::unexpected(programming(fmt::format("{} is already open in this process with region_keys={}", given,
                                                   core->has_region_keys() ? "true" : "false")));
  if (options)
    return std::unexpected(programming(fmt::format(
        "{} is already open in this process, so `options` cannot be applied. Pass them on the first connect.",
        given)));
  return build_database_handle(canonical, core);
}

// Everything between releasing and re-taking the interpreter lock. The key
// derivation runs under no process-wide lock: only under the file's claim.
Built connect_unlocked(const std::optional<std::string>& path, const SecretBuffer& key, CreateMode create,
                       bool region_keys, const std::optional<PyDatabaseOptions>& options) {
  // None, "" and ":memory:" all select an in-memory database, which skips the claim, the registry
  // and the thread map. Two such connects therefore never share a database through this code.
  const bool in_memory = !path || path->empty() || *path == ":memory:";
  if (in_memory) {
    database::DatabaseBuilder b = make_builder("", key, region_keys, options);
    auto core = create_in_memory(b, &key);
    if (!core) return std::unexpected(core_error_to_pyerr(std::move(core.error())));
    return build_database_handle(std::nullopt, *core);
  }
  const std::string& given = *path;
  // Held until the function returns, so the registry lookup, the open or create, and the
  // registration all happen under one claim. Releasing it earlier would let another connect slip
  // in between the lookup and the registration.
  const FileClaim claim(database_claim_key(given));

  if (auto canonical = canonical_database_path(given))
    if (auto held = held_file(*canonical))
      return connect_held(given, *canonical, *held, key, create, region_keys, options);

  database::DatabaseBuilder b = make_builder(given, key, region_keys, options);
  bool do_create = create == CreateMode::Create;
  // Auto creates when stat fails and opens when it succeeds. Create and Open skip the test and
  // leave it to the builder to report a file that exists or is missing.
  if (create == CreateMode::Auto) {
    struct stat st;
    do_create = ::stat(given.c_str(), &st) != 0;
  }
  auto opened = do_create ? std::move(b).create() : std::move(b).open();
  if (!opened)
    return std::unexpected(core_error_to_pyerr(
        database::explain_path_error(std::move(opened.error()), given, do_create,
                                     {.create = "connect with create=None or create=True to create one",
                                      .open = "connect without create=True to open it",
                                      .passphrase = "pass as key="})));
  std::shared_ptr<DatabaseCore> core = std::move(*opened);

  // Computed again from the opened core, because a file that was just created may have had no
  // canonical path before. If there is still none, the database works but is not registered or
  // shared.
  auto canonical = canonical_database_path(core->path());
  if (!canonical) return build_database_handle(std::nullopt, core);
  // Drops this thread's map entries for connections that have closed; nothing else here removes
  // them, so the map would otherwise grow with each new path.
  std::erase_if(t_connections, [](const auto& kv) { return kv.second.expired(); });
  auto digest = key_file_digest(core->key_file_path());
  if (!digest) return std::unexpected(core_error_to_pyerr(std::move(digest.error())));
  {
    OpenDatabaseRegistry& reg = registry();
    std::lock_guard lock(reg.mutex);
    std::erase_if(reg.entries, [](const auto& kv) { return kv.second.core.expired(); });
    // The entry is reset before it is filled, so no old handle marker survives. The new marker is
    // set by build_database_handle below, which finds this entry by the same canonical path and
    // therefore has to run after it.
    RegistryEntry& e = reg.entries[*canonical];
    e = RegistryEntry{};
    e.core = core;
    e.owner_thread = current_thread_identity();
    e.key_file_digest = *digest;
    e.passphrase_fingerprint = passphrase_fingerprint(key);
  }
  return build_database_handle(*canonical, core);
}

// Does all argument checking and conversion while holding the interpreter lock, then passes plain
// C++ values to connect_unlocked, and builds the Python result or raises the error only after the
// lock is back.
PyObject* connect(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    // connect(path, "passphrase") would otherwise hear only the parser's
    // "takes at most 1 positional argument".
    if (const Py_ssize_t given = PyTuple_GET_SIZE(args); given > 1) {
      PyErr_Format(PyExc_TypeError,
                   "connect() takes at most 1 positional argument (%zd given); the passphrase is keyword-only: "
                   "connect(path, key=...)",
                   given);
      return nullptr;
    }
    // Every argument after the $ is keyword-only, and the leading | makes them all optional to the
    // parser. key is in fact required, which is why its null default is tested by hand below.
    static const char* kwlist[] = {"path", "key", "create", "region_keys", "options", nullptr};
    PyObject *path = Py_None, *key = nullptr, *create = Py_None, *region_keys = Py_False, *options = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O$OOOO:connect", const_cast<char**>(kwlist), &path, &key, &create,
                                     &region_keys, &options))
      return nullptr;
    if (key == nullptr) {
      PyErr_SetString(PyExc_TypeError, "connect() missing required keyword-only argument: 'key'");
      return nullptr;
    }
    std::optional<std::string> path_text;
    if (path != Py_None) {
      if (!PyUnicode_Check(path)) argument_type_error("path", "a str or None");
      Py_ssize_t len = 0;
      const char* t = PyUnicode_AsUTF8AndSize(path, &len);
      if (t == nullptr) throw nb::python_error();
      path_text.emplace(t, static_cast<std::size_t>(len));
    }
    if (!PyUnicode_Check(key)) argument_type_error("key", "str");
    if (create != Py_None && !PyBool_Check(create)) argument_type_error("create", "a bool or None");
    if (!PyBool_Check(region_keys)) argument_type_error("region_keys", "bool");
    std::optional<PyDatabaseOptions> opts;
    if (options != Py_None) {
      if (!nb::isinstance<PyDatabaseOptions>(options)) argument_type_error("options", "a DatabaseOptions or None");
      // The options are copied out here, so connect_unlocked does not touch the Python object
      // while the interpreter lock is released.
      opts = *nb::inst_ptr<PyDatabaseOptions>(options);
    }
    Py_ssize_t key_len = 0;
    const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_len);
    if (key_text == nullptr) throw nb::python_error();
    const SecretBuffer secret(
        std::span(reinterpret_cast<const std::uint8_t*>(key_text), static_cast<std::size_t>(key_len)));
    // create has already been checked to be None or a bool, so comparing against the singletons
    // covers all cases: None gives Auto, True gives Create and False gives Open.
    const CreateMode create_flag =
        create == Py_None ? CreateMode::Auto : (create == Py_True ? CreateMode::Create : CreateMode::Open);
    const bool rk = region_keys == Py_True;

    // A placeholder error, replaced by the assignment inside the block. The variable is declared
    // outside so that the result outlives the scope that releases the lock.
    Built built = std::unexpected(programming(""));
    {
      UnlockedInterpreter release;
      built = connect_unlocked(path_text, secret, create_flag, rk, opts);
    }
    if (!built) raise(built.error());
    return database_to_py(std::move(*built)).release().ptr();
  });
}

// argv as a list of byte strings: a list or tuple of str, nothing else.
std::optional<std::vector<std::string>> argv_texts(PyObject* argv) {
  // The exact container check is what allows the PySequence_Fast macros below, which read a list
  // or tuple directly. On failure a Python error is set and nullopt returned; an empty argv is
  // valid and gives an empty vector.
  if (!PyList_Check(argv) && !PyTuple_Check(argv)) {
    PyErr_SetString(PyExc_TypeError, "argv must be a list or tuple of str");
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(argv);
  PyObject** items = PySequence_Fast_ITEMS(argv);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_Check(items[i])) {
      PyErr_Format(PyExc_TypeError, "argv[%zd] must be str, not %s", i, Py_TYPE(items[i])->tp_name);
      return std::nullopt;
    }
    // Back to the bytes the program was given, as os.fsencode does: a file
    // name that is not UTF-8 reaches Python with surrogate escapes, and the
    // programs take a path as bytes.
    PyObject* bytes = PyUnicode_EncodeFSDefault(items[i]);
    if (bytes == nullptr) return std::nullopt;
    out.emplace_back(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    // The encoder returns a new reference, released once its bytes have been copied into the
    // string.
    Py_DECREF(bytes);
  }
  return out;
}

// Runs one program over argv with the interpreter lock released.
PyObject* run_entry(PyObject* args, PyObject* kw, const char* format, int (*program)(std::vector<std::string>&)) {
  // The arguments become C++ strings before the lock is released, so the program runs without
  // touching Python objects. Its return value becomes a Python int; only a failure in parsing or
  // conversion returns null.
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"argv", nullptr};
    PyObject* argv = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &argv)) return nullptr;
    auto texts = argv_texts(argv);
    if (!texts) return nullptr;
    int code = 0;
    {
      UnlockedInterpreter release;
      code = program(*texts);
    }
    return PyLong_FromLong(code);
  });
}

PyObject* cli_main(PyObject*, PyObject* args, PyObject* kw) {
  return run_entry(args, kw, "O:cli_main", [](std::vector<std::string>& argv) { return cli::run_shell(argv); });
}

PyObject* mcp_main(PyObject*, PyObject* args, PyObject* kw) {
  // The lambda captures nothing, which is what lets it convert to the plain function pointer
  // run_entry takes.
  return run_entry(args, kw, "O:mcp_main", [](std::vector<std::string>& argv) {
    return cli::run_mcp_command(argv, [](const mcp::McpServerOptions& o) { return mcp::run_mcp_server(o); });
  });
}

constexpr int kFlags = METH_VARARGS | METH_KEYWORDS;

// CPython function objects point back to their PyMethodDef, so this table needs static storage and
// must not become a local.
PyMethodDef kEntryFunctions[] = {
    {"cli_main", as_cfunction(cli_main), kFlags,
     "cli_main(argv)\n--\n\nRun the Quorvel CLI with the given argv; returns the process exit code. Backs\nthe "
     "`rerevuziz` console-script."},
    {"mcp_main", as_cfunction(mcp_main), kFlags,
     "mcp_main(argv)\n--\n\nRun the MCP CLI with `argv`; returns the exit code. Serving blocks until the\nclient "
     "closes stdin. Passphrase from `QUORVEL_KEY`."},
    {"connect", as_cfunction(connect), kFlags,
     "connect(path=None, *, key, create=None, region_keys=False, options=None)\n--\n\nOpen or create an encrypted "
     "database. `path=None` (or `\":memory:\"`) is in-memory;\n`create=None` opens an existing file else creates a "
     "new one. `region_keys=True`\nenables per-region wrap keys (required for encrypted memory regions); pass it "
     "on\nevery connect to the file. An in-memory database cannot have region keys, so it\nholds plaintext memory "
     "regions only. `options` is a `DatabaseOptions` of\ncreate-time security/durability knobs."},
};

}  // namespace

bool add_entry_functions(PyObject* module) {
  // Stops at the first function that cannot be added and returns false, leaving the later ones
  // unregistered.
  for (PyMethodDef& def : kEntryFunctions)
    if (!add_function(module, &def)) return false;
  return true;
}

// Builds the class on the first call and returns the cached one afterwards. That matters for
// connect, whose isinstance check needs one registered Python type for PyDatabaseOptions. The
// properties are read-only, so an options object keeps the values checked by init_options.
nb::object database_options_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  using O = PyDatabaseOptions;
  cls = nb::class_<O>(scope, "DatabaseOptions",
                      "DatabaseOptions(*, secure_delete=False, cache_size=None, sync_mode=None, "
                      "kdf=None, pbkdf2_iterations=None, argon2_profile=None)\n--\n\nCreate-time "
                      "security/durability knobs for `connect` (all optional).\n\n"
                      "secure_delete: overwrite freed pages with zeros.\n"
                      "cache_size: page cache size in pages (default 256).\n"
                      "sync_mode: \"full\" (default), \"normal\" or \"off\".\n"
                      "kdf: key derivation at creation, \"argon2id\" (default) or \"pbkdf2\".\n"
                      "pbkdf2_iterations: PBKDF2 rounds at creation (600,000 to 10,000,000).\n"
                      "argon2_profile: Argon2id cost at creation, \"iot\", \"desktop\" (default) or "
                      "\"server\".\n\nThe attributes read back what was given (None for what was left out).",
                      nb::is_final())
            .def("__init__", &init_options, nb::kw_only(), any_arg("secure_delete") = false,
                 any_arg("cache_size") = nb::none(), any_arg("sync_mode") = nb::none(), any_arg("kdf") = nb::none(),
                 any_arg("pbkdf2_iterations") = nb::none(), any_arg("argon2_profile") = nb::none())
            .def_prop_ro("secure_delete", [](const O& o) { return o.secure_delete; })
            .def_prop_ro("cache_size", [](const O& o) { return o.cache_size; })
            .def_prop_ro("sync_mode", [](const O& o) { return database_option_name(o.sync_mode, kSyncModeNames); })
            .def_prop_ro("kdf", [](const O& o) { return database_option_name(o.kdf, kKdfNames); })
            .def_prop_ro("pbkdf2_iterations", [](const O& o) { return o.pbkdf2_iterations; })
            .def_prop_ro("argon2_profile",
                         [](const O& o) { return database_option_name(o.argon2_profile, kArgon2ProfileNames); })
            .def("__repr__", &options_repr);
  finish_class(cls);
  return cls;
}

}  // namespace quorvel::python
