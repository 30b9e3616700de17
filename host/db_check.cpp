#include "host/db_check.h"

#include <array>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <system_error>

#include "common/sqlite_handle.h"

namespace velmor::host {

namespace fs = std::filesystem;

bool is_damage_code(int extended_code) {
  switch (extended_code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return true;
    case SQLITE_IOERR:
      // Out of memory inside the I/O layer says nothing about the file.
      return extended_code != SQLITE_IOERR_NOMEM;
    default:
      return false;
  }
}

std::string failure_text(int extended_code, std::string_view message) {
  std::string text(message);
  if (is_damage_code(extended_code)) {
    text += damage_marker;
    text += std::to_string(extended_code);
    text += ')';
  }
  return text;
}

std::string failure_text(sqlite3* db) {
  return failure_text(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

check_report check_connection(sqlite3* db, check_depth depth, int limit) {
  check_report report;
  const std::string sql =
      std::string(depth == check_depth::quick ? "PRAGMA quick_check(" : "PRAGMA integrity_check(") +
      std::to_string(limit > 0 ? limit : 1) + ")";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    // A file that is not a database fails here already: the schema cannot be read.
    report.code = sqlite3_extended_errcode(db);
    report.problems.emplace_back(sqlite3_errmsg(db));
    return report;
  }
  sqlite_stmt stmt(raw);
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      report.code = sqlite3_extended_errcode(db);
      report.problems.emplace_back(sqlite3_errmsg(db));
      break;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const std::string line = text != nullptr ? text : "";
    if (line != "ok") report.problems.push_back(line);
  }
  return report;
}

namespace {

std::uint32_t big_endian(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// What the header says about the file's length, when it can be trusted: a file cut short reads as
// "malformed" to SQLite, which does not say how much is missing.
std::optional<std::string> length_finding(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  std::array<unsigned char, 100> header{};
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) {
    return size == 0 ? std::nullopt
                     : std::optional<std::string>("the file is " + std::to_string(size) +
                                                  " bytes long, shorter than a database header");
  }
  static constexpr char magic[] = "SQLite format 3";
  if (std::memcmp(header.data(), magic, sizeof magic) != 0)
    return "the file does not begin with an SQLite database header";
  std::uint64_t page_size = big_endian(&header[16], 2);
  if (page_size == 1) page_size = 65536;
  const std::uint64_t pages = big_endian(&header[28], 4);
  // The page count is kept up to date only by writers that also stamp it with the change counter.
  if (pages == 0 || big_endian(&header[92], 4) != big_endian(&header[24], 4)) return std::nullopt;
  if (size >= pages * page_size) return std::nullopt;
  return "the file is " + std::to_string(size) + " bytes long; its header says " +
         std::to_string(pages * page_size) + " (" + std::to_string(pages) + " pages)";
}

}  // namespace

std::expected<check_report, std::string> check_file(const fs::path& file, check_depth depth,
                                                    int limit) {
  std::error_code ec;
  if (!fs::exists(file, ec))
    return std::unexpected("there is no database at \"" + file.string() + "\"");
  if (!fs::is_regular_file(file, ec))
    return std::unexpected("\"" + file.string() + "\" is not a file");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite_db db(raw);
  if (rc != SQLITE_OK) {
    if (db && is_damage_code(sqlite3_extended_errcode(db.get()))) {
      return check_report{{sqlite3_errmsg(db.get())}, sqlite3_extended_errcode(db.get())};
    }
    return std::unexpected("cannot open \"" + file.string() +
                           "\": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 5000);
  auto report = check_connection(db.get(), depth, limit);
  if (auto cut = length_finding(file)) report.problems.insert(report.problems.begin(), *cut);
  // A check that could not run for a reason other than damage (the file locked by a writer for
  // longer than the busy wait, a hot journal on a read-only file) has found nothing.
  if (report.code != SQLITE_OK && !is_damage_code(report.code)) {
    return std::unexpected("cannot check \"" + file.string() + "\": " + report.problems.front());
  }
  return report;
}

std::string joined(const check_report& report) {
  std::string out;
  for (const auto& p : report.problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}

std::expected<fs::path, std::string> move_damaged_aside(const fs::path& database) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = database.filename().string() + ".damaged-" + stamp;
  std::error_code ec;
  if (!fs::exists(database, ec))
    return std::unexpected("there is no database at \"" + database.string() + "\"");
  fs::path target;
  for (int n = 1;; ++n) {
    target = database.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    fs::path journal = target;
    journal += "-journal";
    if (!fs::exists(target, ec) && !fs::exists(journal, ec)) break;
    if (n > 1000)
      return std::unexpected("cannot find a free name beside \"" + database.string() + "\"");
  }
  // The journal first: a database renamed without its hot journal would later be read without the
  // rollback it needs; a journal moved without its database is harmless.
  fs::path journal = database;
  journal += "-journal";
  if (fs::exists(journal, ec)) {
    fs::path journal_target = target;
    journal_target += "-journal";
    fs::rename(journal, journal_target, ec);
    if (ec) {
      return std::unexpected("cannot move \"" + journal.string() + "\" aside: " + ec.message());
    }
  }
  fs::rename(database, target, ec);
  if (ec)
    return std::unexpected("cannot move \"" + database.string() + "\" aside: " + ec.message());
  return target;
}

}  // namespace velmor::host
