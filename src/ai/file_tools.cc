/*
 * Gives the model three tools that list a directory, read a text file and overwrite a file, each
 * confined to a list of allowed roots. A call first turns the requested path into a canonical one
 * and finds the root it lies in, then opens it again beneath that root with links refused, so a
 * link swapped in between the two steps fails the open. The roots must be canonical themselves,
 * since they are compared component by component and cut off by length; make_file_tool sees to
 * that.
 */
#include "ai/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "ai/json_fields.h"
#include "core/db_error.h"
#include "sql/json/json.h"
#include "sql/json/json_ops.h"
#include "sql/values/utf8.h"

namespace quorvel::ai {

using sql::JsonValue;

namespace {

// ---- path model: "/" separated byte strings

enum class Comp : std::uint8_t { Root, Cur, Parent, Normal };
// The text views into the string that was split, so that string must outlive the component.
struct Component {
  Comp kind;
  std::string_view text;
};

// Splits by text alone, without looking at the disk. Repeated slashes, a trailing slash and inner
// "." pieces vanish, so "/srv//a/./b/" gives Root, srv, a, b; a leading "." of a relative path is
// kept as Cur. ".." stays as Parent, because folding it away could give a wrong result behind a
// symbolic link.
std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  const bool absolute = !p.empty() && p.front() == '/';
  if (absolute) out.push_back({Comp::Root, "/"});
  bool first = true;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view piece = p.substr(i, j - i);
    if (piece == ".") {
      if (!absolute && first) out.push_back({Comp::Cur, piece});
    } else if (piece == "..") {
      out.push_back({Comp::Parent, piece});
    } else if (!piece.empty()) {
      out.push_back({Comp::Normal, piece});
    }
    if (!piece.empty() || j > 0) first = false;
    i = j + 1;
  }
  return out;
}

// Rebuilds the first count components, which resolve_write_target uses to drop the file name:
// Root, srv, x with a count of 2 gives "/srv". A count of 0 gives an empty string.
std::string join_components(const std::vector<Component>& comps, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (comps[i].kind == Comp::Root) {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += comps[i].text;
  }
  return out;
}

bool has_normal_component(std::string_view p) {
  for (const Component& c : components(p))
    if (c.kind == Comp::Normal) return true;
  return false;
}

// Component-wise prefix: /srv/ab is not inside /srv/a; a root is inside itself.
bool lies_inside(std::string_view path, std::string_view root) {
  // The comparison is textual, so both sides must already be canonical; a ".." would be compared
  // as it stands, not followed.
  const auto pc = components(path);
  const auto rc = components(root);
  if (rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i)
    if (rc[i].kind != pc[i].kind || rc[i].text != pc[i].text) return false;
  return true;
}

// The first match wins when roots are nested: with /srv and /srv/a, a path in /srv/a belongs to
// index 0. That index later picks the root to open beneath.
std::optional<std::size_t> containing_root(std::string_view path, const std::vector<std::string>& roots) {
  for (std::size_t i = 0; i < roots.size(); ++i)
    if (lies_inside(path, roots[i])) return i;
  return std::nullopt;
}

