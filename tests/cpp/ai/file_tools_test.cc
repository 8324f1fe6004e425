/*
 * Runs the file read, file write and directory list tools against real directories and checks
 * results, exact error texts and what is left on disk. The fixture builds two allowed roots, a
 * sibling whose name extends the first root's name, and a directory outside both. Tests place
 * files and links there with the helpers, call a tool with JSON arguments, then look at the file
 * system directly. The last two tests race a second thread against the tools to show that
 * confinement holds while names change under them.
 */
#include "ai/file_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ai/json_test_util.h"
#include "sql/json/json.h"

namespace quorvel::ai {
namespace {

using sql::JsonValue;
namespace fs = std::filesystem;

JsonValue path_args(const std::string& path) {
  JsonValue o = JsonValue::object();
  o.as_object().put("path", JsonValue::string(path));
  return o;
}
// Extends path_args, so calling path_args alone yields a write call that lacks 'contents', which
// the write tests use on purpose.
JsonValue write_args(const std::string& path, const std::string& contents) {
  JsonValue o = path_args(path);
  o.as_object().put("contents", JsonValue::string(contents));
  return o;
}

// The stream is a temporary that is flushed and closed at the end of the statement, so the bytes
// are visible to the tools when this returns.
void put_file(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}
// A file that cannot be opened reads as an empty string, so an expected "" does not by itself
// prove that the file exists.
std::string get_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory, on tmpfs where there is one: the write tests flush.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                       "/qv-ai-XXXXXX";
    // mkdtemp fills in the X characters inside the buffer it is given, hence the mutable string
    // and data().
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing. remove_all deletes symbolic
    // links themselves and does not follow them, so the links planted by the tests are harmless
    // here.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Roots a, b and the prefix sibling ab beside them, plus a directory outside
// every root holding a secret.
class FileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tools report resolved paths, so the expected strings must be built from a resolved base
    // as well. Otherwise a temporary directory reached through a link would make the comparisons
    // fail.
    base = fs::canonical(tmp.path()).string();
    for (const char* d : {"a", "b", "ab", "outside"}) fs::create_directory(base + "/" + d);
    a = base + "/a";
    b = base + "/b";
    outside = base + "/outside";
    put_file(outside + "/secret.txt", "SECRET");
  }
  // The order matters: relative names are looked up in a before b.
  std::vector<std::string> roots() const { return {a, b}; }

  // Owns the tree on disk. GoogleTest builds a new fixture object for each test, so files made by
  // one test are gone before the next.
  TempDir tmp;
  std::string base, a, b, outside;
};

// A success is rendered as "<ok: ...>", so a call that should have failed shows its result in the
// mismatch instead of reading an absent error.
std::string failure(const ToolResult<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().text(); }

TEST_F(FileTools, ReadTriesRootsInOrder) {
  FileReadTool tool(roots());
  put_file(b + "/x.txt", "from b");
  EXPECT_EQ(tool.call(path_args("x.txt")).value(), "from b");
  // The same relative name now exists under both roots and the earlier root wins. The absolute
  // path below still reaches the copy in b.
  put_file(a + "/x.txt", "from a");
  EXPECT_EQ(tool.call(path_args("x.txt")).value(), "from a");
  EXPECT_EQ(tool.call(path_args(b + "/x.txt")).value(), "from b");
  EXPECT_EQ(failure(tool.call(path_args("missing.txt"))),
            "tool file_read failed: missing.txt did not resolve inside an allowed root; give an absolute path or one "
            "relative to [\"" + a + "\", \"" + b + "\"]");
  EXPECT_EQ(failure(FileReadTool(std::vector<std::string>{}).call(path_args("x.txt"))),
            "tool file_read failed: x.txt did not resolve inside an allowed root; give an absolute path or one "
            "relative to []");
  EXPECT_EQ(failure(tool.call(parse("{}"))), "bad arguments for file_read: missing string 'path'");
  // A path made only of dots is refused by its form, whereas the absolute path of a root, two
  // lines on, is refused because it is a directory. The two messages must stay distinct.
  EXPECT_EQ(failure(tool.call(path_args("."))) ,
            "bad arguments for file_read: path must name a file (it was empty or only '.'/'..')");
  EXPECT_EQ(failure(tool.call(path_args(a))), "bad arguments for file_read: path is a directory, not a file");
}

