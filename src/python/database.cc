// The Database class: lifecycle and thread pinning, SQL methods and the
// storage administration methods.
#include <fmt/format.h>

#include "database/audit.h"
#include "python/ann_dicts.h"
#include "python/cancel_token.h"
#include "python/database_handle.h"
#include "python/errors.h"
#include "python/key_restore.h"
#include "python/memory.h"
#include "python/module_parts.h"
#include "python/open_registry.h"
#include "python/py_util.h"
#include "python/values.h"
#include "txn/integrity.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quorvel::python {

namespace {

using database::SecretBuffer;

// A shared borrow for the duration of one call.
class Borrow {
 public:
  // Each method below makes its Borrow before it converts arguments, because a conversion can run
  // Python code that calls `close` on the same handle. While the count is above zero, close_handle
  // refuses. The Borrow is the first local, so it goes last, after the interpreter lock has been
  // taken back.
  explicit Borrow(PyDatabase& d) : d_(d) { ++d_.borrows; }
  ~Borrow() { --d_.borrows; }
  // A copy would lower the count twice for one increment and let `close` through during a call.
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  PyDatabase& d_;
};

[[noreturn]] void programming_error(std::string message) {
  raise(exception_for_kind(ExceptionKind::Programming, std::move(message)));
}

// Every method and `close` start here: a forked child's copy of a handle
// is refused first, since thread identities mean nothing across processes.
void check_thread(const PyDatabase& d) {
  d.made_in.check("this Database");
  if (current_thread_identity() != d.owner_thread)
    programming_error(
        "Database operations must run on the thread that opened the handle; pass its Memory or MemoryMaintenance "
        "capability across threads instead");
}

// Returns a counted reference rather than a plain one, so the connection and core outlive the call
// whatever becomes of the handle's own `shared`. The thread is checked first: a closed handle used
// from another thread reports the thread error, not the closed one.
std::shared_ptr<SharedConnection> check_database_thread(const PyDatabase& d) {
  check_thread(d);
  if (!d.shared)
    programming_error("operation on a closed Database; call rerevuziz.connect() again for a new handle to the file");
  return d.shared;
}

// A passphrase copied into a buffer that is wiped when it goes.
SecretBuffer secret_arg(nb::handle obj, const char* name) {
  // Checked before the conversion so that bytes or None give a type error that names the
  // parameter.
  if (!PyUnicode_Check(obj.ptr())) argument_type_error(name, "str");
  Py_ssize_t len = 0;
  // The length comes back separately, so a passphrase with an embedded NUL is kept whole. The
  // UTF-8 bytes belong to the str object; the SecretBuffer holds its own copy, which stays valid
  // while the interpreter lock is released.
  const char* text = PyUnicode_AsUTF8AndSize(obj.ptr(), &len);
  // A str with a lone surrogate has no UTF-8 form. Python has then already set its exception, and
  // python_error carries it on.
  if (text == nullptr) throw nb::python_error();
  return SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(len)));
}

