/*
 * Closes files and folders to the group and others through the umask, explicit creation modes and
 * changes to what already exists. The umask in force at process start is read during static
 * initialisation, so user_umask gives the same value after restrict_new_files has replaced it. The
 * tree walk judges entries by symlink_status, which sees a link itself rather than its target.
 */
#include "host/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmor::host {

namespace fs = std::filesystem;

namespace {

constexpr auto others = fs::perms::group_all | fs::perms::others_all;

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

void tighten(const fs::path& entry, fs::file_status status) {
  std::error_code ignored;
  if (fs::is_directory(status)) {
    // The owner's rights are tested too: 0755 and 0500 both become 0700, while a folder already at
    // 0700 is not touched.
    if ((status.permissions() & (others | fs::perms::owner_all)) != fs::perms::owner_all)
      fs::permissions(entry, fs::perms::owner_all, fs::perm_options::replace, ignored);
  } else if ((status.permissions() & others) != fs::perms::none) {
    fs::permissions(entry, others, fs::perm_options::remove, ignored);
  }
}

}  // namespace

namespace {
// Read once before the first change: umask() can only be read by setting it.
const mode_t started_with = [] {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}();
}  // namespace

unsigned restrict_new_files() { return ::umask(077); }

unsigned user_umask() { return started_with; }

std::expected<void, std::string> make_private_tree(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (ec)
      return std::unexpected("cannot create " + quoted(dir.parent_path()) + ": " + ec.message());
    // EEXIST means something appeared here since the check above; the type test below decides
    // whether it will do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected("cannot create " + quoted(dir) + ": " + std::strerror(errno));
  }
  const auto top = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(top)) return std::unexpected(quoted(dir) + " is not a folder");
  tighten(dir, top);
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_symlink(status)) {
      it.disable_recursion_pending();
      continue;
    }
    // Comes before the iterator steps on, because that step enters the folder: one lacking owner
    // rights has them by then.
    tighten(it->path(), status);
  }
  return {};
}

std::expected<void, std::string> create_private_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // O_EXCL makes an existing file end up here, which counts as success and leaves its mode as it
  // was.
  if (errno == EEXIST) return {};
  return std::unexpected("cannot create " + quoted(file) + ": " + std::strerror(errno));
}

}  // namespace velmor::host
