/*
 * Recovers outbox rows by treating the file as an array of fixed-size pages and testing each one
 * on its own. salvage_outbox settles the page layout, from the header or by trial; scan then
 * visits the leaf pages, cell_payload gathers a cell's bytes, outbox_record splits them into
 * columns and as_operation checks their content. A failure in one of these last three steps drops
 * that one cell and the scan goes on. ordered_unique finally sorts the rows and removes repeats.
 * Sizes and offsets read from the file may be damaged, so they are compared with the available
 * length before use.
 */
#include "host/db_salvage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include <boost/json/parse.hpp>

namespace velmor::host {

namespace {

using bytes = std::span<const unsigned char>;

constexpr unsigned char table_leaf = 0x0D;
constexpr std::size_t outbox_columns = 7;
// No row of the outbox comes near this; a larger size read from a cell is damage.
constexpr std::uint64_t max_payload = 64ull << 20;

// Reads a big-endian number, the byte order SQLite uses on disk: bytes 0x10 0x00 give 4096. The
// caller must have made sure that `at + width` lies within the span, as nothing is checked here.
std::uint32_t be(bytes b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// SQLite's variable-length integer: up to nine bytes, seven bits each but all eight in the ninth.
std::optional<std::uint64_t> varint(bytes b, std::size_t& at) {
  // Moves `at` past the bytes it used, so successive calls read successive fields. Bytes 0x81 0x00
  // give (1 << 7) | 0 = 128.
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= b.size()) return std::nullopt;
    const unsigned char c = b[at++];
    if (i == 8) return (v << 8) | c;
    v = (v << 7) | (c & 0x7f);
    if ((c & 0x80) == 0) return v;
  }
  return v;
}

// Refuses zero bytes as well as malformed sequences, so accepted text holds no embedded
// terminator. Lead bytes 0xC0 and 0xC1 are refused because they could only encode ASCII in two
// bytes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    if (c < 0x80) {
      if (c == 0) return false;
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

struct layout {
  std::uint32_t page_size = 0;
  std::uint32_t usable = 0;
  std::uint64_t pages = 0;
};

class file_pages {
 public:
  file_pages(bytes file, layout l) : file_(file), l_(l) {}
  // Page n (1-based) or an empty span when the file does not hold it whole.
  [[nodiscard]] bytes page(std::uint64_t n) const {
    if (n == 0 || n > l_.pages) return {};
    return file_.subspan(static_cast<std::size_t>((n - 1) * l_.page_size), l_.page_size);
  }
  [[nodiscard]] const layout& shape() const { return l_; }

