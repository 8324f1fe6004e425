#pragma once
// Per-thread evaluation state: the clocks, the session zones, the statement
// parameters and the firing row trigger. Every slot is a replace-and-restore
// cell: a setter installs new content and returns what the slot held, and the
// caller puts that back when its work ends, also on error (`SlotGuard`).
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "sql/values/eval_context.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// The zone of the date-time functions (UTC while empty).
TimeZonePtr set_datetime_session_time_zone(TimeZonePtr zone);
const TimeZonePtr& datetime_session_zone() noexcept;

// The zone of the zone-aware JSON path functions with the local date of the
// transaction clock in it (days since 1970-01-01).
struct JsonSessionZone {
  TimeZonePtr zone;
  std::int32_t local_date = 0;
};
std::optional<JsonSessionZone> set_json_session_time_zone(std::optional<JsonSessionZone> zone);
const std::optional<JsonSessionZone>& json_session_zone() noexcept;

// Microseconds since 1970-01-01 UTC: when the current statement started, and
// when the open explicit transaction began (else the statement start).
std::optional<std::int64_t> set_statement_clock(std::optional<std::int64_t> micros) noexcept;
std::optional<std::int64_t> statement_clock() noexcept;
std::optional<std::int64_t> set_transaction_clock(std::optional<std::int64_t> micros) noexcept;
std::optional<std::int64_t> transaction_clock() noexcept;

// The current statement's parameters (borrowed: the installer keeps them alive).
std::span<const Value> set_statement_parameters(std::span<const Value> params) noexcept;
std::span<const Value> statement_parameters() noexcept;

// The row trigger being fired on this thread: the table's columns and its
// OLD and NEW rows (absent rows read as NULL). Installed by trigger firing,
// read by NEW.x and OLD.x when the evaluation context carries no trigger rows.
struct TriggerContext {
  std::span<const ColumnSpec> columns;
  std::optional<std::span<const Value>> old_row;
  std::optional<std::span<const Value>> new_row;
};
const TriggerContext* set_trigger_context(const TriggerContext* ctx) noexcept;
const TriggerContext* current_trigger_context() noexcept;

// Installs a statement's zone, clocks and JSON zone pair on the thread in one
// step and puts the previous contents back when it ends. `zone` is borrowed:
// the slots hold a non-owning handle, so installing costs no reference-count
// traffic; the caller keeps the zone alive for the scope's lifetime.
class StatementClockScope {
 public:
  StatementClockScope(const datetime::TimeZone* zone, std::int64_t wall,
                      std::optional<std::int64_t> transaction_clock, std::int32_t local_date) noexcept;
  ~StatementClockScope();
  StatementClockScope(const StatementClockScope&) = delete;
  StatementClockScope& operator=(const StatementClockScope&) = delete;

 private:
  TimeZonePtr zone_;
  std::optional<JsonSessionZone> json_;
  std::optional<std::int64_t> statement_;
  std::optional<std::int64_t> transaction_;
};

// The system clock in microseconds since 1970-01-01 UTC.
std::int64_t system_clock_micros() noexcept;

// Restores a slot when the scope ends: SlotGuard g(set_statement_clock, x);
template <class Setter, class T>
class SlotGuard {
 public:
  SlotGuard(Setter setter, T value) : setter_(setter), previous_(setter(std::move(value))) {}
  ~SlotGuard() { setter_(std::move(previous_)); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  Setter setter_;
  T previous_;
};
template <class Setter, class T>
SlotGuard(Setter, T) -> SlotGuard<Setter, T>;

}  // namespace quorvel::sql
