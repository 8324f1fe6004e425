// The text-table renderer of box and table mode.
//
// A preset holds 19 drawing characters: 1-2 left and right border, 3-4 top
// and bottom border line, 5-8 header separator (left end, line, crossing,
// right end), 9 the line between two cells, 10-11 row separator line and
// crossing, 12-13 row separator left and right end, 14-15 the column
// separator meeting the top and the bottom border, 16-19 the corners
// (top-left, top-right, bottom-left, bottom-right).
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "cli/format.h"

namespace quorvel::cli {

namespace {

int char_width(UChar32 c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c == 0x200B) return 0;
  const auto cat = static_cast<UCharCategory>(u_charType(c));
  if (cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK || cat == U_FORMAT_CHAR) return 0;
  const int ea = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) ? 2 : 1;
}

// Walks the UTF-8 characters of `text`, invalid bytes counting as one column.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    f(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)), c < 0 ? 1 : char_width(c));
  }
}

// The 19 preset characters as UTF-8 pieces.
struct Preset {
  std::string_view c[19];
  explicit Preset(std::string_view preset) {
    int k = 0;
    for_each_char(preset, [&](std::string_view ch, int) {
      if (k < 19) c[k++] = ch;
    });
  }
  std::string_view at(int position) const { return c[position - 1]; }
};

void split_lines(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::size_t content_width(std::string_view text) {
  std::vector<std::string_view> lines;
  split_lines(text, lines);
  std::size_t w = 0;
  for (auto l : lines) w = std::max(w, display_width(l));
  return w;
}

// The display lines of one cell at content width `w` (each line at most w
// columns, wide characters kept whole), with their widths.
void wrap_cell(std::string_view text, std::size_t w, std::vector<std::pair<std::string, std::size_t>>& out) {
  out.clear();
  std::vector<std::string_view> lines;
  split_lines(text, lines);
  for (auto line : lines) {
    std::string cur;
    std::size_t cur_w = 0;
    for_each_char(line, [&](std::string_view ch, int cw) {
      if (cur_w + static_cast<std::size_t>(cw) > w && cur_w > 0) {
        out.emplace_back(std::move(cur), cur_w);
        cur.clear();
        cur_w = 0;
      }
      cur.append(ch);
      cur_w += static_cast<std::size_t>(cw);
    });
    out.emplace_back(std::move(cur), cur_w);
  }
}

void repeat(std::string& out, std::string_view piece, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  for_each_char(text, [&](std::string_view, int cw) { w += static_cast<std::size_t>(cw); });
  return w;
}

std::string render_text_table(std::span<const std::string> header, std::span<const std::vector<std::string>> rows,
                              const TableLayout& layout) {
  const Preset p(layout.preset);
  std::size_t ncols = header.size();
  for (const auto& r : rows) ncols = std::max(ncols, r.size());

  std::vector<std::size_t> width(ncols, 0);
  std::vector<bool> fixed(ncols, false);
  for (std::size_t i = 0; i < header.size(); ++i) width[i] = content_width(header[i]);
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], content_width(r[i]));
  for (std::size_t i = 0; i < ncols && i < layout.fixed_widths.size(); ++i) {
    // Widths are kept in 16 bits, as a terminal table's widths are.
    const auto n = static_cast<std::uint16_t>(layout.fixed_widths[i]);
    if (n == 0) continue;
    width[i] = n > 2 ? n - 2u : 1u;
    fixed[i] = true;
  }
  if (layout.max_width > 0) {
    auto total = [&] {
      std::size_t t = ncols + 1;
      for (auto w : width) t += w + 2;
      return t;
    };
    while (total() > layout.max_width) {
      std::size_t widest = ncols;
      for (std::size_t i = 0; i < ncols; ++i)
        if (!fixed[i] && width[i] > 1 && (widest == ncols || width[i] > width[widest])) widest = i;
      if (widest == ncols) break;
      --width[widest];
    }
  }

  std::string out;
  auto rule = [&](std::string_view left, std::string_view line, std::string_view cross, std::string_view right) {
    out.append(left);
    for (std::size_t i = 0; i < ncols; ++i) {
      if (i > 0) out.append(cross);
      repeat(out, line, width[i] + 2);
    }
    out.append(right);
  };
  std::vector<std::vector<std::pair<std::string, std::size_t>>> cells(ncols);
  auto row_lines = [&](std::span<const std::string> row) {
    std::size_t height = 1;
    for (std::size_t i = 0; i < ncols; ++i) {
      wrap_cell(i < row.size() ? std::string_view(row[i]) : std::string_view(), width[i], cells[i]);
      height = std::max(height, cells[i].size());
    }
    for (std::size_t l = 0; l < height; ++l) {
      out.push_back('\n');
      out.append(p.at(1));
      for (std::size_t i = 0; i < ncols; ++i) {
        if (i > 0) out.append(p.at(9));
        out.push_back(' ');
        std::size_t used = 0;
        if (l < cells[i].size()) {
          out.append(cells[i][l].first);
          used = cells[i][l].second;
        }
        out.append(width[i] > used ? width[i] - used : 0, ' ');
        out.push_back(' ');
      }
      out.append(p.at(2));
    }
  };

  rule(p.at(16), p.at(3), p.at(14), p.at(17));
  if (!header.empty()) {
    row_lines(header);
    out.push_back('\n');
    rule(p.at(5), p.at(6), p.at(7), p.at(8));
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) {
      out.push_back('\n');
      rule(p.at(12), p.at(10), p.at(11), p.at(13));
    }
    row_lines(rows[r]);
  }
  out.push_back('\n');
  rule(p.at(18), p.at(4), p.at(15), p.at(19));
  return out;
}

}  // namespace quorvel::cli