// For a result without a value the `if constexpr` drops the return, so one template serves both
// kinds. Call it with the interpreter lock held, as after on_core has returned, because a failure
// becomes a Python exception here.
template <class T>
T unwrap_db(core::DbResult<T> r) {
  if (!r) raise(core_error_to_pyerr(std::move(r.error())));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Maps the three kinds of outcome to int, QueryResult and None. Takes the outcome by value so that
// its rows can be moved out instead of copied.
nb::object outcome_to_py(StatementOutcome o) {
  switch (o.kind) {
    case StatementOutcome::Kind::RowsAffected:
      return nb::steal(PyLong_FromLongLong(static_cast<long long>(o.count)));
    case StatementOutcome::Kind::Rows:
      return query_result_to_py(std::move(o.rows));
    case StatementOutcome::Kind::Ok:
      break;
  }
  return nb::none();
}

// Only the owner closes a handle, as it alone runs its other methods; a
// thread that merely drops its last reference still releases it, wherever.
// The owner can be inside one of the handle's calls only through Python code
// that the call runs (a parameter's conversion): that call keeps the handle.
void close_handle(PyDatabase& d) {
  // Uses check_thread and not check_database_thread, so closing an already closed handle raises
  // nothing: release finds both pointers empty and returns.
  check_thread(d);
  if (d.borrows > 0) programming_error("cannot close a Database while one of its calls is running");
  d.release();
}

// --- SQL methods

nb::object execute(PyDatabase& self, nb::handle sql_obj, nb::handle params) {
  Borrow b(self);
  // This is a view, not a copy. The text must stay in place while the statement runs without the
  // interpreter lock, which the caller's reference to the str object ensures.
  const std::string_view text = str_view_arg(sql_obj, "sql");
  ParamValues values;
  // `given` later picks execute_params or the plain execute. The conversion comes before the check
  // of the handle, so that Python code it runs has finished by the time the connection is fetched.
  const bool given = py_params_into(params, values);
  auto shared = check_database_thread(self);
  sql::SqlResult<StatementOutcome> r = [&] {
    // The order of these two locals matters. The mutex is taken after the interpreter lock is let
    // go and, as locals are destroyed in reverse, freed before it is taken back. The other way
    // round, one thread could hold the mutex while waiting for the interpreter lock as another
    // holds that lock while waiting for the mutex.
    UnlockedInterpreter release;
    std::lock_guard lock(shared->mutex);
    return given ? shared->connection->execute_params(text, values.view()) : shared->connection->execute(text);
  }();
  // Errors and results turn into Python objects only from here on, since the lambda has returned
  // and the interpreter lock is held again.
  if (!r) raise(sql_error_to_pyerr(std::move(r.error())));
  return outcome_to_py(std::move(*r));
}

// Follows the same steps as execute, but ignores whether params were given: without them an empty
// set of values goes to the connection. The result is a set of rows in each successful case, never
// a count or None.
nb::object query(PyDatabase& self, nb::handle sql_obj, nb::handle params) {
  Borrow b(self);
  const std::string_view text = str_view_arg(sql_obj, "sql");
  ParamValues values;
  py_params_into(params, values);
  auto shared = check_database_thread(self);
  sql::SqlResult<QueryRows> r = [&] {
    UnlockedInterpreter release;
    std::lock_guard lock(shared->mutex);
    return shared->connection->query(text, values.view());
  }();
  if (!r) raise(sql_error_to_pyerr(std::move(r.error())));
  return query_result_to_py(std::move(*r));
}

nb::list execute_script(PyDatabase& self, nb::handle sql_obj) {
  Borrow b(self);
  const std::string_view text = str_view_arg(sql_obj, "sql");
  auto shared = check_database_thread(self);
  // The outcome can carry both finished statements and an error, so it is not a plain
  // success-or-failure result. On an error the finished outcomes are not returned; they are only
  // counted for the message.
  ScriptOutcome r = [&] {
    UnlockedInterpreter release;
    std::lock_guard lock(shared->mutex);
    return shared->connection->execute_script(text);
  }();
  if (r.error) {
    PendingError e = sql_error_to_pyerr(std::move(*r.error));
    // A statement that failed as it ran: which one, and what became of those
    // before it. (A script that does not parse runs nothing.)
    if (r.statements > 1) {
      // Statements run in order, so the number that finished is also the zero-based index of the
      // one that failed. With 5 statements and 2 finished outside a transaction, the message ends
      // "(statement 3 of 5 failed; the 2 before it ran and stay committed)".
      const std::size_t ran = r.completed.size();
      e.message += fmt::format(" (statement {} of {} failed", ran + 1, r.statements);
      if (ran == 0)
        e.message += "; none ran before it)";
      else if (r.in_transaction)
        e.message += fmt::format("; the {} before it ran, and their changes stay in the open transaction)", ran);
      else
        e.message += fmt::format("; the {} before it ran and stay committed)", ran);
    }
    raise(std::move(e));
  }
  // Reached only without an error. The list keeps script order, and a statement with nothing to
  // report still takes a place in it, as None.
  nb::list out;
  for (StatementOutcome& o : r.completed) out.append(outcome_to_py(std::move(o)));
  return out;
}

// Direct entries for positional calls. An instance the binding layer would not
// accept (never initialised) is declined, so the bound method reports it.
template <class F>
PyObject* positional_call(PyObject* self, F&& body) {
  if (!nb::inst_ready(self)) return nullptr;
  // `release` gives up the wrapper's ownership, so the caller receives a new reference, as the C
  // calling convention expects.
  return guarded([&]() -> PyObject* { return body(*nb::inst_ptr<PyDatabase>(self)).release().ptr(); });
}

// args[0] is read without a look at nargs, so this must be reached with at least one argument. Its
// row in the document_methods table carries the counts 1 and 2, which have to stay in step with
// what is read here. A left-out `params` becomes None, the same default as in the bound method.
PyObject* execute_positional(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return positional_call(self, [&](PyDatabase& d) { return execute(d, args[0], nargs > 1 ? args[1] : Py_None); });
}

PyObject* query_positional(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return positional_call(self, [&](PyDatabase& d) { return query(d, args[0], nargs > 1 ? args[1] : Py_None); });
}

// Takes exactly one argument, which is why the count goes unused.
PyObject* execute_script_positional(PyObject* self, PyObject* const* args, Py_ssize_t) {
  return positional_call(self, [&](PyDatabase& d) { return execute_script(d, args[0]); });
}

nb::list tables(PyDatabase& self) {
  Borrow b(self);
  auto shared = check_database_thread(self);
  // The names are gathered as C++ strings under the mutex; the Python list is built afterwards,
  // when the interpreter lock is held again.
  sql::SqlResult<std::vector<std::string>> names = [&] {
    UnlockedInterpreter release;
    std::lock_guard lock(shared->mutex);
    return shared->connection->tables();
  }();
  if (!names) raise(sql_error_to_pyerr(std::move(names.error())));
  nb::list out;
  for (const std::string& n : *names) out.append(nb::str(n.data(), n.size()));
  return out;
}

bool in_transaction(PyDatabase& self) {
  Borrow b(self);
  auto shared = check_database_thread(self);
  // This waits for the mutex with the interpreter lock still held, unlike the SQL methods. It
  // depends on those methods freeing the mutex before they ask for the interpreter lock back; keep
  // that order if you change them.
  std::lock_guard lock(shared->mutex);
  return shared->connection->in_transaction();
}

void set_cancel(PyDatabase& self, nb::handle token) {
  Borrow b(self);
  // Stays null when the argument is None, and passing null on is how an installed token is
  // cleared.
  core::CancelTokenPtr flag;
  if (!token.is_none()) {
    if (!nb::isinstance<PyCancelToken>(token)) argument_type_error("token", "a CancelToken or None");
    flag = nb::inst_ptr<PyCancelToken>(token)->token;
  }
  auto shared = check_database_thread(self);
  // The token goes to the core, not to this connection, so it reaches the other handles that share
  // the core. The connection's mutex is not needed, as the session is not touched.
  shared->core->set_cancel(std::move(flag));
}

// --- ANN indexes of VECTOR columns

// A (table, column) call on the connection, with the interpreter lock released.
template <class F>
auto on_column(PyDatabase& self, nb::handle table_obj, nb::handle column_obj, F&& fn) {
  // Both names are copied into C++ strings before the interpreter lock is released. Callers make
  // the Borrow themselves, so that it also covers their conversion of the result.
  const std::string table = str_arg(table_obj, "table");
  const std::string column = str_arg(column_obj, "column");
  auto shared = check_database_thread(self);
  auto r = [&] {
    UnlockedInterpreter release;
    std::lock_guard lock(shared->mutex);
    // `fn` runs without the interpreter lock and must not touch Python objects. It returns plain
    // C++ data, which the caller converts once on_column is back.
    return fn(*shared->connection, table, column);
  }();
  if (!r) raise(sql_error_to_pyerr(std::move(r.error())));
  return std::move(*r);
}

nb::dict persist_ann_index(PyDatabase& self, nb::handle table_obj, nb::handle column_obj) {
  Borrow b(self);
  return segment_manifest_to_dict(on_column(self, table_obj, column_obj, [](SqlSession& c, auto& t, auto& col) {
    return c.persist_ann_index(t, col);
  }));
}

nb::object ann_cache_status(PyDatabase& self, nb::handle table_obj, nb::handle column_obj) {
  Borrow b(self);
  auto r = on_column(self, table_obj, column_obj,
                     [](SqlSession& c, auto& t, auto& col) { return c.ann_cache_status(t, col); });
  // Failures have already been raised inside on_column. An empty value here means that nothing is
  // cached for the column, which is an answer and not an error.
  if (!r) return nb::none();
  nb::dict d = ann_source_dict(r->source == vector::AnnCacheStatus::Source::Loaded, r->segment_digest, r->refusal);
  d["generation"] = r->generation;
  return d;
}

// --- memory

// One engine per open file, shared by its handles: the handle's own slot
// first, then the registry entry of the file's canonical path, else a new
// engine (opened without the registry's mutex held).
nb::object memory(PyDatabase& self) {
  Borrow b(self);
  auto shared = check_database_thread(self);
  // The slot is typed void, and the cast holds because the only thing memory ever stores in it is
  // a MemoryEngine. On this path neither the registry nor the file path is looked at.
  if (self.engine_slot) return memory_to_py(std::static_pointer_cast<mem::MemoryEngine>(self.engine_slot));
  std::shared_ptr<database::DatabaseCore> core = shared->core;
  mem::MemResult<mem::MemoryEnginePtr> engine = [&]() -> mem::MemResult<mem::MemoryEnginePtr> {
    UnlockedInterpreter unlocked;
    // Without a canonical path there is no key to share under: the registry is neither searched
    // nor filled, and the engine opened below belongs to this handle's slot alone.
    const std::optional<std::string> canonical = canonical_database_path(core->path());
    if (canonical)
      if (std::shared_ptr<void> live = registered_memory_engine(*canonical))
        return std::static_pointer_cast<mem::MemoryEngine>(live);
    auto opened = mem::MemoryEngine::open(core);
    if (!opened || !canonical) return opened;
    // Looking up and registering are separate steps, so two threads can both find nothing and both
    // open an engine. The pointer the registry returns is used instead of `opened`, which lets it
    // settle on one engine for the path.
    return std::static_pointer_cast<mem::MemoryEngine>(register_memory_engine(*canonical, core.get(), *opened));
  }();
  if (!engine) raise(memory_error_to_pyerr(std::move(engine.error())));
  // Later calls on this handle then take the short path at the top, and the handle keeps the
  // engine alive until release.
  if (!self.engine_slot) self.engine_slot = *engine;
  return memory_to_py(std::move(*engine));
}

nb::object memory_maintenance(PyDatabase& self) {
  Borrow b(self);
  auto shared = check_database_thread(self);
  // Needs only the core, so it neither opens a memory engine nor fills the handle's slot.
  return open_memory_maintenance(shared->core);
}

// --- administration

nb::dict stats(PyDatabase& self) {
  Borrow b(self);
  auto shared = check_database_thread(self);
  // One copy of the commit slot feeds all the fields, so they are not gathered by separate reads
  // between which a commit could fall.
  const io::CommitSlot s = shared->core->manager()->committed_state();
  nb::dict d;
  d["tree_depth"] = s.tree_depth;
  d["entry_count"] = s.entry_count;
  d["total_pages"] = s.total_pages;
  d["high_water_mark"] = s.high_water_mark;
  d["merkle_root"] = digest_bytes(s.merkle_root);
  return d;
}

// Runs an operation on the core with the interpreter lock released.
template <class F>
auto on_core(PyDatabase& self, F&& fn) {
  // Unlike on_column, this does not take the connection's mutex, because `fn` is given the core
  // and not the session. The local references keep the core alive while the interpreter lock is
  // released. `fn` must not touch Python objects, so callers convert their arguments first.
  auto shared = check_database_thread(self);
  std::shared_ptr<database::DatabaseCore> core = shared->core;
  UnlockedInterpreter release;
  return fn(*core);
}

void backup(PyDatabase& self, nb::handle dest) {
  Borrow b(self);
  const std::string path = str_arg(dest, "dest");
  unwrap_db(on_core(self, [&](database::DatabaseCore& c) { return c.backup_to(path); }));
}

void compact(PyDatabase& self, nb::handle dest) {
  Borrow b(self);
  const std::string path = str_arg(dest, "dest");
  unwrap_db(on_core(self, [&](database::DatabaseCore& c) { return c.compact_to(path); }));
}

nb::dict integrity_check(PyDatabase& self, nb::handle quiet_obj) {
  Borrow b(self);
  // Strict on purpose of the check: 0, 1 and None are refused, not read as truth values. Past this
  // point the object is one of Python's two bool singletons, so comparing it with Py_True settles
  // the value.
  if (!PyBool_Check(quiet_obj.ptr())) argument_type_error("quiet", "bool");
  const bool quiet = quiet_obj.ptr() == Py_True;
  using Report = core::DbResult<txn::IntegrityReport>;
  txn::IntegrityReport report = unwrap_db(on_core(self, [&](database::DatabaseCore& c) -> Report {
    // The check receives a bare pointer, so this local keeps the token alive until the check ends.
    // A token installed on the core meanwhile does not replace the one this run was given.
    core::CancelTokenPtr token = c.active_cancel_token();
    // The core records the check's audit event unless the caller asked for quiet.
    return c.integrity_check(token.get(), /*record=*/!quiet);
  }));
  nb::list errors;
  std::uint64_t tampered = 0;
  for (const txn::IntegrityIssue& issue : report.issues) {
    const std::string_view kind = txn::integrity_issue_kind_name(issue.kind());
    const bool t = issue.is_tampered();
    // Tampered issues are counted within the total, not beside it. With three issues of which one
    // is tampered, the result has ok False, error_count 3 and tampered_count 1.
    tampered += t ? 1 : 0;
    nb::dict e;
    e["kind"] = nb::str(kind.data(), kind.size());
    e["message"] = issue.message();
    e["tampered"] = t;
    errors.append(std::move(e));
  }
  nb::dict d;
  d["ok"] = report.issues.empty();
  d["pages_checked"] = report.pages_checked;
  d["error_count"] = report.issues.size();
  d["tampered_count"] = tampered;
  d["errors"] = std::move(errors);
  return d;
}

nb::dict verify_audit_log(PyDatabase& self) {
  Borrow b(self);
  database::AuditChainReport r =
      unwrap_db(on_core(self, [&](database::DatabaseCore& c) -> core::DbResult<database::AuditChainReport> {
        // Tested before `audit()` is called, so a database without an audit log raises an I/O
        // error here instead of returning a report.
        if (!c.has_audit())
          return core::fail(core::DbError::io_message(core::IoErrorKind::Other, "audit logging is not enabled"));
        return c.audit().verify_live();
      }));
  nb::dict d;
  // A broken chain does not raise: it comes back as chain_valid and chain_break_at, the latter
  // None when no break position is set. Callers have to look at the fields, since only a check
  // that could not be carried out raises.
  d["entries_verified"] = r.entries_verified;
  d["chain_valid"] = r.chain_valid;
  d["chain_break_at"] = r.chain_break_at ? nb::cast(*r.chain_break_at) : nb::none();
  return d;
}

nb::object audit_log_path(PyDatabase& self) {
  Borrow b(self);
  auto shared = check_database_thread(self);
  const database::DatabaseCore& c = *shared->core;
  // Both conditions are needed: the log's path is derived from the database's path, so there is
  // nothing to derive from when that is empty.
  if (!c.has_audit() || c.path().empty()) return nb::none();
  const std::string p = database::audit_log_path_for(c.path());
  // With "replace", a path that is not valid UTF-8 yields replacement characters in the str where
  // strict decoding would raise.
  return nb::steal(PyUnicode_DecodeUTF8(p.data(), static_cast<Py_ssize_t>(p.size()), "replace"));
}

bool verify_passphrase(PyDatabase& self, nb::handle passphrase) {
  Borrow b(self);
  // Copied while the interpreter lock is held. The buffer lives until the function returns, so the
  // span handed to the core stays valid throughout the unlocked call.
  const SecretBuffer p = secret_arg(passphrase, "passphrase");
  return unwrap_db(on_core(self, [&](database::DatabaseCore& c) { return c.verify_passphrase(p.span()); }));
}

void change_passphrase(PyDatabase& self, nb::handle old_obj, nb::handle new_obj) {
  Borrow b(self);
  // Both passphrases are converted before the core is called, so a wrong type in either one raises
  // before anything is changed.
  const SecretBuffer old_p = secret_arg(old_obj, "old");
  const SecretBuffer new_p = secret_arg(new_obj, "new");
  unwrap_db(on_core(self, [&](database::DatabaseCore& c) { return c.change_passphrase(old_p.span(), new_p.span()); }));
}

void export_key_backup(PyDatabase& self, nb::handle db_pass, nb::handle backup_pass, nb::handle dest) {
  Borrow b(self);
  const SecretBuffer db_p = secret_arg(db_pass, "db_pass");
  const SecretBuffer backup_p = secret_arg(backup_pass, "backup_pass");
  const std::string path = str_arg(dest, "dest");
  unwrap_db(on_core(self, [&](database::DatabaseCore& c) {
    return c.export_key_backup(db_p.span(), backup_p.span(), path);
  }));
}

void restore_key_from_backup_py(nb::handle backup, nb::handle backup_pass, nb::handle new_db_pass,
                                nb::handle db_path) {
  const std::string backup_path = str_arg(backup, "backup");
  const SecretBuffer backup_p = secret_arg(backup_pass, "backup_pass");
  const SecretBuffer new_p = secret_arg(new_db_pass, "new_db_pass");
  const std::string path = str_arg(db_path, "db_path");
  // There is no handle and hence no Borrow, thread check or on_core here; the function releases
  // the interpreter lock itself. All four arguments are C++ values by now, and the status is
  // turned into an exception only after the lock is back.
  core::DbStatus r = [&] {
    UnlockedInterpreter release;
    return restore_key_from_backup(backup_path, backup_p.span(), new_p.span(), path);
  }();
  unwrap_db(std::move(r));
}

}  // namespace

