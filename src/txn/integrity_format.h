#pragma once
// The fixed renderings that integrity findings use inside their texts: a
// Merkle digest as 56 lowercase hex digits, and a table name (raw bytes, not
// necessarily UTF-8) as a backtick-quoted, escaped string. Both write straight
// into the caller's output and stop at the first refused write.
#include <string>
#include <string_view>

#include "page/digest.h"

namespace quorvel::txn {

// A text output that may refuse a write (answering false).
class TextOutput {
 public:
  virtual bool write(std::string_view s) = 0;

 protected:
  ~TextOutput() = default;
};

// An output that appends to a string and never refuses.
class StringOutput final : public TextOutput {
 public:
  explicit StringOutput(std::string& s) noexcept : s_(s) {}
  bool write(std::string_view s) override {
    s_.append(s);
    return true;
  }

 private:
  std::string& s_;
};

// Both answer true when the output refused a write.
bool fmt_digest(TextOutput& out, const page::MerkleDigest& digest);
bool fmt_quoted_name(TextOutput& out, std::string_view name);

}  // namespace quorvel::txn
