#pragma once
// What replication decides from SQL table definitions. A sync never replaces
// the receiver's definition of a table: a table defined differently on the
// two sides is refused whole (its catalog record and its rows stay as the
// receiver has them), and so is every table whose foreign keys lead to a
// refused one. Tables go parents first, so that the rows a foreign key
// refers to are on the receiver before the rows that refer to them.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db_error.h"
#include "sql/values/schema.h"

namespace quorvel::sync {

// The record bytes of a table definition, or none: a table the side lacks
// (or, for the sender, a deleted record).
using DefinitionRecord = std::optional<std::span<const std::uint8_t>>;

// Why the receiver keeps its own definition of the table recorded under
// catalog key `key` rather than take the sender's: none when the sender's
// record may be written, i.e. the receiver lacks the table or both sides
// define it alike. "Alike" is the whole definition: columns (names, types,
// order, nullability, defaults, CHECKs, collations, generated expressions),
// the stored layout (dropped columns), the primary key, STRICT, table CHECKs,
// foreign keys and indexes; record versions do not count.
std::optional<std::string> definition_refusal(std::string_view key, DefinitionRecord sender,
                                              DefinitionRecord receiver);

// The same rule for the records of every catalog tree: a view, trigger or
// materialized view the receiver holds under the same name keeps its own
// definition when the sender's differs (creation times and a materialized
// view's populated flag do not count); a table record goes to
// definition_refusal.
std::optional<std::string> catalog_refusal(std::string_view tree, std::string_view key, DefinitionRecord sender,
                                           DefinitionRecord receiver);
bool is_catalog_tree(std::string_view name) noexcept;

// The catalog key of the table a trigger record belongs to, or none when the
// record does not decode.
std::optional<std::string> trigger_table_key(std::span<const std::uint8_t> record);
std::string trigger_held_text(std::string_view trigger, std::string_view table);
// A trigger whose body reads or writes a relation the session does not
// sync: on the receiver it would fail, or act on what the sync did not
// bring, each time it fires.
std::string trigger_source_refused_text(std::string_view trigger, std::string_view source);

// A patch of rows the receiver's checks refused (a UNIQUE clash, a foreign
// key left without its row): nothing of it was written, and the session goes
// on with the other tables. The text says what clashed; the peer recognises
// such a refusal by its form.
std::string row_refusal_text(std::string_view table, std::string_view what);
bool is_row_refusal(std::string_view text) noexcept;
// The table such a refusal names (invalid UTF-8 already replaced).
std::string row_refusal_table(std::string_view text);
// A table of a reference cycle whose other table was refused: the receiver
// writes a cycle's tables together or not at all.
std::string cycle_refused_text(std::string_view table, std::string_view refused);

// The text that refuses a table whose foreign key leads to a refused table.
std::string parent_refused_text(std::string_view table, std::string_view parent);

// The definitions of one side's catalog records (key: the catalog key, the
// ASCII-lowercased table name). A record that does not decode is left out.
std::map<std::string, sql::TableSchema> decode_definitions(
    std::span<const std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> records);

// The tables of `defs` that reference a table of `refused` (catalog keys),
// directly or through other tables, each with the refused or newly refused
// table it references; `refused` grows by them.
std::vector<std::pair<std::string, std::string>> refuse_referencing(const std::map<std::string, sql::TableSchema>& defs,
                                                                    std::set<std::string>& refused);

// The three kinds of objects that share one namespace of names. An object
// whose name the receiver uses for another kind is refused, naming both.
enum class RelationKind : std::uint8_t { Table, View, MaterializedView };
const char* relation_kind_name(RelationKind kind) noexcept;
std::string kind_clash_text(RelationKind sender, std::string_view name, RelationKind receiver);

// A materialized view is its "_matviews" record and the "_schema" record of
// the table holding its rows; both sides hold both.
struct MatviewRecords {
  std::span<const std::uint8_t> view;
  std::span<const std::uint8_t> table;
};
// Why the receiver keeps its own materialized view `key`: its query, or the
// columns its rows are stored in, differ. None when both sides agree.
std::optional<std::string> matview_refusal(std::string_view key, MatviewRecords sender, MatviewRecords receiver);
// Its "_schema" records alone: the columns its query gives, by name.
std::optional<std::string> matview_columns_refusal(std::string_view key, std::span<const std::uint8_t> sender,
                                                   std::span<const std::uint8_t> receiver);
// A materialized view over a table or view the session does not sync: its
// rows come from the sender's rows of that table, not the receiver's. Only
// a receiver that holds the view keeps one of its own.
std::string matview_source_refused_text(std::string_view view, std::string_view source, bool receiver_holds);
// A view the receiver lacks over a table or view the session does not sync:
// on the receiver it would read what the sync did not bring.
std::string view_source_refused_text(std::string_view view, std::string_view source);
// A new materialized view whose query the receiver cannot refresh over its
// own rows (`reason`, the refresh's error): its records are taken back out
// of the catalog's commit and the sender sends the catalog again without
// it. The peer recognises such a refusal by its form
// (`unrefreshable_matview`, the view's name, or none).
std::string unrefreshable_matview_text(std::string_view view, std::string_view reason);
// A materialized view an unfinished earlier session left waiting in the
// database that now sends, whose query cannot be refreshed there over its
// own rows: left out before this side sends anything.
std::string waiting_left_out_text(std::string_view view, std::string_view reason);
std::optional<std::string> unrefreshable_matview(std::string_view text);
// The same refusal when the receiver judged the view once its own rows came
// (over the rows the session left): it answers them as refused rows, which
// senders of every build list and go on from (`unrefreshable_rows_text`);
// `unrefreshable_from_rows` gives back the view's refusal from such an
// answer, or none.
std::string unrefreshable_rows_text(std::string_view view, std::string_view reason);
std::optional<std::string> unrefreshable_from_rows(std::string_view text);
// A relation (or, with `trigger`, a trigger) the sender held back, as the
// receiver lists it: the sender says so by a table scope that asks for
// nothing. Only a receiver that holds an object of the name keeps its own.
std::string sender_refused_text(std::string_view name, bool trigger, bool receiver_holds);
// A view, materialized view or trigger whose record went to a receiver of
// an earlier build, which does not give its verdict back: it may still have
// left the definition out after taking its record, so the sender cannot
// say that it landed (`tree`: the record's catalog tree).
std::string unconfirmed_definition_text(std::string_view tree, std::string_view name);
// The relations a record of catalog tree `tree` reads or writes: a view's
// or materialized view's query, a trigger's body (its REFERENCING names are
// its statement's rows, not relations); none when the record does not
// decode.
std::optional<std::set<std::string>> definition_reads(std::string_view tree, std::span<const std::uint8_t> record);

// The tables grouped by reference cycles (each group a strongly connected
// set of foreign keys, catalog keys in byte order), parents' groups before
// their children's. A table in no cycle is a group of its own.
std::vector<std::vector<std::string>> reference_groups(std::span<const sql::TableSchema* const> tables);

// The materialized views of a catalog's records ("_views" and "_matviews"
// records by key), each after those it reads, directly or through views: the
// receiver judges a new one when its rows come, over what it reads.
std::vector<std::string> matviews_in_reading_order(
    const std::map<std::string, std::vector<std::uint8_t>, std::less<>>& views,
    const std::map<std::string, std::vector<std::uint8_t>, std::less<>>& matviews);

// The order of a session's tables: the catalog trees first, then the other
// names bytewise, except that a SQL table's rows go after those of the
// tables its foreign keys reference; the tables of a reference cycle go one
// after the other, in byte order. The names of `last` (materialized views,
// whose rows are made from the other tables; catalog keys) go after all the
// others, in its order.
std::vector<std::string> sync_table_order(std::vector<std::string> names,
                                          const std::map<std::string, sql::TableSchema>& defs,
                                          const std::vector<std::string>& last = {});

}  // namespace quorvel::sync
