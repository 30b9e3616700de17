// Reading unsent operations out of a damaged database file: any bytes give a list, never a crash,
// and every operation offered has the outbox's shape. The first byte, when it is 0, makes the input
// the tail of a real database header so the page walk and the free list are reached quickly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/db_salvage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> file;
  if (size > 0 && data[0] == 0) {
    // "SQLite format 3\0", a 512-byte page, the rest of the header from the input.
    static constexpr unsigned char head[] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',  'o',
                                             'r', 'm', 'a', 't', ' ', '3', 0,   0x02, 0x00};
    file.assign(head, head + sizeof head);
    file.insert(file.end(), data + 1, data + size);
  } else {
    file.assign(data, data + size);
  }
  const auto report = velmor::host::salvage_outbox(file);
  for (const auto& op : report.operations) {
    if (op.operation != "upsert" && op.operation != "delete") std::abort();
    if (op.op_id.empty() || op.payload.empty() || op.seq <= 0) std::abort();
  }
  return 0;
}