TEST_F(FileTools, HostilePathsStayInside) {
  put_file(base + "/ab/f", "sibling");
  // Four links inside root a: to a file outside, to a directory outside, to a file in the other
  // root, and to nothing. The first two must be refused, the third is allowed, and the last does
  // not resolve. symlink stores only the name, so in_b.txt may be created afterwards.
  symlink((outside + "/secret.txt").c_str(), (a + "/out_link").c_str());
  symlink(outside.c_str(), (a + "/out_dir").c_str());
  symlink((b + "/in_b.txt").c_str(), (a + "/to_b").c_str());
  symlink((a + "/nothing").c_str(), (a + "/dangling").c_str());
  put_file(b + "/in_b.txt", "in b");

  FileReadTool reader(roots());
  ListDirTool lister(roots());
  const std::string outside_err = "path outside allowed roots";
  struct Case {
    std::string path;
    std::string detail;  // of a Failed error
  };
  // The ab cases catch a check that compares raw text: "<base>/ab/f" starts with "<base>/a" but is
  // not below it, so the comparison has to stop at a path separator. The others leave by absolute
  // path, by "..", or through a link as the last or a middle component.
  const std::vector<Case> read_cases = {
      {"/etc/hosts", outside_err},   {outside + "/secret.txt", outside_err}, {"../outside/secret.txt", outside_err},
      {"../ab/f", outside_err},      {"out_link", outside_err},             {"out_dir/secret.txt", outside_err},
      {a + "/../ab/f", outside_err},
  };
  for (const Case& c : read_cases) {
    auto r = reader.call(path_args(c.path));
    // ASSERT, because error() may not be read on a result that holds a value.
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), ToolError::failed("file_read", c.detail)) << c.path;
  }
  EXPECT_EQ(reader.call(path_args("to_b")).value(), "in b");  // a link into another root
  EXPECT_NE(failure(reader.call(path_args("dangling"))).find("failed: dangling did not resolve"), std::string::npos);

  // One root for the writes: with two, a relative name missing under the
  // first root is a new file under the second.
  FileWriteTool writer(std::vector<std::string>{a});
  for (const std::string& p : {std::string("out_link"), std::string("out_dir/new.txt"), outside + "/new.txt",
                               std::string("../ab/new.txt")}) {
    auto r = writer.call(write_args(p, "pwned"));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), ToolError::failed("file_write", outside_err)) << p;
  }
  // The refusals alone are not enough. These lines confirm that no write took effect before the
  // error came back.
  EXPECT_EQ(get_file(outside + "/secret.txt"), "SECRET");
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
  EXPECT_FALSE(fs::exists(base + "/ab/new.txt"));
  EXPECT_NE(failure(writer.call(write_args("dangling", "x"))).find("did not resolve"), std::string::npos);
  // Opening a dangling link for creation would normally create its target, so the absence of that
  // file is checked separately from the error.
  EXPECT_FALSE(fs::exists(a + "/nothing"));
  // A link into another root is written through to its canonical target.
  EXPECT_EQ(FileWriteTool(roots()).call(write_args("to_b", "new b")).value(),
            R"({"bytes":5,"path":")" + b + R"(/in_b.txt","status":"written"})");
  EXPECT_EQ(get_file(b + "/in_b.txt"), "new b");
  EXPECT_TRUE(fs::is_symlink(a + "/to_b"));

  for (const std::string& p : {std::string("out_dir"), outside, std::string("../ab")}) {
    auto r = lister.call(path_args(p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), ToolError::failed("list_dir", outside_err)) << p;
  }
}

TEST_F(FileTools, FifoIsRefusedWithoutBlocking) {
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. A tool that
  // opened it that way would hang the test rather than fail it.
  ASSERT_EQ(mkfifo((a + "/pipe").c_str(), 0600), 0);
  FileReadTool reader(roots());
  EXPECT_EQ(failure(reader.call(path_args("pipe"))), "tool file_read failed: read: not a regular file");
}