 private:
  bytes file_;
  layout l_;
};

// A cell's payload, its overflow chain followed; nothing when any part of it does not read.
std::optional<std::vector<unsigned char>> cell_payload(const file_pages& pages, bytes page,
                                                       std::size_t at, std::int64_t& rowid) {
  const auto size = varint(page, at);
  if (!size || *size > max_payload) return std::nullopt;
  const auto id = varint(page, at);
  if (!id) return std::nullopt;
  rowid = static_cast<std::int64_t>(*id);
  const std::uint64_t u = pages.shape().usable;
  // The largest payload a table leaf keeps whole. With 4096 usable bytes x is 4061 and m is 489; a
  // payload of 5000 gives k = 489 + 4511 % 4092 = 908, so 908 bytes are local and the other 4092
  // fill exactly one overflow page.
  const std::uint64_t x = u - 35;
  std::uint64_t local = *size;
  if (*size > x) {
    const std::uint64_t m = ((u - 12) * 32 / 255) - 23;
    const std::uint64_t k = m + ((*size - m) % (u - 4));
    local = k <= x ? k : m;
  }
  if (at + local > page.size()) return std::nullopt;
  std::vector<unsigned char> out(page.begin() + static_cast<std::ptrdiff_t>(at),
                                 page.begin() + static_cast<std::ptrdiff_t>(at + local));
  if (local == *size) return out;
  if (at + local + 4 > page.size()) return std::nullopt;
  std::uint64_t next = be(page, at + local, 4);
  std::uint64_t visited = 0;
  while (out.size() < *size) {
    const bytes overflow = pages.page(next);
    // Page number 0 gives an empty span, so a chain that ends early drops the cell. The count
    // stops a chain with more steps than the file has pages, such as a loop.
    if (overflow.empty() || ++visited > pages.shape().pages) return std::nullopt;
    const std::uint64_t take = std::min<std::uint64_t>(*size - out.size(), u - 4);
    out.insert(out.end(), overflow.begin() + 4,
               overflow.begin() + 4 + static_cast<std::ptrdiff_t>(take));
    next = be(overflow, 0, 4);
  }
  return out;
}

// One column of a record: NULL, or the text it holds; integers, reals and blobs are not outbox
// shapes and end the parse.
struct column {
  bool is_null = false;
  std::string text;
};

std::optional<std::vector<column>> outbox_record(bytes payload) {
  std::size_t at = 0;
  const auto header_size = varint(payload, at);
  // The header size counts its own bytes, so a value below `at` can only come from damage.
  if (!header_size || *header_size > payload.size() || *header_size < at) return std::nullopt;
  std::vector<std::uint64_t> types;
  while (at < *header_size) {
    const auto t = varint(payload, at);
    if (!t || types.size() >= outbox_columns) return std::nullopt;
    types.push_back(*t);
  }
  // A type that runs past the declared header leaves `at` beyond it, and the record is refused.
  if (at != *header_size || types.size() != outbox_columns) return std::nullopt;
  std::vector<column> columns;
  columns.reserve(outbox_columns);
  for (const std::uint64_t t : types) {
    if (t == 0) {
      columns.push_back({true, {}});
      continue;
    }
    // Serial types for text are odd and start at 13: type 25 means (25 - 13) / 2 = 6 bytes, the
    // length of "upsert".
    if (t < 13 || t % 2 == 0) return std::nullopt;
    const std::uint64_t length = (t - 13) / 2;
    if (length > payload.size() - at) return std::nullopt;
    columns.push_back({false, std::string(reinterpret_cast<const char*>(payload.data() + at),
                                          static_cast<std::size_t>(length))});
    at += static_cast<std::size_t>(length);
  }
  return columns;
}

bool entity_name(std::string_view s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool json_object(std::string_view s) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(s, ec);
  return !ec && value.is_object();
}

std::optional<salvaged_operation> as_operation(std::int64_t rowid, std::vector<column> c) {
  // The sequence number is the row id; SQLite stores NULL in its column.
  if (!c[0].is_null || rowid <= 0) return std::nullopt;
  // Starts at 1 because column 0 is the NULL checked above; the other six must be non-empty text.
  for (std::size_t i = 1; i < outbox_columns; ++i) {
    if (c[i].is_null || c[i].text.empty() || !valid_utf8(c[i].text)) return std::nullopt;
  }
  if (!entity_name(c[2].text)) return std::nullopt;
  if (c[4].text != "upsert" && c[4].text != "delete") return std::nullopt;
  if (!json_object(c[5].text)) return std::nullopt;
  return salvaged_operation{rowid,
                            std::move(c[1].text),
                            std::move(c[2].text),
                            std::move(c[3].text),
                            std::move(c[4].text),
                            std::move(c[5].text),
                            std::move(c[6].text)};
}

// Pages on the free list: trunk pages and the leaves they list. Walked as far as it reads.
std::set<std::uint64_t> free_pages(const file_pages& pages, bytes header) {
  std::set<std::uint64_t> out;
  std::uint64_t trunk = be(header, 32, 4);
  // A trunk page holds the next trunk's number and a leaf count, four bytes each, then the leaf
  // numbers: 4096 usable bytes leave room for 4096 / 4 - 2 = 1022. A damaged count is cut to that,
  // which keeps the reads inside the page.
  const std::uint64_t per_trunk = pages.shape().usable / 4 - 2;
  // Stopping at a page already in the set ends a list that loops back on itself.
  while (trunk != 0 && !out.contains(trunk)) {
    const bytes page = pages.page(trunk);
    if (page.empty()) break;
    out.insert(trunk);
    const std::uint64_t leaves = std::min<std::uint64_t>(be(page, 4, 4), per_trunk);
    for (std::uint64_t i = 0; i < leaves; ++i)
      out.insert(be(page, 8 + 4 * static_cast<std::size_t>(i), 4));
    trunk = be(page, 0, 4);
  }
  return out;
}

std::vector<salvaged_operation> scan(const file_pages& pages, const std::set<std::uint64_t>& skip) {
  std::vector<salvaged_operation> found;
  // Page 1 holds the schema, never the outbox.
  for (std::uint64_t n = 2; n <= pages.shape().pages; ++n) {
    if (skip.contains(n)) continue;
    const bytes page = pages.page(n);
    if (page[0] != table_leaf) continue;
    const std::uint32_t cells = be(page, 3, 2);
    constexpr std::size_t header_end = 8;
    if (header_end + 2 * static_cast<std::size_t>(cells) > pages.shape().usable) continue;
    for (std::uint32_t i = 0; i < cells; ++i) {
      const std::size_t at = be(page, header_end + 2 * static_cast<std::size_t>(i), 2);
      // A cell can't start inside the page header or the pointer array: with 10 cells the lowest
      // possible offset is 8 + 20 = 28.
      if (at < header_end + 2 * static_cast<std::size_t>(cells) || at >= pages.shape().usable)
        continue;
      std::int64_t rowid = 0;
      const auto payload = cell_payload(pages, page.first(pages.shape().usable), at, rowid);
      if (!payload) continue;
      auto record = outbox_record(*payload);
      if (!record) continue;
      if (auto op = as_operation(rowid, std::move(*record))) found.push_back(std::move(*op));
    }
  }
  return found;
}

// Where an operation id occurs twice, the copy with the lowest seq stays; at equal seq the stable
// sort keeps the one scanned first.
std::vector<salvaged_operation> ordered_unique(std::vector<salvaged_operation> ops) {
  std::stable_sort(ops.begin(), ops.end(),
                   [](const auto& a, const auto& b) { return a.seq < b.seq; });
  std::unordered_set<std::string> seen;
  std::vector<salvaged_operation> out;
  for (auto& op : ops) {
    if (seen.insert(op.op_id).second) out.push_back(std::move(op));
  }
  return out;
}

}  // namespace

