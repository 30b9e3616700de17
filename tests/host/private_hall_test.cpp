// The hall PC's own files: private modes under a careless umask, the machine's default server, one
// window per configuration folder, and the help that opens no window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gio/gio.h>
#include <sqlite3.h>

#include "host/backup.h"
#include "host/cli.h"
#include "host/installed_server.h"
#include "host/link_opener.h"
#include "host/private_files.h"
#include "host/single_instance.h"
#include "host_fixture.h"

namespace fs = std::filesystem;
using velmor::host::single_instance;

namespace {

// lstat looks at the entry itself and does not follow a link. The mask drops the file type and
// keeps the permission bits with the set-ID and sticky bits, so a regular file of mode 0100600
// compares equal to 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The stream is a temporary, closed at the end of its statement, so the text is on file before the
// mode changes. Replacing the mode afterwards gives exactly the asked bits, whatever the umask
// took away at creation.
void write(const fs::path& p, const std::string& text, unsigned mode) {
  std::ofstream(p) << text;
  fs::permissions(p, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// Files made as Debian's default umask makes them, as an older version left them.
class private_files_test : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old one is kept and put back in TearDown. Under
  // 022 a new file gets at most 0644 and a folder 0755; a 0600 or 0700 seen below therefore comes
  // from the called code.
  void SetUp() override { saved_ = ::umask(022); }
  void TearDown() override { ::umask(saved_); }
  velmor::testing::temp_dir tmp;
  mode_t saved_ = 0;
};

}  // namespace

TEST_F(private_files_test, TightensAnExistingTreeAndMakesAMissingFolderPrivate) {
  const auto dir = tmp.path() / "config" / "app.velmor.billiard";
  fs::create_directories(dir / "backups");
  fs::permissions(dir, static_cast<fs::perms>(0755), fs::perm_options::replace);
  write(dir / "velmor.db", "rows", 0644);
  write(dir / "velmor.db-journal", "", 0664);
  write(dir / "backups" / "before-migration.db", "rows", 0644);
  // This one is already private and has to come out unchanged.
  write(dir / "mine.txt", "", 0600);
  // A link inside leads outside the tree: the file it names is not the program's to change.
  write(tmp.path() / "outside.txt", "", 0644);
  fs::create_symlink(tmp.path() / "outside.txt", dir / "link");

  ASSERT_TRUE(velmor::host::make_private_tree(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "backups"), 0700u);
  EXPECT_EQ(mode_of(dir / "velmor.db"), 0600u);
  EXPECT_EQ(mode_of(dir / "velmor.db-journal"), 0600u);
  EXPECT_EQ(mode_of(dir / "backups" / "before-migration.db"), 0600u);
  EXPECT_EQ(mode_of(dir / "mine.txt"), 0600u);
  EXPECT_EQ(mode_of(tmp.path() / "outside.txt"), 0644u);

  // Neither "data" nor the folder below it exists yet, so the call has to create both levels.
  const auto fresh = tmp.path() / "data" / "app.velmor.billiard";
  ASSERT_TRUE(velmor::host::make_private_tree(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  write(tmp.path() / "regular-file", "", 0644);
  // No folder can be made below a regular file. The failure carries a text with the path in it,
  // not just a false result.
  const auto blocked = velmor::host::make_private_tree(tmp.path() / "regular-file" / "config");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("regular-file"), std::string::npos) << blocked.error();
  // A regular file standing where the folder itself should be is refused as well.
  EXPECT_FALSE(velmor::host::make_private_tree(tmp.path() / "regular-file"));
}

TEST_F(private_files_test, BackupAndRestoreWriteFilesOnlyTheUserReads) {
  const auto config = tmp.path() / "config";
  fs::create_directories(config);
  const auto database = velmor::host::hall_database_path(config);
  {
    // The smallest database a restore accepts: the hall's tables, empty.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE schema_version (version INTEGER);"
                           "CREATE TABLE billiard_tables (id TEXT);"
                           "CREATE TABLE billiard_tariffs (id TEXT);"
                           "CREATE TABLE billiard_sessions (id TEXT);"
                           "CREATE TABLE billiard_reservations (id TEXT);"
                           "CREATE TABLE finance_transactions (id TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the backup, so no connection of the test still holds the file.
    sqlite3_close(db);
  }
  const auto copy = tmp.path() / "hall-backup.db";
  ASSERT_TRUE(velmor::host::backup_database(database, copy));
  EXPECT_EQ(mode_of(copy), 0600u);

  // Restored into a folder whose database is gone, the new database is private too.
  fs::remove(database);
  // Both calls take the hall's database first: the copy is the target in the backup and the source
  // here.
  ASSERT_TRUE(velmor::host::restore_database(database, copy));
  EXPECT_EQ(mode_of(database), 0600u);
}

TEST(installed_server, TheEnvironmentGoesOverTheFileAndCommentsAndJunkArePassedOver) {
  velmor::testing::temp_dir tmp;
  const auto file = tmp.path() / "server";
  // The comment, the empty line and the line of blanks are passed over. The first line left is the
  // answer, trimmed of its surrounding blanks, and the second address is not looked at.
  std::ofstream(file) << "# The hall's cloud\n\n   \n  http://192.168.1.20:8787  \n"
                      << "https://second.example.com\n";
  std::string warning;
  // Null stands for a variable that is not set.
  auto read = velmor::host::read_installed_server(nullptr, file, &warning);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->address, "http://192.168.1.20:8787");
  EXPECT_EQ(read->origin, file.string());
  EXPECT_EQ(warning, "");

  read = velmor::host::read_installed_server(" cloud.example.com ", file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->address, "cloud.example.com");
  EXPECT_EQ(read->origin, "VELMOR_API_URL");
  // Set but blank, the variable leaves the file in charge.
  EXPECT_EQ(velmor::host::read_installed_server("  ", file)->address, "http://192.168.1.20:8787");

  // The escape byte makes the value unusable: the file's address is taken instead, and the warning
  // names the variable so that the fallback is not silent.
  read = velmor::host::read_installed_server("http://x\x1b[2J", file, &warning);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->address, "http://192.168.1.20:8787");
  EXPECT_NE(warning.find("VELMOR_API_URL"), std::string::npos) << warning;

