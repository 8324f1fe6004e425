#pragma once
// Installs the full-text readers into the value layer (TSVECTOR entries and
// TSQUERY text for text rendering). The engine's register_full_text_support
// calls it; tests of the layers below the executors call it directly.

namespace quorvel::sql {

void register_full_text_values() noexcept;

}  // namespace quorvel::sql
