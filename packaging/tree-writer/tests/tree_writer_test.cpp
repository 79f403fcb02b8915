// The version files and packages the tree writer makes, read back and
// applied by the update library itself: what the update processor will do
// with them on an installation.
#include <treewriter/tree_writer.h>

#include <swupdate/compressor.h>
#include <swupdate/exception.h>
#include <swupdate/file_tools.h>
#include <swupdate/processor.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using treewriter::bytes;
using treewriter::component;

struct temp_folder {
  temp_folder() {
    char pattern[] = "/tmp/quorlix-treewriter-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~temp_folder() {
    ::nftw(path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  std::string path;
};

void put(const std::string& root, const std::string& path, const std::string& content, mode_t mode = 0644) {
  const std::string full = root + "/" + path;
  for (std::size_t slash = full.find('/', root.size() + 1); slash != std::string::npos;
       slash = full.find('/', slash + 1))
    ::mkdir(full.substr(0, slash).c_str(), 0755);
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  ::chmod(full.c_str(), mode);
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::string& path, const bytes& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// An installation as the install step lays it out, at `version`.
void install_tree(const std::string& root, int version) {
  put(root, "quorlix-sup-processor", "processor", 04755);
  put(root, "quorlix-uninstaller", "uninstaller", 04755);
  put(root, "quorlix-gui.app/Contents/MacOS/quorlix-gui", "gui " + std::to_string(version), 0755);
  put(root, "docs/help/simple.htm", "<p>simple</p>");
  put(root, "user_default/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:3887\n");
  put(root, "quorlix-redir", "redirector", 0755);
  put(root, "quorlix-redir-bs", "bootstrap", 0755);
  ::mkdir((root + "/updates").c_str(), 0755);
  put(root, "backup/client/000100/quorlix-sup-processor", "saved");
  put(root, "quorlix-sup.journal", "not ours to list");
  treewriter::write_version_files(root, version);
}

// Two installations at version 100 side by side under t: the old one and
// the one made into the next version.
struct two_trees {
  explicit two_trees(const temp_folder& t) : old_root(t.path + "/old"), new_root(t.path + "/new") {
    ::mkdir(old_root.c_str(), 0755);
    ::mkdir(new_root.c_str(), 0755);
    install_tree(old_root, 100);
    install_tree(new_root, 100);
  }
  const std::string old_root, new_root;
};

// Every entry of a component's files below root: type, mode, content.
std::map<std::string, std::string> snapshot(const std::string& root, component c) {
  std::map<std::string, std::string> out;
  for (const treewriter::entry& e : treewriter::list_component(root, c)) {
    struct stat st {};
    ::lstat((root + "/" + e.path).c_str(), &st);
    out[e.path] = std::to_string(st.st_mode) + (e.folder ? "" : ":" + read(root + "/" + e.path));
  }
  return out;
}

int check(const std::string& folder, const std::string& version_file) {
  sw_update::processor p;
  bytes data;
  sw_update::file_tools().read_file(version_file, data, 0);
  p.load_package(data);
  try {
    p.check_files(folder);
  } catch (const sw_update::exception& e) {
    return e.get_code();
  }
  return p.get_new_version();
}

TEST(TreeWriter, ComponentsSplitTheInstallationAndLeaveTheProcessorsOwnFilesOut) {
  const struct {
    const char* path;
    std::optional<component> expected;
  } cases[] = {
      {"quorlix-gui.app/Contents/MacOS/quorlix-gui", component::client},
      {"quorlix-sup-processor", component::client},
      {"quorlix-system.ver", component::client},
      {"quorlix-msg.app/Contents/MacOS/quorlix-msg", component::client},
      {"user_default/AUTHkey.db", component::client},
      {"quorlix-redir", component::system},
      {"quorlix-redir-bs", component::system},
      {"quorlix-client.ver", std::nullopt},
      {"updates/a.sup", std::nullopt},
      {"backup/client/000100/quorlix-sup-processor", std::nullopt},
      {"tmp", std::nullopt},
      {"quorlix-sup.journal", std::nullopt},
      {"quorlix-redirector", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(treewriter::component_of(c.path), c.expected) << c.path;
}

TEST(TreeWriter, VersionFilesPassTheProcessorsChecksAndCatchAChange) {
  temp_folder t;
  install_tree(t.path, 100);
  EXPECT_EQ(check(t.path, t.path + "/quorlix-client.ver"), 100);
  EXPECT_EQ(check(t.path, t.path + "/quorlix-system.ver"), 100);

  // Each component's digests are its own: a changed daemon fails the system
  // check only; a changed system version file fails the client's.
  put(t.path, "quorlix-redir", "replaced", 0755);
  EXPECT_EQ(check(t.path, t.path + "/quorlix-client.ver"), 100);
  EXPECT_EQ(check(t.path, t.path + "/quorlix-system.ver"), 403);
  put(t.path, "quorlix-system.ver", "other");
  EXPECT_EQ(check(t.path, t.path + "/quorlix-client.ver"), 403);
  // A listed file gone: its digest cannot be taken (the file tools' 101).
  treewriter::write_version_files(t.path, 100);
  ::unlink((t.path + "/docs/help/simple.htm").c_str());
  EXPECT_EQ(check(t.path, t.path + "/quorlix-client.ver"), 101);
}

TEST(TreeWriter, ALinkInTheInstallationIsRefused) {
  temp_folder t;
  install_tree(t.path, 100);
  ASSERT_EQ(::symlink("/etc/passwd", (t.path + "/docs/help/link.htm").c_str()), 0);
  EXPECT_THROW(treewriter::write_version_files(t.path, 100), std::runtime_error);
}

// The staged tree the normal run builds: the listed entries and the
// component's own version file, copied by the library.
void stage(const std::string& installation, const std::string& staged, component c) {
  const std::string own = c == component::client ? "quorlix-client.ver" : "quorlix-system.ver";
  ::mkdir(staged.c_str(), 0755);
  sw_update::processor p;
  bytes data;
  sw_update::file_tools().read_file(installation + "/" + own, data, 0);
  p.load_package(data);
  p.copy_files(installation, staged);
  sw_update::file_tools().copy_file(installation + "/" + own, staged + "/" + own);
}

TEST(TreeWriter, APackageAppliedByTheLibraryGivesTheNewTreeWithItsModes) {
  temp_folder t;
  const two_trees trees(t);
  const std::string& old_root = trees.old_root;
  const std::string& new_root = trees.new_root;
  // The engine's program, installed after the version files were written:
  // not listed, so not in the staged tree either.
  put(old_root, "quorlix-mail", "engine", 0755);
  // 000101: the GUI changes, a help page goes, a page comes in a new folder,
  // the uninstaller keeps its content but loses its set-user-id bit, the
  // processor keeps its bit, and the bootstrap changes.
  put(new_root, "quorlix-gui.app/Contents/MacOS/quorlix-gui", "gui 101", 0755);
  ::unlink((new_root + "/docs/help/simple.htm").c_str());
  put(new_root, "docs/guide/start.htm", "<p>new</p>", 0640);
  ::chmod((new_root + "/quorlix-uninstaller").c_str(), 0755);
  put(new_root, "quorlix-redir-bs", "bootstrap 101", 04750);
  treewriter::write_version_files(new_root, 101);

  for (const component c : {component::client, component::system}) {
    const std::string name = c == component::client ? "client" : "system";
    const std::string staged = t.path + "/staged-" + name, built = t.path + "/built-" + name;
    stage(old_root, staged, c);
    write(t.path + "/" + name + ".pkg", treewriter::update_package(old_root, new_root, c, 100, 101));
    sw_update::processor p;
    bytes data;
    sw_update::file_tools().read_file(t.path + "/" + name + ".pkg", data, 0);
    p.load_package(data);
    EXPECT_EQ(p.get_old_version(), 100);
    EXPECT_EQ(p.get_new_version(), 101);
    ::testing::internal::CaptureStderr();
    p.apply_package(staged, built, built + "/patch-applied-client.000101");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(snapshot(built, c), snapshot(new_root, c)) << name;
    // The built tree carries the new version files the apply run uses.
    const std::string own = c == component::client ? "quorlix-client.ver" : "quorlix-system.ver";
    EXPECT_EQ(read(built + "/" + own), read(new_root + "/" + own));
    EXPECT_EQ(check(built, built + "/" + own), 101) << name;
  }
}

// A package an update processor would refuse as damaged (it inflates
// packages to at most 256 MiB) is not written: the tool says why, before
// it reads the files.
TEST(TreeWriter, APackageTooLargeForTheProcessorIsRefusedWithItsReason) {
  temp_folder t;
  const two_trees trees(t);
  const std::string& old_root = trees.old_root;
  const std::string& new_root = trees.new_root;
  put(new_root, "docs/help/big.bin", "");
  ASSERT_EQ(::truncate((new_root + "/docs/help/big.bin").c_str(),
                       static_cast<off_t>(sw_update::max_inflated_size) + 1),
            0);
  treewriter::write_version_files(new_root, 101);
  try {
    (void)treewriter::update_package(old_root, new_root, component::client, 100, 101);
    ADD_FAILURE() << "a package over the processor's limit was made";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("an update processor takes at most 268435456 bytes"), std::string::npos)
        << e.what();
  }
}

}  // namespace