  EXPECT_FALSE(velmor::host::read_installed_server(nullptr, tmp.path() / "missing"));
  // Opening the stream truncates the file, so the addresses written earlier are gone.
  std::ofstream(file) << "# only comments\n";
  EXPECT_FALSE(velmor::host::read_installed_server(nullptr, file));
  std::ofstream(file) << std::string(5000, 'a') << "\n";
  // The text about the variable is still in the string; cleared, it cannot be mistaken for the one
  // about the long line.
  warning.clear();
  EXPECT_FALSE(velmor::host::read_installed_server(nullptr, file, &warning));
  EXPECT_NE(warning.find("2000"), std::string::npos) << warning;
}

TEST(installed_server, TheScriptHandsTheTextOverAsOneJsonString) {
  const auto script = velmor::host::installed_server_script("x\"); alert(1); (\"</script>");
  // Each quote inside the text gains a backslash, so the string literal ends only at the last
  // quote and the words between stay data.
  EXPECT_NE(script.find(R"("x\"); alert(1); (\"</script>")"), std::string::npos) << script;
  EXPECT_TRUE(script.starts_with("Object.defineProperty(window, \"__VELMOR_INSTALLED_SERVER__\""));
}

TEST(single_instance, ASecondStartOnTheSameFolderIsForwardedWithItsStartupId) {
  velmor::testing::temp_dir tmp;
  // This claim has to stay alive through the loop below, for the later starts are forwarded to it.
  const auto first = single_instance::claim(tmp.path().string(), "");
  ASSERT_EQ(first->which(), single_instance::role::primary) << first->note();
  std::vector<std::string> presented;
  first->on_present([&](const std::string& id) { presented.push_back(id); });

  // Another folder (another XDG_CONFIG_HOME) has a window of its own.
  velmor::testing::temp_dir other;
  // The claim is a temporary and is given up at the end of the statement.
  EXPECT_EQ(single_instance::claim(other.path().string(), "")->which(),
            single_instance::role::primary);

  // A start without a startup id is forwarded too, and the empty id arrives as it is.
  for (const std::string id : {"launcher-42_TIME123", ""}) {
    const auto second = single_instance::claim(tmp.path().string(), id);
    EXPECT_EQ(second->which(), single_instance::role::forwarded);
    EXPECT_NE(second->note().find("brought forward"), std::string::npos) << second->note();
    const std::size_t want = presented.size() + 1;
    // The request is delivered through GLib's default main context, which nobody else runs here.
    // The loop turns it without blocking, for at most 200 rounds of 5 ms, so a lost request fails
    // the assertion after about a second and does not hang.
    for (int i = 0; i < 200 && presented.size() < want; ++i)
      g_main_context_iteration(nullptr, FALSE), g_usleep(5000);
    ASSERT_EQ(presented.size(), want);
    EXPECT_EQ(presented.back(), id);
  }

  // Released (the window closed), the folder's next start takes the window itself.
  first->release();
  EXPECT_EQ(single_instance::claim(tmp.path().string(), "")->which(),
            single_instance::role::primary);
  // Without a folder there is nothing to lock: the window opens alone.
  EXPECT_EQ(single_instance::claim((tmp.path() / "missing").string(), "")->which(),
            single_instance::role::alone);
}

TEST(help, NamesTheWindowsOptionsAndEveryCommandAndOpensNothing) {
  // In the last form "--help" stands where the backup's file name would, and must still be read as
  // a call for help.
  for (const auto& args : {std::vector<std::string_view>{"--help"}, {"-h"}, {"backup", "--help"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(velmor::host::run_cli(args, out, err), 0);
    EXPECT_EQ(err.str(), "");
    for (const char* named :
         {"--automation", "--version", "backup FILE", "restore FILE", "light --driver ID",
          "serial-ports", "/etc/velmor-billiard/server", "VELMOR_API_URL", "check [FILE]"}) {
      EXPECT_NE(out.str().find(named), std::string::npos) << named;
    }
  }
}

TEST_F(private_files_test, ALinkOpensInAProgramWithTheUsersOwnUmask) {
  // The recorder stands in for the desktop's handler and writes the umask it was started with.
  const auto bin = tmp.path() / "bin";
  fs::create_directories(bin);
  const auto record = tmp.path() / "umask.txt";
  // The script writes under a ".part" name and renames it when done, so the loop that waits for
  // the final name cannot read a half-written file.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\numask > '" << record.string() << ".part' && mv '"
                                  << record.string() << ".part' '" << record.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Copied into a string, because the pointer from getenv may no longer hold after setenv.
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  const unsigned before = velmor::host::restrict_new_files();
  // The recorder's folder comes first in PATH, so it is found before the desktop's own xdg-open.
  const auto opened = velmor::host::open_url("https://example.com/");
  ::umask(before);
  ::setenv("PATH", old_path.c_str(), 1);
  // Checked only after the umask and PATH are back: a failed ASSERT leaves the test at once and
  // would otherwise keep them changed for the tests that follow.
  ASSERT_TRUE(opened) << opened.error();
  for (int i = 0; i < 200 && !fs::exists(record); ++i) g_usleep(10000);
  std::string printed;
  std::ifstream(record) >> printed;
  // The shell prints the umask in octal, hence base 8: "0022" reads as 18, which is 022. If the
  // recorder never ran, the string is empty and stoul throws, which fails the test.
  EXPECT_EQ(std::stoul(printed, nullptr, 8), velmor::host::user_umask());
}
