/*
 * Keeps, per thread, the ambient state an evaluation can read besides its row: session zones,
 * clocks, parameters and the trigger context. Each setter swaps its argument with the slot and
 * returns the previous contents, so a caller restores the old state by passing that result back.
 * StatementClockScope does this for both zones and both clocks together, undoing it on
 * destruction.
 */
#include "sql/eval/eval_state.h"

#include <chrono>

namespace quorvel::sql {

namespace {
// The span and the trigger pointer only borrow, so their targets must stay alive until the slot is
// swapped back.
struct ThreadSlots {
  TimeZonePtr datetime_zone;
  std::optional<JsonSessionZone> json_zone;
  std::optional<std::int64_t> statement_clock;
  std::optional<std::int64_t> transaction_clock;
  std::span<const Value> parameters;
  const TriggerContext* trigger = nullptr;
};
// A new thread starts with empty slots and inherits nothing from the thread that started it.
thread_local ThreadSlots t_slots;
}  // namespace

TimeZonePtr set_datetime_session_time_zone(TimeZonePtr zone) {
  std::swap(t_slots.datetime_zone, zone);
  return zone;
}
// The reference is to the slot itself, so a later swap changes what it shows; copy the handle to
// keep it.
const TimeZonePtr& datetime_session_zone() noexcept { return t_slots.datetime_zone; }

std::optional<JsonSessionZone> set_json_session_time_zone(std::optional<JsonSessionZone> zone) {
  std::swap(t_slots.json_zone, zone);
  return zone;
}
const std::optional<JsonSessionZone>& json_session_zone() noexcept { return t_slots.json_zone; }

std::optional<std::int64_t> set_statement_clock(std::optional<std::int64_t> micros) noexcept {
  std::swap(t_slots.statement_clock, micros);
  return micros;
}
std::optional<std::int64_t> statement_clock() noexcept { return t_slots.statement_clock; }

std::optional<std::int64_t> set_transaction_clock(std::optional<std::int64_t> micros) noexcept {
  std::swap(t_slots.transaction_clock, micros);
  return micros;
}
std::optional<std::int64_t> transaction_clock() noexcept { return t_slots.transaction_clock; }

std::span<const Value> set_statement_parameters(std::span<const Value> params) noexcept {
  std::swap(t_slots.parameters, params);
  return params;
}
std::span<const Value> statement_parameters() noexcept { return t_slots.parameters; }

const TriggerContext* set_trigger_context(const TriggerContext* ctx) noexcept {
  std::swap(t_slots.trigger, ctx);
  return ctx;
}
const TriggerContext* current_trigger_context() noexcept { return t_slots.trigger; }

// The handle made here does not own the zone, so the zone must outlive this scope and every copy
// of the handle.
StatementClockScope::StatementClockScope(const datetime::TimeZone* zone, std::int64_t wall,
                                         std::optional<std::int64_t> transaction_clock,
                                         std::int32_t local_date) noexcept
    // Aliasing an empty owner gives a handle without a control block.
    : zone_(TimeZonePtr(), zone),
      json_(JsonSessionZone{zone_, local_date}),
      statement_(wall),
      transaction_(transaction_clock) {
  // From here the members hold the previous slot contents, which the destructor puts back.
  ThreadSlots& t = t_slots;
  std::swap(t.datetime_zone, zone_);
  std::swap(t.json_zone, json_);
  std::swap(t.statement_clock, statement_);
  std::swap(t.transaction_clock, transaction_);
}

// Nested scopes must end on their own thread, innermost first: with walls 100 then 200, the inner
// one puts 100 back.
StatementClockScope::~StatementClockScope() {
  ThreadSlots& t = t_slots;
  std::swap(t.transaction_clock, transaction_);
  std::swap(t.statement_clock, statement_);
  std::swap(t.json_zone, json_);
  std::swap(t.datetime_zone, zone_);
}

std::int64_t system_clock_micros() noexcept {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

}  // namespace quorvel::sql