std::optional<std::string> canonicalize(const std::string& path) {
  auto r = canonical_path(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// An absolute path stands for itself; a relative one is tried under each root in order. Without
// roots a relative path has no candidates, and resolution fails.
std::vector<std::string> candidate_paths(const std::string& requested, const std::vector<std::string>& roots) {
  if (!requested.empty() && requested.front() == '/') return {requested};
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const std::string& root : roots) out.push_back(root + "/" + requested);
  return out;
}

std::string os_text(int err) { return core::io_error_from_errno(err).text(); }

std::unexpected<ToolError> failed(std::string_view tool, std::string detail) {
  return tool_fail(ToolError::failed(std::string(tool), std::move(detail)));
}

ToolResult<void> require_named_path(std::string_view tool, std::string_view path) {
  if (has_normal_component(path)) return {};
  return tool_bad_arguments(tool, "path must name a file (it was empty or only '.'/'..')");
}

std::unexpected<ToolError> unresolved_path_error(std::string_view tool, bool outside, std::string_view requested,
                                                 const std::vector<std::string>& roots) {
  if (outside) return failed(tool, "path outside allowed roots");
  return failed(tool, fmt::format("{} did not resolve inside an allowed root; give an absolute path or one relative to {}",
                                  bounded_display_text(requested), quoted_list(roots)));
}

// A canonical path inside `roots[root]`.
struct Resolved {
  std::string path;
  std::size_t root = 0;
};

// Takes the first candidate that exists and lies in some root. With roots /srv/a and /srv/b and
// "x.txt" present only in the second, the first candidate fails to resolve and the result is
// /srv/b/x.txt with index 1. A candidate outside the roots does not stop the search.
ToolResult<Resolved> resolve_existing_path(std::string_view tool, const std::string& requested,
                                           const std::vector<std::string>& roots) {
  if (auto ok = require_named_path(tool, requested); !ok) return std::unexpected(ok.error());
  bool outside = false;
  for (const std::string& candidate : candidate_paths(requested, roots)) {
    auto canonical = canonicalize(candidate);
    if (!canonical) continue;
    if (auto root = containing_root(*canonical, roots)) return Resolved{std::move(*canonical), *root};
    outside = true;
  }
  return unresolved_path_error(tool, outside, requested, roots);
}

// The file may not exist yet, so only its parent is canonicalized and the name is put back on.
// "notes/new.txt" under /srv/a becomes /srv/a/notes/new.txt if notes exists; a missing parent
// rules the candidate out, so no directories are created.
ToolResult<Resolved> resolve_write_target(std::string_view tool, const std::string& requested,
                                          const std::vector<std::string>& roots) {
  if (auto ok = require_named_path(tool, requested); !ok) return std::unexpected(ok.error());
  const auto req = components(requested);
  if (req.empty() || req.back().kind != Comp::Normal)
    return tool_bad_arguments(tool, "path must end in a normal file name");
  const std::string name(req.back().text);
  bool outside = false;
  for (const std::string& candidate : candidate_paths(requested, roots)) {
    const auto comps = components(candidate);
    if (comps.empty() || comps.back().kind == Comp::Root) continue;
    auto parent = canonicalize(join_components(comps, comps.size() - 1));
    if (!parent) continue;
    std::string target = *parent == "/" ? "/" + name : *parent + "/" + name;
    struct stat st {};
    // An existing link is followed to its destination before the root test, so a link that points
    // out of the roots counts as outside. With a link to a file inside them, that file becomes the
    // target and the link stays.
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      auto through = canonicalize(target);
      if (!through) continue;  // a dangling link
      target = std::move(*through);
    }
    if (auto root = containing_root(target, roots)) return Resolved{std::move(target), *root};
    outside = true;
  }
  return unresolved_path_error(tool, outside, requested, roots);
}

// ---- opening what was resolved, beneath its root, following no link

