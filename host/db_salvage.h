#pragma once
// Reading the sync outbox out of a damaged database file: the changes this computer made that the
// cloud has not yet accepted. The file's pages are read directly, without SQLite's b-tree walk, so
// a zeroed or cut-off page costs only the rows stored on it: every table-leaf page that still
// reads is looked at, and each cell shaped like an outbox row (seven columns: the sequence number
// as the row id, then operation id, entity, entity id, "upsert" or "delete", a JSON object payload
// and the client's instant) is kept. Pages on the free list, which may hold rows already sent and
// removed, are skipped while the header and the list still read. The file is never written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace velmor::host {

struct salvaged_operation {
  std::int64_t seq = 0;  // its place in the damaged file's outbox
  std::string op_id;
  std::string entity;
  std::string entity_id;
  std::string operation;
  std::string payload;  // JSON text of an object
  std::string client_ts;
};

struct salvage_report {
  // Oldest first (by seq); no operation id twice.
  std::vector<salvaged_operation> operations;
  std::uint32_t page_size = 0;
  std::uint64_t pages = 0;   // whole pages the file holds
  bool header_read = false;  // the page size and the free list came from an intact header
};

// Reads the outbox rows that can still be read from the bytes of a database file. Any input is
// accepted: damage only makes the list shorter.
salvage_report salvage_outbox(std::span<const unsigned char> file);
// The same for a file on disk; fails only when it cannot be read.
std::expected<salvage_report, std::string> salvage_outbox_file(const std::filesystem::path& file);

}  // namespace velmor::host
