/*
 * Writes a text to the file the operator picks. The command checks its arguments first, so a
 * malformed call fails without a chooser appearing, then blocks in `ask` and passes the chosen
 * path to write_text_file. The suggested name only goes to the chooser; the path written is the
 * one `ask` returned.
 */
#include "host/save_text_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "host/command_args.h"

namespace velmor::host {

namespace json = boost::json;

namespace {

class fd_handle {
 public:
  explicit fd_handle(int fd) : fd_(fd) {}
  fd_handle(const fd_handle&) = delete;
  fd_handle& operator=(const fd_handle&) = delete;
  ~fd_handle() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now so that a failing close (a full disk on a network file system) is reported.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// The error number comes in as an argument, so building the text cannot change it first.
std::string failure(const std::filesystem::path& path, int err) {
  return "Could not write " + path.string() + ": " + std::strerror(err);
}

}  // namespace

std::expected<void, std::string> write_text_file(const std::filesystem::path& path,
                                                 std::string_view text) {
  // The mode applies to a new file only, narrowed by the umask; an existing file is emptied and
  // keeps its rights.
  fd_handle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(failure(path, errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(path, errno));
    }
    // A write may take only part: if 4096 of 10000 bytes went out, the next round offers the
    // remaining 5904. An empty text skips the loop and leaves an empty file.
    done += static_cast<std::size_t>(n);
  }
  if (fd.close() != 0) return std::unexpected(failure(path, errno));
  return {};
}

bool plain_file_name(std::string_view name) {
  // "report.csv" passes; "a/report.csv" and ".." do not. A NUL byte is refused because it would
  // cut the name short as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void add_save_text_command(command_router& router, ask_path_fn ask) {
  router.add_blocking(
      std::string(save_text_file_cmd),
      [ask = std::move(ask)](const json::object& args) -> command_result {
        auto text = arg_string(args, "text", save_text_file_cmd);
        if (!text) return std::unexpected(text.error());
        auto suggested = arg_string(args, "suggestedName", save_text_file_cmd);
        if (!suggested) return std::unexpected(suggested.error());
        auto title = arg_optional_string(args, "title", save_text_file_cmd);
        if (!title) return std::unexpected(title.error());
        if (!plain_file_name(*suggested)) {
          return std::unexpected("invalid args `suggestedName` for command `" +
                                 std::string(save_text_file_cmd) +
                                 "`: a file name without folders is expected");
        }
        auto chosen = ask(title->value_or("Save"), *suggested);
        if (!chosen) return std::unexpected(chosen.error());
        // The outer layer says whether anyone could be asked, the inner one whether a file was
        // chosen; cancelling is an answer, not a failure.
        if (!*chosen) return json::value(json::object{{"status", "cancelled"}});
        if (auto written = write_text_file(**chosen, *text); !written)
          return std::unexpected(written.error());
        return json::value(json::object{{"status", "saved"}, {"path", (*chosen)->string()}});
      });
}

}  // namespace velmor::host