class Fd {
 public:
  // Owns one descriptor and closes it at the end of its life; -1 means empty. Moving leaves the
  // source empty, so a single owner closes it.
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// The part of a canonical path below its root ("" for the root itself).
std::string relative_to(const std::string& path, const std::string& root) {
  if (path.size() <= root.size()) return {};
  // For "/srv/a/x" and root "/srv/a", 6 + 1 characters go and "x" stays. The root "/" already ends
  // in the slash, so only 1 goes. The path must lie inside the root, or the cut falls in the wrong
  // place.
  return path.substr(root == "/" ? 1 : root.size() + 1);
}

// Walks the path one component at a time refusing links, where openat2 is
// missing.
std::expected<Fd, int> open_walk(int dirfd, const std::string& rel, int flags, mode_t mode) {
  const auto comps = components(rel);
  // Works on a duplicate, so the caller's descriptor stays open when cur is replaced by the next
  // directory.
  Fd cur(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return std::unexpected(errno);
  if (comps.empty()) {
    Fd fd(::openat(cur.get(), ".", flags | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(errno);
    return fd;
  }
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (comps[i].kind != Comp::Normal) return std::unexpected(EXDEV);
    const std::string piece(comps[i].text);
    const bool last = i + 1 == comps.size();
    // O_NOFOLLOW with O_PATH alone would open a link itself; O_DIRECTORY makes a link in the
    // middle fail. The caller's flags apply to the last component only.
    const int f = last ? (flags | O_CLOEXEC | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    Fd next(::openat(cur.get(), piece.c_str(), f, mode));
    if (!next) return std::unexpected(errno);
    cur = std::move(next);
  }
  return cur;
}

std::expected<Fd, int> open_beneath(const std::string& root, const std::string& rel, int flags, mode_t mode = 0) {
  Fd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) return std::unexpected(errno);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // openat2 rejects a nonzero mode given without O_CREAT.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // These hold for the whole path, while O_NOFOLLOW covers just its last component.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* p = rel.empty() ? "." : rel.c_str();
  const long fd = ::syscall(SYS_openat2, rootfd.get(), p, &how, sizeof how);
  if (fd >= 0) return Fd(static_cast<int>(fd));
  // Only a kernel without the call leads to the walk; a refusal by openat2 is returned as it is.
  if (errno == ENOSYS) return open_walk(rootfd.get(), rel, flags, mode);
  return std::unexpected(errno);
}

// Reads at most `limit` bytes; a read error is its errno.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string compact(const JsonValue& v) { return sql::render_json_text(v, false); }

JsonValue schema_string(std::string description) {
  JsonValue o = JsonValue::object();
  o.as_object().put("type", JsonValue::string("string"));
  o.as_object().put("description", JsonValue::string(std::move(description)));
  return o;
}

JsonValue object_schema(JsonValue properties, std::vector<std::string> required) {
  JsonValue o = JsonValue::object();
  o.as_object().put("type", JsonValue::string("object"));
  o.as_object().put("properties", std::move(properties));
  JsonValue req = JsonValue::array();
  for (auto& r : required) req.as_array().push_back(JsonValue::string(std::move(r)));
  o.as_object().put("required", std::move(req));
  return o;
}

// A random name for the temporary file of a write, in the target's directory.
std::string temp_name() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format(".qv-write-{:016x}.tmp", gen());
}

// write may take less than it is given, so the loop goes on from what was accepted. An interrupted
// write is repeated; a count of 0 is treated as an error, as the loop might otherwise not end.
ToolResult<void> write_all(std::string_view tool, int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t chunk = std::min<std::size_t>(data.size() - done, INT_MAX);
    const ssize_t n = ::write(fd, data.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(tool, "write: " + os_text(errno));
    }
    if (n == 0) return failed(tool, "write: failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::string FileToolBase::describe_roots() const {
  return roots_.empty() ? std::string("an allowed directory") : display_text(roots_.front());
}

// ---- list_dir

llm::ToolSpec ListDirTool::spec() const {
  const std::string where = describe_roots();
  JsonValue props = JsonValue::object();
  props.as_object().put(
      "path", schema_string(fmt::format("directory to list: absolute, relative to {}, or omitted/\".\" for the root", where)));
  return {"list_dir",
          fmt::format("List one directory level inside {}, returning each entry's name and whether it is a directory. "
                      "The path may be absolute, relative to that directory, or omitted (or \".\") for the directory "
                      "itself.",
                      where),
          object_schema(std::move(props), {})};
}

ToolPermissions ListDirTool::permissions() const {
  ToolPermissions p;
  p.filesystem = FilesystemPermission{roots_, {}};
  return p;
}

ToolResult<std::string> ListDirTool::call(const JsonValue& args) {
  constexpr std::string_view kTool = "list_dir";
  Resolved dir;
  const JsonValue* path = json_member(args, "path");
  std::string_view trimmed;
  // A missing, blank or non-string path and "." all end up listing the first root.
  if (path != nullptr && path->kind() == JsonValue::String) trimmed = sql::trim_white_space(path->as_string());
  if (!trimmed.empty() && trimmed != ".") {
    auto r = resolve_existing_path(kTool, std::string(trimmed), roots_);
    if (!r) return std::unexpected(r.error());
    dir = std::move(*r);
  } else {
    if (roots_.empty()) return failed(kTool, "no allowed roots");
    dir = Resolved{roots_.front(), 0};
  }

  struct stat st {};
  if (::stat(dir.path.c_str(), &st) != 0) return failed(kTool, "stat: " + os_text(errno));
  if (!S_ISDIR(st.st_mode)) return tool_bad_arguments(kTool, "path is not a directory");

  auto fd = open_beneath(roots_[dir.root], relative_to(dir.path, roots_[dir.root]), O_RDONLY | O_DIRECTORY);
  if (!fd) return failed(kTool, "read_dir: " + os_text(fd.error()));
  DIR* d = ::fdopendir(fd->get());
  if (d == nullptr) return failed(kTool, "read_dir: " + os_text(errno));
  // fdopendir owns the descriptor once it succeeds, and closedir will close it. Releasing earlier
  // would leak it on failure.
  fd->release();

  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  int read_error = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      read_error = errno;
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type. Looking without following links keeps the answer
    // in line with d_type: a link to a directory is not listed as one.
    if (e->d_type == DT_UNKNOWN) {
      struct stat es {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  ::closedir(d);
  if (read_error != 0) return failed(kTool, "entry: " + os_text(read_error));

  // readdir promises no order, so sorting makes the same directory give the same output.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name != b.name) return a.name < b.name;  // std::string compares unsigned bytes
    return !a.is_dir && b.is_dir;
  });
  JsonValue list = JsonValue::array();
  list.as_array().reserve(entries.size());
  for (Entry& e : entries) {
    JsonValue o = JsonValue::object();
    o.as_object().put("is_dir", JsonValue::boolean(e.is_dir));
    o.as_object().put("name", JsonValue::string(display_text(e.name)));
    list.as_array().push_back(std::move(o));
  }
  JsonValue out = JsonValue::object();
  out.as_object().put("entries", std::move(list));
  out.as_object().put("path", JsonValue::string(display_text(dir.path)));
  return compact(out);
}

// ---- file_read

llm::ToolSpec FileReadTool::spec() const {
  const std::string where = describe_roots();
  JsonValue props = JsonValue::object();
  props.as_object().put("path", schema_string(fmt::format("absolute path, or a path relative to {}", where)));
  return {"file_read",
          fmt::format("Read a UTF-8 text file inside {}. The path may be absolute or relative to that directory.", where),
          object_schema(std::move(props), {"path"})};
}

ToolPermissions FileReadTool::permissions() const {
  ToolPermissions p;
  p.filesystem = FilesystemPermission{roots_, {}};
  return p;
}

ToolResult<std::string> FileReadTool::call(const JsonValue& args) {
  constexpr std::string_view kTool = "file_read";
  auto path = require_string_arg(args, "path", kTool);
  if (!path) return std::unexpected(path.error());
  auto file = resolve_existing_path(kTool, *path, roots_);
  if (!file) return std::unexpected(file.error());

  struct stat st {};
  if (::stat(file->path.c_str(), &st) != 0) return failed(kTool, "stat: " + os_text(errno));
  if (S_ISDIR(st.st_mode)) return tool_bad_arguments(kTool, "path is a directory, not a file");
  auto over_cap = [&](std::uint64_t size) {
    return failed(kTool, fmt::format("file is {} bytes, over the {}-byte cap", size, kFileReadCap));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kFileReadCap) return over_cap(static_cast<std::uint64_t>(st.st_size));

  // Non-blocking, so a FIFO swapped in cannot hold the open; only a regular
  // file is read, and never more than the cap plus one byte.
  auto fd = open_beneath(roots_[file->root], relative_to(file->path, roots_[file->root]), O_RDONLY | O_NONBLOCK);
  if (!fd) return failed(kTool, "read: " + os_text(fd.error()));
  // The checks are repeated on the open descriptor, since the path may lead to another file than
  // the one stat saw.
  if (::fstat(fd->get(), &st) != 0) return failed(kTool, "read: " + os_text(errno));
  if (S_ISDIR(st.st_mode)) return tool_bad_arguments(kTool, "path is a directory, not a file");
  if (!S_ISREG(st.st_mode)) return failed(kTool, "read: not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kFileReadCap) return over_cap(static_cast<std::uint64_t>(st.st_size));
  // The extra byte shows growth after the size check: a file of exactly the cap is returned, while
  // cap + 1 bytes mean it is now too large.
  auto bytes = read_up_to(fd->get(), kFileReadCap + 1);
  if (!bytes) return failed(kTool, "read: " + os_text(bytes.error()));
  if (bytes->size() > kFileReadCap) return failed(kTool, fmt::format("read: the file grew past the {}-byte cap", kFileReadCap));
  if (!sql::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}))
    return failed(kTool, "read: stream did not contain valid UTF-8");
  return std::move(*bytes);
}

// ---- file_write

llm::ToolSpec FileWriteTool::spec() const {
  const std::string where = describe_roots();
  JsonValue props = JsonValue::object();
  props.as_object().put("path", schema_string(fmt::format("absolute path, or a path relative to {}", where)));
  props.as_object().put("contents", schema_string("the text to write"));
  return {"file_write",
          fmt::format("Write (overwrite) a text file inside {}. The path may be absolute or relative to that directory.",
                      where),
          object_schema(std::move(props), {"path", "contents"})};
}

ToolPermissions FileWriteTool::permissions() const {
  ToolPermissions p;
  p.filesystem = FilesystemPermission{{}, roots_};
  return p;
}

// Writes the contents to a temporary file beside the target and renames it over the target, so a
// reader sees the old file or the new one, and a failure before the rename leaves the old one in
// place.
ToolResult<std::string> FileWriteTool::call(const JsonValue& args) {
  constexpr std::string_view kTool = "file_write";
  auto path = require_string_arg(args, "path", kTool);
  if (!path) return std::unexpected(path.error());
  auto target = resolve_write_target(kTool, *path, roots_);
  if (!target) return std::unexpected(target.error());
  struct stat st {};
  if (::stat(target->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return tool_bad_arguments(kTool, "path is a directory, not a file");
  auto contents = require_string_arg(args, "contents", kTool);
  if (!contents) return std::unexpected(contents.error());

  const std::string& root = roots_[target->root];
  const std::string rel = relative_to(target->path, root);
  // "notes/a.txt" splits into "notes" and "a.txt". A bare "a.txt" has an empty parent, which
  // open_beneath opens as the root itself.
  const std::size_t slash = rel.rfind('/');
  const std::string parent_rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name.empty()) return failed(kTool, "path outside allowed roots");  // the root itself is no file

  // Everything below works relative to this handle, so the temporary file and the target share one
  // directory even if its path is renamed meanwhile; a rename cannot cross file systems.
  auto dir = open_beneath(root, parent_rel, O_RDONLY | O_DIRECTORY);
  if (!dir) return failed(kTool, "write: " + os_text(dir.error()));

  // What is there now, without following a link: a regular file lends its
  // mode to the replacement; a link is replaced, never written through.
  std::optional<mode_t> keep_mode;
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return tool_bad_arguments(kTool, "path is a directory, not a file");
    if (S_ISREG(st.st_mode)) keep_mode = st.st_mode & 07777;
  }

  std::string tmp;
  Fd fd;
  // Only a name that is already taken leads to another try, eight in all; O_EXCL makes an existing
  // file an error instead of reusing it.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = temp_name();
    fd = Fd(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) return failed(kTool, "write: " + os_text(errno));
  }
  if (!fd) return failed(kTool, "write: " + os_text(EEXIST));

  // Callers build the error before passing it in, so closing and unlinking here cannot disturb the
  // errno it reports.
  auto discard = [&](std::unexpected<ToolError> e) {
    fd.reset();
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return e;
  };
  // fchmod is not subject to the umask, unlike the mode given to openat. An old mode of 0640 is
  // thus restored as it was; a new file keeps 0666 less the umask.
  if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) return discard(failed(kTool, "write: " + os_text(errno)));
  if (auto w = write_all(kTool, fd.get(), *contents); !w) return discard(std::unexpected(w.error()));
  // The data must reach the disk before the name does, or a crash after the rename could leave the
  // target empty or cut short.
  if (::fsync(fd.get()) != 0) return discard(failed(kTool, "write: " + os_text(errno)));
  // Released first, so that neither discard nor the destructor closes the same number a second
  // time. close can report a late write error.
  if (::close(fd.release()) != 0) return discard(failed(kTool, "write: " + os_text(errno)));
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0)
    return discard(failed(kTool, "write: " + os_text(errno)));
  ::fsync(dir->get());

  JsonValue out = JsonValue::object();
  out.as_object().put("bytes", json_u64(contents->size()));
  out.as_object().put("path", JsonValue::string(display_text(target->path)));
  out.as_object().put("status", JsonValue::string("written"));
  return compact(out);
}