TEST_F(FileTools, ReadCapExactAndOver) {
  FileReadTool reader(roots());
  // The cap is inclusive: 1048576 bytes are read in full, and one byte more is refused with both
  // sizes in the message.
  put_file(a + "/exact", std::string(kFileReadCap, 'x'));
  put_file(a + "/over", std::string(kFileReadCap + 1, 'x'));
  EXPECT_EQ(reader.call(path_args("exact")).value().size(), kFileReadCap);
  EXPECT_EQ(failure(reader.call(path_args("over"))),
            "tool file_read failed: file is 1048577 bytes, over the 1048576-byte cap");
  // The byte 0xE9 begins a three-byte sequence in UTF-8 but the file ends right after it, so the
  // content is invalid and must be refused rather than returned damaged.
  put_file(a + "/latin1", "caf\xe9");
  EXPECT_EQ(failure(reader.call(path_args("latin1"))), "tool file_read failed: read: stream did not contain valid UTF-8");
}

TEST_F(FileTools, WriteReplacesKeepingModeAndRefusesBadTargets) {
  FileWriteTool writer(roots());
  EXPECT_EQ(writer.call(write_args("out.txt", "abc")).value(),
            R"({"bytes":3,"path":")" + a + R"(/out.txt","status":"written"})");
  EXPECT_EQ(get_file(a + "/out.txt"), "abc");
  // A mode unlike the usual default for new files, so that the check below can tell a kept mode
  // from a freshly created one.
  ASSERT_EQ(chmod((a + "/out.txt").c_str(), 0640), 0);
  // Empty contents are a valid write that empties the file, unlike a missing 'contents', which is
  // an argument error.
  EXPECT_EQ(writer.call(write_args("out.txt", "")).value(),
            R"({"bytes":0,"path":")" + a + R"(/out.txt","status":"written"})");
  EXPECT_EQ(get_file(a + "/out.txt"), "");
  struct stat st {};
  ASSERT_EQ(stat((a + "/out.txt").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits together with setuid, setgid
  // and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Missing parent directories are not created, neither for the target nor as a side effect of the
  // failed call.
  EXPECT_NE(failure(writer.call(write_args("new/dir/f.txt", "x"))).find("did not resolve"), std::string::npos);
  EXPECT_FALSE(fs::exists(a + "/new"));
  EXPECT_EQ(failure(writer.call(write_args("notes/..", "x"))),
            "bad arguments for file_write: path must end in a normal file name");
  for (const char* p : {"", "..", "/", "./.."})
    EXPECT_EQ(failure(writer.call(write_args(p, "x"))),
              "bad arguments for file_write: path must name a file (it was empty or only '.'/'..')");
  fs::create_directory(a + "/sub");
  // The arguments lack 'contents' too, yet the directory error is reported, so the path is judged
  // first. With an acceptable path, as in the next check, the missing string is reported.
  EXPECT_EQ(failure(writer.call(path_args("sub"))), "bad arguments for file_write: path is a directory, not a file");
  EXPECT_EQ(failure(writer.call(path_args("f.txt"))), "bad arguments for file_write: missing string 'contents'");
  // Only the target is left in the directory: no temporary files.
  std::size_t n = 0;
  // A hidden name counts as 100, so a single leftover beside out.txt and sub would give 102
  // instead of 2.
  for (const auto& e : fs::directory_iterator(a)) n += e.path().filename().string().starts_with(".") ? 100 : 1;
  EXPECT_EQ(n, 2u);
}

TEST_F(FileTools, WriteCutByFileSizeLimitKeepsOldContent) {
  FileWriteTool writer(roots());
  put_file(a + "/keep.txt", "old content");
  // By default SIGXFSZ kills the process when a write passes the size limit. Ignored, it lets the
  // write fail with "File too large", which the tool can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 5000-byte
  // write then fails at 1000 bytes.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = writer.call(write_args("keep.txt", std::string(5000, 'n')));
  // The limit and the handler belong to the whole process. They are restored before the
  // assertions, since a failing ASSERT leaves the function at once and would pass them on to later
  // tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ToolError::Kind::Failed);
  EXPECT_TRUE(r.error().detail().starts_with("write: File too large")) << r.error().detail();
  // The old content must survive in full, so a tool that truncated the target before writing would
  // fail here.
  EXPECT_EQ(get_file(a + "/keep.txt"), "old content");
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(a)) ++n;
  EXPECT_EQ(n, 1u);
}

TEST_F(FileTools, ListDir) {
  ListDirTool lister(roots());
  put_file(a + "/a", "");
  put_file(a + "/B", "");
  fs::create_directory(a + "/dir");
  symlink((a + "/dir").c_str(), (a + "/link_to_dir").c_str());
  // Names sort by byte value, which puts "B" before "a". A link to a directory has is_dir false
  // because the entry itself is examined, not its target.
  const std::string listing = R"({"entries":[{"is_dir":false,"name":"B"},{"is_dir":false,"name":"a"},)"
                              R"({"is_dir":true,"name":"dir"},{"is_dir":false,"name":"link_to_dir"}],"path":")" +
                              a + R"("})";
  // A missing, blank or non-string path, and even null arguments, all mean the first root. This is
  // more lenient than the read tool, which rejects "{}".
  for (const char* args : {"{}", R"({"path":"."})", R"({"path":"  "})", R"({"path":5})", "null"})
    EXPECT_EQ(lister.call(parse(args)).value(), listing) << args;
  EXPECT_EQ(lister.call(path_args(" dir ")).value(), R"({"entries":[],"path":")" + a + R"(/dir"})");
  EXPECT_EQ(lister.call(path_args(b)).value(), R"({"entries":[],"path":")" + b + R"("})");
  // Only the plain "." stands for the root. "./" is treated as a path without a file name and
  // refused.
  EXPECT_EQ(failure(lister.call(path_args("./"))),
            "bad arguments for list_dir: path must name a file (it was empty or only '.'/'..')");
  EXPECT_EQ(failure(lister.call(path_args("a"))), "bad arguments for list_dir: path is not a directory");
  EXPECT_NE(failure(lister.call(path_args("nope"))).find("tool list_dir failed: nope did not resolve"),
            std::string::npos);
  EXPECT_EQ(failure(ListDirTool(std::vector<std::string>{}).call(parse("{}"))), "tool list_dir failed: no allowed roots");
}

