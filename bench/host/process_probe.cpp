#include "process_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <sqlite3.h>

namespace velmor::bench {

namespace {

// Each look takes a shared lock on the file, which makes a writer wait; the caller looks rarely
// enough that the host's start-up is not slowed by it.
bool db_ready(const std::string& file) {
  std::error_code ec;
  if (std::filesystem::file_size(file, ec) == 0 || ec) return false;
  sqlite3* db = nullptr;
  bool ready = false;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM schema_version LIMIT 1", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      ready = sqlite3_step(stmt) == SQLITE_ROW;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return ready;
}

// Resident set of pid and all its descendants, from /proc.
long tree_rss_kib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
    for (std::string line; std::getline(status, line);) {
      std::istringstream in(line);
      std::string key;
      in >> key;
      if (key == "PPid:") in >> parent[pid];
      if (key == "VmRSS:") in >> rss[pid];
    }
  }
  closedir(proc);
  long total = 0;
  for (const auto& [pid, kib] : rss) {
    for (pid_t p = pid; p > 1; p = parent.contains(p) ? parent[p] : 0) {
      if (p == root) {
        total += kib;
        break;
      }
    }
  }
  return total;
}

// Reads what is there on the pipe without waiting longer than `wait`; true once `text` was seen.
bool output_holds(int fd, std::string& seen, const std::string& text,
                  std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) {  // the program closed its output (it ended): nothing more will come
    std::this_thread::sleep_for(wait);
    return false;
  }
  seen.append(buf, static_cast<std::size_t>(n));
  if (seen.find(text) != std::string::npos) return true;
  // Keep only a tail long enough to hold a match split across two reads.
  if (seen.size() > text.size()) seen.erase(0, seen.size() - text.size());
  return false;
}

}  // namespace

start_sample measure_start(const std::vector<std::string>& argv, const std::string& ready_when) {
  using clock = std::chrono::steady_clock;
  const bool by_line = ready_when.starts_with("line:");
  const bool by_db = ready_when.starts_with("db:");
  const std::string what = ready_when.substr(ready_when.find(':') + 1);
  int out[2] = {-1, -1};
  if (by_line && pipe2(out, O_CLOEXEC) != 0) return {-1, 0};
  const auto t0 = clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // WebKit writes the page's console through its own log, on standard error.
    if (by_line) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  if (by_line) close(out[1]);
  start_sample s{-1, 0};
  std::string seen;
  while (clock::now() - t0 < std::chrono::seconds(30)) {
    const bool ready = by_line ? output_holds(out[0], seen, what, std::chrono::milliseconds(100))
                       : by_db ? db_ready(what)
                               : std::filesystem::exists(what);
    if (ready) {
      s.ready_ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
      // Let the page settle for a moment so the memory figure is the steady state after ready.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      s.rss_kib = tree_rss_kib(pid);
      break;
    }
    if (!by_line) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGTERM);
  if (by_line) close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  kill(-pid, SIGKILL);  // stragglers of the group
  // The next start must not share the machine with this one's web and network processes while
  // they are still going away.
  const auto ended = clock::now();
  while (kill(-pid, 0) == 0 && clock::now() - ended < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s;
}

}  // namespace velmor::bench
