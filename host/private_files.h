#pragma once
// The hall's files are the business's money records and the signed-in cloud session: on a PC that
// several logins share they belong to the user who runs the program alone. Its folders are 0700
// and its files 0600, whatever the umask; folders and files left readable by an older version are
// tightened at start.
#include <expected>
#include <filesystem>
#include <string>

namespace velmor::host {

// Files the program creates from now on (and the web view's processes it starts) are private to
// the user: the process umask becomes 077. Returns the umask it replaced.
unsigned restrict_new_files();

// The umask the process started with (the current one before restrict_new_files), for programs it
// starts on the user's behalf (a browser for a link), which keep the user's own habits.
unsigned user_umask();

// Creates `dir` (and missing parents) as a 0700 folder, and takes the
// group's and others' rights off `dir` and everything inside it. Symbolic links are left alone and
// never followed. Fails only when `dir` cannot be made or is no folder; an entry inside that cannot
// be changed is skipped.
std::expected<void, std::string> make_private_tree(const std::filesystem::path& dir);

// Creates `file` empty with mode 0600 when it does not exist, so that a library opening it later
// (SQLite takes the umask's mode) finds it private. An existing file keeps its contents.
std::expected<void, std::string> create_private_file(const std::filesystem::path& file);

}  // namespace velmor::host