TEST_F(FileTools, SpecsAndPermissions) {
  ListDirTool lister(roots());
  FileWriteTool writer(roots());
  // Two roots are configured, but the description and the schema name only the first, the one
  // relative paths try first.
  EXPECT_EQ(lister.spec().description,
            "List one directory level inside " + a +
                ", returning each entry's name and whether it is a directory. The path may be absolute, relative to "
                "that directory, or omitted (or \".\") for the directory itself.");
  EXPECT_EQ(sql::render_json_text(lister.spec().input_schema),
            R"({"properties":{"path":{"description":"directory to list: absolute, relative to )" + a +
                R"(, or omitted/\".\" for the root","type":"string"}},"required":[],"type":"object"})");
  EXPECT_EQ(FileReadTool(std::vector<std::string>{}).spec().description,
            "Read a UTF-8 text file inside an allowed directory. The path may be absolute or relative to that "
            "directory.");
  EXPECT_EQ(sql::render_json_text(writer.spec().input_schema),
            R"({"properties":{"contents":{"description":"the text to write","type":"string"},"path":{"description":)"
            R"("absolute path, or a path relative to )" + a +
                R"(","type":"string"}},"required":["path","contents"],"type":"object"})");
  // The first list of FilesystemPermission holds the roots of the read and list tools, the second
  // those of the write tool. Each tool fills one list and leaves the other empty.
  EXPECT_EQ(writer.permissions().filesystem, (FilesystemPermission{{}, roots()}));
  EXPECT_EQ(lister.permissions().filesystem, (FilesystemPermission{roots(), {}}));
  EXPECT_FALSE(lister.permissions().exec || lister.permissions().network);
}

