/*
 * Fills the hook and handler slots of the SQL engine in one pass behind a once flag. A caller that
 * arrives while the first pass is running waits for it to finish, and later callers return at
 * once.
 */
#include "sql/engine/engine.h"

#include <mutex>

#include "sql/datetime/register.h"
#include "sql/ddl/ddl_handlers.h"
#include "sql/ddl/matview.h"
#include "sql/eval/schema_expr_impl.h"
#include "sql/exec/dml/dml_fk.h"
#include "sql/exec/dml/insert.h"
#include "sql/exec/select/select.h"
#include "sql/exec/dml/constraint_repair.h"
#include "sql/exec/system_tables/system_tables.h"
#include "sql/ddl/reindex.h"
#include "sql/exec/fts/fts_register.h"
#include "jsonpath/parser.h"
#include "sql/json/json_sql.h"
#include "sql/session/fk_probe.h"
#include "sql/catalog/catalog_load.h"
#include "txn/integrity.h"

namespace quorvel::sql {

void register_sql_engine() noexcept {
  static std::once_flag once;
  // The enclosing function is noexcept, so an exception that escapes a registration ends the
  // process.
  std::call_once(once, [] {
    register_json_support();
    jsonpath::register_json_path_support();
    register_full_text_support();
    register_date_time_support();
    register_eval_support();
    register_select_handlers();
    register_insert_handlers(); register_update_delete_handlers();
    register_ddl_handlers();
    register_foreign_key_probe(&check_fk_reference);
    // A loaded catalog gets its system tables, and its materialized views'
    // columns the names their queries gave them.
    set_system_table_registrar([](SchemaCache& cache) {
      register_system_tables(cache);
      name_loaded_matview_columns(cache);
    });
    txn::set_catalog_integrity_check(&report_catalog_findings);
    // The repair routine is bound as a template argument, so what the slot receives is the address
    // of a plain function.
    set_constraint_repair(&constraint_repair_with<&repair_constraint_backing_indexes>);
  });
}

}  // namespace quorvel::sql
