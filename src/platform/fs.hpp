#pragma once
// File helpers: whole-file reads, atomic replacement, temporary names, and
// the two doors of outside files: checked_input_path, the one check of a
// media or document file that a decoder or a tool is about to read, and
// prepare_output_target, the one check of a target that an action is about
// to publish. The doors answer at once: they never open what they check.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tvl::fs {

// A path as the C string of a system call. Like Python, a path that holds a
// NUL names no file (the text before the NUL would name another one): it
// throws ValueError("embedded null byte"). The helpers below open, create
// and stat through it (so they throw that ValueError as well); the removal
// helpers ignore such a path and free_bytes answers none.
const char* c_path(const std::string& path);

// The door in. Before a decoder or a tool sees an outside file: a path
// holding a NUL throws ValueError("embedded null byte") (as c_path); an
// existing entry that is not a regular file (after links) is refused with
// the OS error (a folder: "[Errno 21] Is a directory: 'path'"; a FIFO, a
// device node or a socket: "[Errno 22] Invalid argument: 'path'", the path
// as given), an OsError, so that no read blocks on it or runs without end.
// A path that names nothing is let through: the reader answers it as it
// always has. Returns the path in absolute form, which no tool reads as an
// option or a protocol.
std::string checked_input_path(const std::string& path);

// The door out. Before any work on a target that an action publishes: a
// NUL throws ValueError("embedded null byte"); a name ending in "/", a
// folder, a FIFO, a device node or a socket (after links) is refused with
// the OS error (a folder or a name ending in "/": "[Errno 21] Is a
// directory: 'out.mp4'"; the others: "[Errno 22] Invalid argument:
// 'out.mp4'", the path as given), an OsError; only a regular file or
// nothing is ever replaced. Then the target's folder is made with every
// missing parent (its failure as an OsError naming the folder that failed).
void prepare_output_target(const std::string& output_path);

// Whole file as bytes; throws std::system_error (with errno) when unreadable.
// With max_bytes, a file (or stream) holding more fails with EFBIG once that
// much has been read, so memory stays bounded.
std::string read_file(const std::string& path);
std::string read_file(const std::string& path, std::size_t max_bytes);
// Whole text to an open descriptor (retried on EINTR); throws std::system_error.
void write_all(int fd, std::string_view text);
// Copies the bytes of `from` over `to` (created with mode 0666 minus the
// umask, or truncated). Throws std::system_error with the errno of the call
// that failed (a full disk is ENOSPC), and no file name in its text.
void copy_file(const std::string& from, const std::string& to);
// Writes to a unique temporary file beside `path`, fsyncs, renames over it.
void write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0644);
// The unique part of a temporary name: eight random characters of
// [a-z0-9_] (the alphabet of Python's tempfile). Replaceable in tests, where
// a draw that repeats an existing name shows the exclusive create at work.
using NameDraw = std::function<std::string()>;
const NameDraw& random_name_draw();
// Creates a uniquely named file (O_EXCL) in `dir` as prefix + draw() + suffix;
// returns its path. The file is created empty and closed. A name that exists
// is never opened: another is drawn (at most 100 draws, then EEXIST).
std::string make_temp_file(const std::string& dir, std::string_view prefix, std::string_view suffix,
                           const NameDraw& draw = random_name_draw());
// The same for a named pipe (mode 0600) instead of a file.
std::string make_temp_fifo(const std::string& dir, std::string_view prefix, std::string_view suffix);
// Creates a uniquely named directory (mode 0700) in `dir` (default: the
// system temporary directory).
std::string make_temp_dir(std::string_view prefix, const std::string& dir = "");
std::string temp_dir();  // $TMPDIR or /tmp
// Removes a file or a whole tree; never follows links; ignores a missing path.
void remove_all(const std::string& path) noexcept;
void remove_file(const std::string& path) noexcept;
void make_dirs(const std::string& path, unsigned mode = 0777);  // os.makedirs(exist_ok=True)

// The bits a newly created file normally gets: 0666 minus this process's
// umask.
unsigned default_file_mode();
// Bytes an unprivileged writer may still use on the file system holding
// `path`; none when it cannot be asked.
std::optional<std::uint64_t> free_bytes(const std::string& path);

struct Stat {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool is_regular = false;
  bool is_dir = false;
};
std::optional<Stat> stat(const std::string& path);  // follows links
std::optional<Stat> lstat(const std::string& path);

}  // namespace tvl::fs
