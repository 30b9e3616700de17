#pragma once
// "billiard_save_text_file": the page hands over a text and a suggested file name; the operator
// picks the file; exactly that file is written with exactly that text. The window-free part lives
// here so that the unit tests can run it with a scripted chooser.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/command_router.h"

namespace velmor::host {

inline constexpr std::string_view save_text_file_cmd = "billiard_save_text_file";

// Asks where to save. nullopt: the operator cancelled. A failure text: no one could be asked.
using ask_path_fn = std::function<std::expected<std::optional<std::filesystem::path>, std::string>(
    std::string_view title, std::string_view suggested_name)>;

// Creates or truncates `path` and writes `text` to it, nothing else. The failure text names the
// file.
std::expected<void, std::string> write_text_file(const std::filesystem::path& path,
                                                 std::string_view text);

// A suggested name is shown to the chooser only: it must be a plain file name, no folder parts.
bool plain_file_name(std::string_view name);

// Registers the command as a blocking job: `ask` is called on a worker thread and may wait for the
// operator as long as it likes. Arguments: `text`, `suggestedName`, optional `title`.
// Answers {"status":"saved","path":…} or {"status":"cancelled"}.
void add_save_text_command(command_router& router, ask_path_fn ask);

}  // namespace velmor::host
