#pragma once
// Installs the date-time code where the lower layers reach it: the text
// readers behind the values layer's seam (casts and implicit conversions of
// TEXT to TIME, DATE, TIMESTAMP and INTERVAL) and the evaluator's date-time
// hook (the date-time functions and operator arithmetic). Call once before
// statements run; calling again is harmless.
namespace quorvel::sql {

void register_date_time_support() noexcept;

}  // namespace quorvel::sql