std::expected<std::string, int> canonical_path(const std::string& path) {
  // c_str would end at the first NUL byte, and a shorter path than the one given would be
  // resolved.
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  // Follows links and needs every component to exist; with a null buffer realpath allocates the
  // result, which must be freed here.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::unexpected(errno);
  std::string out(r);
  std::free(r);
  return out;
}

ToolResult<AgentToolPtr> make_file_tool(FileToolKind kind, const std::vector<std::string>& allowed) {
  const std::string_view tool = kind == FileToolKind::ListDir    ? "list_dir"
                                : kind == FileToolKind::FileRead ? "file_read"
                                                                 : "file_write";
  std::vector<std::string> roots;
  roots.reserve(allowed.size());
  // One root that cannot be resolved fails the whole tool, so it does not run with fewer roots
  // than configured. An empty list is accepted, and calls to the tool then fail.
  for (const std::string& root : allowed) {
    auto canonical = canonical_path(root);
    if (!canonical)
      return failed(tool, fmt::format("allowed root {} is not resolvable: {}", display_text(root),
                                      os_text(canonical.error())));
    roots.push_back(std::move(*canonical));
  }
  switch (kind) {
    case FileToolKind::ListDir:
      return std::make_unique<ListDirTool>(std::move(roots));
    case FileToolKind::FileRead:
      return std::make_unique<FileReadTool>(std::move(roots));
    case FileToolKind::FileWrite:
      break;
  }
  return std::make_unique<FileWriteTool>(std::move(roots));
}

}  // namespace quorvel::ai
