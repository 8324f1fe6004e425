/*
 * Passes the lower layers two pointers, one to the text readers and one to the function hooks.
 */
#include "sql/datetime/register.h"

#include "sql/datetime/date_time_text.h"
#include "sql/datetime/functions.h"
#include "sql/datetime/interval_text.h"
#include "sql/eval/functions.h"
#include "sql/values/seams.h"

namespace quorvel::sql {

void register_date_time_support() noexcept {
  // Filled by position, so the order must match DateTimeSeam; static keeps the address valid
  // afterwards.
  static const DateTimeSeam kSeam{
      &datetime::parse_time_text,
      &datetime::parse_date_text,
      &datetime::parse_timestamp_text,
      &datetime::parse_interval_text,
  };
  register_date_time_seam(&kSeam);
  register_datetime_hooks(&datetime::date_time_hooks());
}

}  // namespace quorvel::sql