void PyDatabase::release() noexcept {
  // Both pointers leave the handle before anything is destroyed, so it already reads as closed
  // while the teardown runs without the interpreter lock.
  std::shared_ptr<SharedConnection> connection = std::move(shared);
  std::shared_ptr<void> engine = std::move(engine_slot);
  // True for a second `close`, for the destructor after a `close`, and for a handle that was moved
  // from. Past it, both abandon calls must run, hence the single `|`: with `||`, a connection that
  // was abandoned would leave the engine to be torn down as usual in the child.
  if (!connection && !engine) return;
  // A forked child's copy lets go without rolling back or closing anything.
  if (abandon_if_inherited(made_in, connection) | abandon_if_inherited(made_in, engine)) return;
  // The lock can only be released by a thread that holds it, hence the test. The explicit resets
  // drop the connection before the engine and do so while the lock is free; left to the end of the
  // function, the locals would go in reverse order and after the lock was taken back.
  if (PyGILState_Check() != 0) {
    UnlockedInterpreter unlocked;
    connection.reset();
    engine.reset();
  }
}

nb::object database_type(nb::handle scope) {
  static ProcessLifeObject cls;
  // The type is built once per process, and later calls return the same object without looking at
  // `scope`.
  if (cls.is_valid()) return cls;
  cls =
      nb::class_<PyDatabase>(
          scope, "Database",
          "An open encrypted database with one long-lived connection, so transaction state persists across calls.\n"
          "Operations are pinned to the thread that opened the handle.\n"
          "Final destruction is safe on any thread.",
          nb::is_final())
          .def("close", &close_handle)
          .def("__enter__",
               [](nb::handle self) {
                 // Takes the raw handle so that `with` binds the very same Python object, returned
                 // with a new reference, and not a second wrapper.
                 PyDatabase& d = *nb::inst_ptr<PyDatabase>(self);
                 Borrow b(d);
                 check_thread(d);
                 return nb::borrow(self);
               })
          .def(
              "__exit__",
              [](PyDatabase& d, nb::handle, nb::handle, nb::handle) {
                // No Borrow is made here, because close_handle would count it as a running call
                // and refuse.
                close_handle(d);
                // False tells Python not to swallow an exception raised inside the `with` block.
                return false;
              },
              any_arg("_exc_type") = nb::none(), any_arg("_exc_value") = nb::none(), any_arg("_traceback") = nb::none())
          .def_prop_ro(
              "is_closed", [](const PyDatabase& d) { return !d.shared; },
              "True once `close` has run on this handle; other handles are unaffected.")
          .def("__repr__",
               [](const PyDatabase& d) { return std::string(d.shared ? "Database(open)" : "Database(closed)"); })
          .def("execute", &execute, any_arg("sql"), any_arg("params") = nb::none())
          .def("query", &query, any_arg("sql"), any_arg("params") = nb::none())
          .def("execute_script", &execute_script, any_arg("sql"))
          .def("tables", &tables)
          .def("persist_ann_index", &persist_ann_index, any_arg("table"), any_arg("column"),
               "Freeze the ANN index for a VECTOR `column` of `table` into a persisted\n"
               "segment so a later cold open LOADs it instead of rebuilding by full scan.\n"
               "Returns the segment manifest dict.")
          .def("ann_cache_status", &ann_cache_status, any_arg("table"), any_arg("column"),
               "How a VECTOR `column`'s ANN queries are served: `None` if nothing is cached,\n"
               "else the source dict plus {\"generation\": int}.")
          .def("memory", &memory)
          .def("memory_maintenance", &memory_maintenance)
          .def("in_transaction", &in_transaction)
          .def("set_cancel", &set_cancel, any_arg("token") = nb::none())
          .def("stats", &stats)
          .def("backup", &backup, any_arg("dest"))
          .def("compact", &compact, any_arg("dest"))
          .def("integrity_check", &integrity_check, any_arg("quiet") = false)
          .def("verify_audit_log", &verify_audit_log)
          .def("audit_log_path", &audit_log_path)
          .def("verify_passphrase", &verify_passphrase, any_arg("passphrase"))
          .def("change_passphrase", &change_passphrase, any_arg("old"), any_arg("new"))
          .def("export_key_backup", &export_key_backup, any_arg("db_pass"), any_arg("backup_pass"), any_arg("dest"))
          .def_static("restore_key_from_backup", &restore_key_from_backup_py, any_arg("backup"),
                      any_arg("backup_pass"), any_arg("new_db_pass"), any_arg("db_path"));
  // Runs after the `def` calls because it works on the finished class. Names and signatures here
  // repeat those given above, so a renamed method or a changed default has to be altered in both
  // places. Rows with a function pointer add a direct entry for positional calls together with its
  // argument counts.
  document_methods(
      cls,
      {
          {"close", "close($self)\n--\n\nRelease this handle's connection and database reference. Later calls "
                    "raise.\nOther handles over the same file are unaffected; the file is released once\nthe last of "
                    "them, and any memory or maintenance capability they built, has dropped."},
          {"execute",
           "execute($self, sql, params=None)\n--\n\nExecute one statement (optionally with positional "
           "`$1..$N` params). Returns\nrows-affected (int), a `QueryResult`, or `None`.",
           false, &execute_positional, 1, 2},
          {"query",
           "query($self, sql, params=None)\n--\n\nRun a query (optionally with positional params) and "
           "return all rows.",
           false, &query_positional, 1, 2},
          {"execute_script",
           "execute_script($self, sql)\n--\n\nExecute `;`-separated statements; returns one "
           "result per completed statement.\nStops and raises at the first error (completed "
           "statements persist).",
           false, &execute_script_positional, 1, 1},
          {"tables", "tables($self)\n--\n\nNames of the user tables, the memory engine's tables among them."},
          {"memory", "memory($self)\n--\n\nOpen the memory engine over this database (shares the underlying storage)."},
          {"memory_maintenance", "memory_maintenance($self)\n--\n\nOpen model-free inventory, verification, and "
                                 "erasure for existing memory data."},
          {"in_transaction", "in_transaction($self)\n--\n\nWhether an explicit transaction is open."},
          {"set_cancel", "set_cancel($self, token=None)\n--\n\nInstall a token for subsequent SQL, memory, and "
                         "integrity work on every\nhandle sharing this database, or clear it. A tripped token stays "
                         "tripped."},
          {"stats", "stats($self)\n--\n\nStorage statistics: `{tree_depth, entry_count, total_pages, "
                    "high_water_mark, merkle_root}`.\n\n`tree_depth` and `entry_count` describe the storage "
                    "layer's unnamed default\ntree only, which SQL tables and memory regions do not use: they are "
                    "not a\nrow count (count rows with `SELECT count(*)`). `total_pages` and\n`high_water_mark` "
                    "cover the whole file."},
          {"backup", "backup($self, dest)\n--\n\nWrite a consistent encrypted copy of the database to `dest`."},
          {"compact", "compact($self, dest)\n--\n\nWrite a compacted (free-space-reclaimed) copy of the database "
                      "to `dest`."},
          {"integrity_check", "integrity_check($self, quiet=False)\n--\n\nVerify page integrity. Returns counts "
                              "plus every finding's stable kind,\nmessage, and tamper classification. `quiet=True` "
                              "writes no audit entry."},
          {"verify_audit_log", "verify_audit_log($self)\n--\n\nVerify the live audit segment's HMAC chain (on by "
                               "default for file\ndatabases): `{entries_verified, chain_valid, chain_break_at}`. "
                               "This\nsingle-segment check does not authenticate the mutable header count "
                               "or\nprovide an anti-rollback guarantee."},
          {"audit_log_path", "audit_log_path($self)\n--\n\nPath of the live HMAC-chained audit segment, or `None` "
                             "if disabled\n(in-memory DBs)."},
          {"verify_passphrase", "verify_passphrase($self, passphrase)\n--\n\nWhether `passphrase` unwraps this "
                                "database, read from the key file."},
          {"change_passphrase", "change_passphrase($self, old, new)\n--\n\nRe-wrap the root key under a new "
                                "passphrase (data is not re-encrypted)."},
          {"export_key_backup", "export_key_backup($self, db_pass, backup_pass, dest)\n--\n\nExport an encrypted "
                                "key escrow (under its own `backup_pass`) for disaster\nrecovery; restore later with "
                                "`restore_key_from_backup` if the DB passphrase\nis lost. Requires the current DB "
                                "passphrase."},
          {"restore_key_from_backup",
           "restore_key_from_backup(backup, backup_pass, new_db_pass, db_path)\n--\n\nRecreate a key file from an "
           "escrow `backup` under `new_db_pass`, for the\ndatabase at `db_path`. Static: no open handle needed.",
           true},
      });
  finish_class(cls);
  return cls;
}

// PyDatabase can be moved but not copied. The move leaves `value` with empty pointers, so its
// destructor releases nothing and the Python object becomes the one holder of this handle's
// references.
nb::object database_to_py(PyDatabase value) { return nb::cast(std::move(value)); }

}  // namespace quorvel::python