salvage_report salvage_outbox(bytes file) {
  salvage_report report;
  static constexpr char magic[] = "SQLite format 3";  // 16 bytes with its terminating zero
  if (file.size() >= 100 && std::memcmp(file.data(), magic, sizeof magic) == 0) {
    std::uint32_t size = be(file, 16, 2);
    // 65536 doesn't fit the two-byte field, so the format stores it as 1.
    if (size == 1) size = 65536;
    const unsigned reserved = file[20];
    // Demanding more than 480 usable bytes keeps the subtractions in cell_payload and free_pages
    // from wrapping below zero.
    if (size >= 512 && size <= 65536 && (size & (size - 1)) == 0 && reserved < size - 480) {
      const layout l{size, size - reserved, file.size() / size};
      const file_pages pages(file, l);
      report.page_size = size;
      report.pages = l.pages;
      report.header_read = true;
      report.operations = ordered_unique(scan(pages, free_pages(pages, file.first(100))));
      return report;
    }
  }
  // Without a header the page size is unknown: every possible one is tried and the one that reads
  // the most rows is taken. The free list is unknown too; what it held is offered again, and the
  // cloud recognises an operation it already has by its id.
  for (std::uint32_t size = 512; size <= 65536; size *= 2) {
    const layout l{size, size, file.size() / size};
    auto ops = ordered_unique(scan(file_pages(file, l), {}));
    // Only a strictly larger count replaces the result, so a tie keeps the smaller page size, and
    // with no rows found the report keeps page size 0.
    if (ops.size() > report.operations.size()) {
      report.operations = std::move(ops);
      report.page_size = size;
      report.pages = l.pages;
    }
  }
  return report;
}

// Loads the whole file into memory before the scan. An empty file is no error and gives a report
// without rows.
std::expected<salvage_report, std::string> salvage_outbox_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read \"" + file.string() + "\"");
  const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read \"" + file.string() + "\"");
  return salvage_outbox(data);
}

}  // namespace velmor::host
