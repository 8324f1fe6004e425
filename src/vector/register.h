#pragma once
// Installs the vector layer into the SQL engine's hooks (the approximate
// vector top-k of SELECT). Call once, after register_sql_engine(), in every
// program that opens SQL connections and wants ANN indexes served.
namespace quorvel::vector {

void register_vector_support() noexcept;

}  // namespace quorvel::vector
