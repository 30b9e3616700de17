#pragma once
// Starts a program, waits until it is ready and reports how long that took and how much resident
// memory it and its children (the WebKit processes) hold at that moment.
#include <string>
#include <vector>

namespace velmor::bench {

struct start_sample {
  double ready_ms = 0;
  long rss_kib = 0;
};

// ready_when: "line:<text>" (the program or one of its children writes a line holding <text> to
// standard output or standard error), "db:<file>" (the file holds a schema_version row) or
// "file:<path>" (the path exists). Gives up after 30 s (ready_ms < 0).
start_sample measure_start(const std::vector<std::string>& argv, const std::string& ready_when);

}  // namespace velmor::bench