TEST_F(FileTools, RegistrationCanonicalisesRoots) {
  fs::create_directory_symlink(a, base + "/link_to_a");
  // The link resolves to a and "b/../b/." to b. Order and duplicates are kept, so three inputs
  // give {a, b, a}.
  auto made = make_file_tool(FileToolKind::FileRead, {base + "/link_to_a", b + "/../b/.", base + "/link_to_a"});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ((*made)->spec().name, "file_read");
  EXPECT_EQ((*made)->permissions().filesystem, (FilesystemPermission{{a, b, a}, {}}));
  EXPECT_EQ(make_file_tool(FileToolKind::ListDir, {a}).value()->spec().name, "list_dir");
  EXPECT_EQ(make_file_tool(FileToolKind::FileWrite, {a}).value()->permissions().filesystem,
            (FilesystemPermission{{}, {a}}));
  // One root that cannot be resolved fails the whole registration, even though the other is valid.
  EXPECT_EQ(make_file_tool(FileToolKind::FileWrite, {a, base + "/nope"}).error().text(),
            "tool file_write failed: allowed root " + base + "/nope is not resolvable: No such file or directory (os error 2)");
  EXPECT_EQ(make_file_tool(FileToolKind::ListDir, {}).value()->permissions().filesystem, (FilesystemPermission{}));
}

// Another thread swaps a name inside the root between something inside and a
// link to something outside, while the tools are called on that name: no
// call ever reaches outside.
TEST_F(FileTools, FlippedLinkNeverEscapes) {
  put_file(a + "/f", "inside");
  symlink((outside + "/secret.txt").c_str(), (a + "/f_spare").c_str());
  fs::create_directory(a + "/d");
  put_file(a + "/d/inner", "");
  symlink(outside.c_str(), (a + "/d_spare").c_str());
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names in one step, so "f" and "d" exist at every moment and
      // alternate between the inside entry and the link. Two ordinary renames would leave gaps in
      // which the name is missing.
      renameat2(AT_FDCWD, (a + "/f").c_str(), AT_FDCWD, (a + "/f_spare").c_str(), RENAME_EXCHANGE);
      renameat2(AT_FDCWD, (a + "/d").c_str(), AT_FDCWD, (a + "/d_spare").c_str(), RENAME_EXCHANGE);
    }
  });
  FileReadTool reader(roots());
  ListDirTool lister(roots());
  int read_ok = 0, list_ok = 0;
  for (int i = 0; i < 10'000; ++i) {
    auto r = reader.call(path_args("f"));
    // A refused call is a legitimate outcome when the link is in place. What counts is that a
    // successful one delivers inside content.
    if (r) {
      ASSERT_EQ(*r, "inside");
      ++read_ok;
    }
    auto l = lister.call(path_args("d"));
    if (l) {
      // The outside directory contains secret.txt, so its listing would show that word, while the
      // listing of d shows "inner".
      ASSERT_EQ(l->find("secret"), std::string::npos) << *l;
      ++list_ok;
    }
  }
  stop = true;
  flipper.join();
  // Without at least one success the loop would have checked nothing.
  EXPECT_GT(read_ok, 0);
  EXPECT_GT(list_ok, 0);
}

TEST_F(FileTools, WriteOverFlippingLinkNeverEscapes) {
  std::atomic<bool> stop{false};
  const std::string target = a + "/w";
  std::thread flipper([&] {
    // The link and the file are each prepared under a side name and renamed over the target, which
    // replaces it in one step. The rename also frees the side name, so the next round can create
    // it again.
    const std::string tmp_link = a + "/w.link", tmp_file = a + "/w.file";
    while (!stop.load()) {
      symlink((outside + "/secret.txt").c_str(), tmp_link.c_str());
      rename(tmp_link.c_str(), target.c_str());
      put_file(tmp_file, "inside");
      rename(tmp_file.c_str(), target.c_str());
    }
  });
  FileWriteTool writer(roots());
  int ok = 0;
  // Successes are only counted, because how many calls meet the link depends on timing. The proof
  // lies in the state of the outside directory after the join.
  for (int i = 0; i < 2'000; ++i) ok += writer.call(write_args("w", "overwritten")).has_value() ? 1 : 0;
  stop = true;
  flipper.join();
  EXPECT_GT(ok, 0);
  EXPECT_EQ(get_file(outside + "/secret.txt"), "SECRET");
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside)) ++n;
  // Besides the unchanged secret, no new entry may appear outside, which also covers a temporary
  // file placed next to a link's target.
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace quorvel::ai
