/*
 * Checks the comparison of a runtime folder with its manifest, and the lookup that finds the
 * runtime through TVL_RIFE_DIR. The comparison tests build a table with table_for and pass it in,
 * so each can use its own folder. The lookup takes no table and relies on the one of the process,
 * so its tests call process_app() first to put a matching manifest in place. In both groups the
 * runtime is made afresh and has to be accepted before a change to it may count as the reason for
 * a refusal.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interpolation/trusted_runtime.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "runtime/tool_paths.hpp"
#include "support/media.hpp"
#include "support/rife_runtime.hpp"
#include "support/test_util.hpp"

namespace ip = tvl::interpolation;
using tvl::test::TempDir;

namespace {

// Replaces what was there. The temporary stream closes at the end of the statement, so the content
// can be read by the next check.
void write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void append(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

// A table read from a manifest generated for `runtime`.
ip::TrustedRifeTable table_for(const TempDir& app, const std::string& runtime,
                               const std::vector<std::string>& files = tvl::test::rife_runtime_files()) {
  // The manifest records the files as they are now, so a test has to call this before it changes
  // the runtime. The word "p" must be the same in both calls for the entries to be found.
  write(app.file("macos-rife-manifest.json"), tvl::test::rife_manifest_for(runtime, files, "p"));
  return ip::load_trusted_rife_table(app.path(), "p");
}

// The process's own app folder: its manifest trusts the runtime made here.
// Set before anything reads the process table.
struct ProcessApp {
  TempDir app{"tvl_rife_app_"};
  std::string runtime = app.file("runtime");
  // The runtime comes first because the manifest is made from its files, and the folder is named
  // last, when both are complete.
  ProcessApp() {
    tvl::test::make_rife_runtime(runtime);
    write(app.file("macos-rife-manifest.json"),
          tvl::test::rife_manifest_for(runtime, tvl::test::rife_runtime_files(), ip::current_rife_platform_word()));
    tvl::runtime::set_backend_dir(app.path());
  }
};

const ProcessApp& process_app() {
  // Made on first use and kept to the end of the process, because the lookup tests share its
  // runtime.
  static const ProcessApp app;
  return app;
}

}  // namespace

TEST(TrustedRuntime, IntactRuntimeMatches) {
  TempDir app, root;
  tvl::test::make_rife_runtime(root.path());
  const ip::TrustedRifeTable table = table_for(app, root.path());
  // The order of the manifest is kept, which a map of files alone would not show.
  ASSERT_EQ(table.order, tvl::test::rife_runtime_files());
  EXPECT_TRUE(ip::matches_trusted_rife_manifest(root.path(), table));
  // Optional files are accepted at the top only.
  write(root.file("LICENSE"), "MIT");
  write(root.file(".tvl-ready.json"), "{}");
  EXPECT_TRUE(ip::matches_trusted_rife_manifest(root.path(), table));
  // A runtime folder reached through a link is accepted.
  TempDir links;
  ASSERT_EQ(::symlink(root.path().c_str(), links.file("via").c_str()), 0);
  // Only the folder itself may be reached through a link. Links inside it are refused, as the next
  // test shows.
  EXPECT_TRUE(ip::matches_trusted_rife_manifest(links.file("via"), table));
  // An empty table trusts nothing.
  EXPECT_FALSE(ip::matches_trusted_rife_manifest(root.path(), ip::TrustedRifeTable{}));
}

TEST(TrustedRuntime, TamperedRuntimesFail) {
  struct Case {
    const char* name;
    // Receives the runtime's path and changes the files in place.
    std::function<void(const std::string& root)> tamper;
  };
  // The rows cover additions, changed content, missing files, links and folders. Some leave every
  // listed file intact, so checking just the listed files would not catch them.
  const std::vector<Case> cases = {
      {"extra file at the top", [](const std::string& r) { write(r + "/notes.txt", "x"); }},
      {"hidden extra file", [](const std::string& r) { write(r + "/rife-v4.6/.DS_Store", "x"); }},
      {"optional name inside the model folder", [](const std::string& r) { write(r + "/rife-v4.6/LICENSE", "x"); }},
      {"one appended byte", [](const std::string& r) { append(r + "/rife-v4.6/flownet.bin", "Z"); }},
      {"one changed byte, same size",
       [](const std::string& r) {
         // Opening for both reading and writing keeps the content, where writing alone would empty
         // the file. The size stays the same, so only the digest can tell the difference.
         std::fstream f(r + "/rife-v4.6/flownet.bin", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('\x5b');
       }},
      {"listed file missing", [](const std::string& r) { ::unlink((r + "/rife-v4.6/flownet.param").c_str()); }},
      {"symlink to a listed file",
       [](const std::string& r) { ::symlink((r + "/rife-v4.6/flownet.bin").c_str(), (r + "/alias.bin").c_str()); }},
      {"listed file replaced by a symlink",
       [](const std::string& r) {
         ::rename((r + "/rife-v4.6/flownet.bin").c_str(), (r + "/../flownet.bin").c_str());
         ::symlink((r + "/../flownet.bin").c_str(), (r + "/rife-v4.6/flownet.bin").c_str());
       }},
      {"dangling symlink", [](const std::string& r) { ::symlink("/nonexistent", (r + "/gone").c_str()); }},
      {"extra folder", [](const std::string& r) { tvl::fs::make_dirs(r + "/extra"); }},
      {"folder inside the model folder", [](const std::string& r) { tvl::fs::make_dirs(r + "/rife-v4.6/sub"); }},
  };
  for (const Case& c : cases) {
    TempDir app, holder;
    // One level below the temporary folder, so that the row that moves a file to "/../" leaves the
    // runtime but still stays inside the holder.
    const std::string root = holder.file("rt");
    tvl::test::make_rife_runtime(root);
    const ip::TrustedRifeTable table = table_for(app, root);
    // Shows that the untouched runtime matches, so the refusal below is due to the change alone.
    ASSERT_TRUE(ip::matches_trusted_rife_manifest(root, table)) << c.name;
    c.tamper(root);
    EXPECT_FALSE(ip::matches_trusted_rife_manifest(root, table)) << c.name;
  }
}

TEST(TrustedRuntime, ManifestValuesAreComparedExactly) {
  TempDir app, root;
  tvl::test::make_rife_runtime(root.path());
  const ip::TrustedRifeTable good = table_for(app, root.path());
  // Copies the good table and swaps a single entry. The files on disk stay as they are, so each
  // result depends only on that entry's values.
  auto with = [&](const std::string& path, const tvl::Json& size, const tvl::Json& digest) {
    ip::TrustedRifeTable t = good;
    t.files[path] = ip::TrustedRifeFile{size, digest};
    return t;
  };
  const std::string bin = "rife-v4.6/flownet.bin";
  const std::string digest = good.files.at(bin).sha256.get<std::string>();
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(ip::matches_trusted_rife_manifest(root.path(), with(bin, 4096, upper)));       // capitals
  EXPECT_FALSE(ip::matches_trusted_rife_manifest(root.path(), with(bin, 4095, digest)));      // wrong size
  EXPECT_FALSE(ip::matches_trusted_rife_manifest(root.path(), with(bin, "4096", digest)));    // size as text
  // JSON numbers are compared by value, so a whole number written as a float is equal. The same
  // digits as text are not.
  EXPECT_TRUE(ip::matches_trusted_rife_manifest(root.path(), with(bin, 4096.0, digest)));     // 4096.0 == 4096
  EXPECT_FALSE(ip::matches_trusted_rife_manifest(root.path(), with(bin, 4096, tvl::Json())));  // digest null

  // A repeated path: the later element's values count.
  const std::string runtime_files = tvl::test::rife_manifest_for(root.path(), tvl::test::rife_runtime_files(), "p");
  tvl::Json doc = tvl::pyjson::loads(runtime_files);
  // A copy of the third entry, so the path and digest stay the same and only the size is wrong.
  tvl::Json wrong = doc["files"][2];
  wrong["size"] = 1;
  doc["files"].insert(doc["files"].begin() + 2, wrong);  // wrong first, right later
  write(app.file("macos-rife-manifest.json"), tvl::pyjson::dumps(doc));
  EXPECT_TRUE(ip::matches_trusted_rife_manifest(root.path(), ip::load_trusted_rife_table(app.path(), "p")));
  // Both entries are still present and only their order changes, so the opposite result shows that
  // the later one decides.
  std::swap(doc["files"][2], doc["files"][3]);  // right first, wrong later
  write(app.file("macos-rife-manifest.json"), tvl::pyjson::dumps(doc));
  EXPECT_FALSE(ip::matches_trusted_rife_manifest(root.path(), ip::load_trusted_rife_table(app.path(), "p")));
}

TEST(TrustedRuntime, LookupReadsTheVariableEveryCall) {
  const ProcessApp& app = process_app();
  // The cast gives all three elements one type; a bare nullptr would keep the list from being
  // deduced.
  for (const char* blank : {static_cast<const char*>(nullptr), "", "   "}) {
    tvl::test::ScopedEnv env("TVL_RIFE_DIR", blank);
    EXPECT_FALSE(ip::get_rife_executable().has_value());
  }
  {
    // Blanks at both ends, a "." part and a closing slash must all disappear, since the paths
    // below are compared as plain text.
    tvl::test::ScopedEnv env("TVL_RIFE_DIR", "  " + app.runtime + "/./  ");
    const auto runtime = ip::get_rife_executable();
    ASSERT_TRUE(runtime.has_value());
    EXPECT_EQ(runtime->rife_exe, app.runtime + "/rife-ncnn-vulkan");
    EXPECT_EQ(runtime->model_dir, app.runtime + "/rife-v4.6");
  }
  // A relative value is taken against the working folder.
  const std::string saved = tvl::paths::abspath(".");
  // The working folder belongs to the whole process, so it is saved above and put back at the end
  // for later tests.
  ASSERT_EQ(::chdir(app.app.path().c_str()), 0);
  {
    tvl::test::ScopedEnv env("TVL_RIFE_DIR", "runtime");
    const auto runtime = ip::get_rife_executable();
    ASSERT_TRUE(runtime.has_value());
    EXPECT_EQ(runtime->model_dir, app.runtime + "/rife-v4.6");
  }
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

TEST(TrustedRuntime, LookupRefusesIncompleteShapesAndChangedFiles) {
  const ProcessApp& app = process_app();
  TempDir other;
  {
    // No executable; a model folder that is a file.
    tvl::fs::make_dirs(other.file("no_exe/rife-v4.6"));
    // The model folder is there and the executable is not. The next block has both names, but the
    // model is a plain file.
    tvl::test::ScopedEnv env("TVL_RIFE_DIR", other.file("no_exe"));
    EXPECT_FALSE(ip::get_rife_executable().has_value());
  }
  {
    tvl::fs::make_dirs(other.file("model_file"));
    write(other.file("model_file/rife-ncnn-vulkan"), "x");
    write(other.file("model_file/rife-v4.6"), "x");
    tvl::test::ScopedEnv env("TVL_RIFE_DIR", other.file("model_file"));
    EXPECT_FALSE(ip::get_rife_executable().has_value());
  }
  {
    // A copy of the trusted runtime with one more file is refused; the
    // process table is the one manifest beside the program.
    const std::string copy = other.file("copy");
    tvl::test::make_rife_runtime(copy);
    tvl::test::ScopedEnv env("TVL_RIFE_DIR", copy);
    // The manifest describes content and not a place, so an identical copy in another folder is
    // accepted.
    EXPECT_TRUE(ip::get_rife_executable().has_value());
    write(copy + "/extra.txt", "x");
    // The variable has not changed since the accepted lookup, so the files must have been checked
    // again.
    EXPECT_FALSE(ip::get_rife_executable().has_value());
  }
  // The table still holds its three files: pointing the variable at other folders does not alter
  // it.
  EXPECT_EQ(ip::trusted_rife_files().size(), 3u);
  (void)app;
}
