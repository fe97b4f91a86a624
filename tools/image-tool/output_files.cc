/*
 * Writes each output to a temporary file in its own folder and renames the whole set after the
 * last one is complete. add and add_at check a place and queue its writer; commit runs write_one,
 * and finish_one when asked, on the whole queue before the first rename. A temporary is known
 * twice: its Output entry lets errors and the destructor remove it, and the global pending list
 * lets signals and exit do so, so both have to change together. Output_folder separately opens
 * nested folders, giving descriptors of the kind add_at takes.
 */
#include "output_files.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "tool_support.h"

namespace q9image {

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr unsigned temp_attempts = 1000;

// Reads errno, so callers save it across a close between the failure and this call.
std::string system_error(const std::string &shown, const std::string &what) {
  return escaped(shown) + ": " + what + ": " + strerror(errno);
}

// The temporaries that exist now, by folder and name, for the signal
// handlers and exit: an interrupted build of gigabytes leaves none behind.
// Changed only with the signals blocked, so a handler never sees it half done.
struct Pending {
  // Borrowed: it has to stay open as long as the entry is listed.
  int dir;
  // A plain array, so a handler reads no heap string; the nine characters of a temporary's name
  // and the terminator fit.
  char name[16];
};
std::vector<Pending> pending;
const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

void remove_pending() {
  for (const Pending &p : pending) unlinkat(p.dir, p.name, 0);
}

// The default action is put back and the signal raised again, so the parent process sees a death
// by that signal. It stays blocked inside the handler and is delivered on return.
void on_signal(int sig) {
  remove_pending();
  signal(sig, SIG_DFL);
  raise(sig);
}

void on_exit_remove() {
  remove_pending();
  pending.clear();
}

// Restores the mask it found rather than unblocking, so add_pending can nest inside
// create_temporary without opening a gap.
class Signals_blocked {
public:
  Signals_blocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~Signals_blocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
  sigset_t old_;
};

// Once, before the first temporary: signals the caller ignores stay ignored.
void install_cleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  atexit(on_exit_remove);
  for (int sig : cleanup_signals) {
    struct sigaction old, now = {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    now.sa_handler = on_signal;
    sigfillset(&now.sa_mask);
    sigaction(sig, &now, nullptr);
  }
}

void add_pending(int dir, const std::string &name) {
  Signals_blocked blocked;
  install_cleanup();
  Pending p = {dir, {}};
  memcpy(p.name, name.c_str(), std::min(name.size() + 1, sizeof p.name - 1));
  pending.push_back(p);
}

// Called after the file is unlinked or renamed: a signal in between then tries a name that is
// gone, which does no harm, while the other order could leave a file behind.
void drop_pending(int dir, const std::string &name) {
  Signals_blocked blocked;
  auto at = std::find_if(pending.begin(), pending.end(),
                         [&](const Pending &p) { return p.dir == dir && name == p.name; });
  if (at != pending.end()) pending.erase(at);
}

// A temporary's path for a child program: never one that reads as an option.
std::string child_path(const std::string &folder, const std::string &name) {
  // A folder -out with the file .q9abcdef becomes ./-out/.q9abcdef.
  std::string dir = folder.empty() || folder[0] == '/' ? folder : "./" + folder;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// ".q9" and six letters or digits: short enough beside a name of any legal
// length, so that the temporary file is never what fails.
int create_temporary(int dir, std::string *name) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> sequence{0};
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t seed = uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20) ^ (uint64_t(getpid()) << 40);
  for (unsigned attempt = 0; attempt < temp_attempts; ++attempt) {
    // The counter sets apart calls that share a clock reading; O_EXCL below, not this mixing, is
    // what keeps a name from being used twice.
    uint64_t v = (seed + sequence++) * 0x9e3779b97f4a7c15ull;
    std::string n = ".q9";
    for (int i = 0; i < 6; ++i, v /= sizeof letters - 1) n += letters[v % (sizeof letters - 1)];
    // The file and its entry appear together: no signal between them.
    Signals_blocked blocked;
    int fd = openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // add_pending may change errno, which the test below and the caller still need.
    int e = errno;
    if (fd >= 0) add_pending(dir, n);
    errno = e;
    if (fd >= 0 || errno != EEXIST) {
      *name = n;
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

Output_folder::Output_folder(const std::string &path) : path_(path) {
  if (mkdir(path.c_str(), 0777) == 0) {
    made_self_ = true;
  } else if (errno != EEXIST) {
    throw Error(system_error(path, "cannot create the folder"));
  }
  fd_ = open(path.c_str(), dir_flags);
  if (fd_ < 0) {
    int e = errno;
    // A destructor does not run for a constructor that throws, so the new folder is removed here.
    if (made_self_) rmdir(path.c_str());
    errno = e;
    throw Error(e == ENOTDIR ? escaped(path) + ": not a folder" : system_error(path, "cannot open the folder"));
  }
}

Output_folder::~Output_folder() {
  if (fd_ >= 0) close(fd_);
}

int Output_folder::open_parent(const std::string &relative) {
  // A copy, so the loop can close each level in turn without closing fd_. For a/b/c it makes and
  // opens a, then b, and leaves c to the caller; without a slash the copy itself is returned.
  int dir = dup(fd_);
  if (dir < 0) throw Error(system_error(path_, "cannot open the folder"));
  for (size_t from = 0, slash; (slash = relative.find('/', from)) != std::string::npos; from = slash + 1) {
    const std::string part = relative.substr(from, slash - from), sofar = relative.substr(0, slash);
    const std::string shown = path_ + "/" + sofar;
    if (mkdirat(dir, part.c_str(), 0777) == 0) {
      // Only folders made here are recorded, so remove_made leaves those that were there before.
      made_.push_back(sofar);
    } else if (errno != EEXIST) {
      int e = errno;
      close(dir);
      errno = e;
      throw Error(system_error(shown, "cannot create the folder"));
    }
    int next = openat(dir, part.c_str(), dir_flags | O_NOFOLLOW);
    int e = errno;
    close(dir);
    if (next < 0) {
      struct stat st;
      // Opening a link with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR instead of ELOOP, so
      // the entry itself is looked at.
      bool link = fstatat(fd_, sofar.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      if (link || e == ELOOP)
        throw Error(escaped(shown) + ": a symbolic link inside the folder " + escaped(path_) +
                    "; it is not followed");
      if (e == ENOTDIR) throw Error(escaped(shown) + ": not a folder");
      errno = e;
      throw Error(system_error(shown, "cannot open the folder"));
    }
    dir = next;
  }
  return dir;
}

void Output_folder::remove_made() {
  for (auto d = made_.rbegin(); d != made_.rend(); ++d) unlinkat(fd_, d->c_str(), AT_REMOVEDIR);
  made_.clear();
  if (made_self_) rmdir(path_.c_str());
  made_self_ = false;
}

Output_files::~Output_files() {
  // Has to come first: removing the files goes through the descriptors closed next.
  discard_temporaries();
  for (Output &o : outputs_) close(o.dir);
}

void Output_files::add(const std::string &path, Writer write) {
  size_t slash = path.rfind('/');
  // out gives '.', /out gives '/', and a/b/out gives a/b.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") throw Error(escaped(path) + ": the output is a directory");
  int dir = open(folder.c_str(), dir_flags);
  if (dir < 0) throw Error(system_error(path, "cannot write"));
  add_at(dir, name, path, std::move(write));
  outputs_.back().folder = folder;
}

void Output_files::add_at(int dir, const std::string &name, const std::string &shown, Writer write) {
  // Queued before the checks, so the destructor closes dir even when one of them throws.
  outputs_.push_back({dir, name, shown, "", "", std::move(write)});
  inputs_.check_output_at(dir, name, shown);
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw Error(system_error(shown, "cannot write"));
  }
  if (S_ISLNK(st.st_mode))
    throw Error(escaped(shown) + ": the output is a symbolic link; it is neither followed nor replaced");
  if (!S_ISREG(st.st_mode))
    throw Error(escaped(shown) + ": the output exists and is not a regular file (" +
                (S_ISDIR(st.st_mode) ? "a directory" : S_ISFIFO(st.st_mode) ? "a FIFO"
                 : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device" : "a socket") +
                "); it is not replaced");
  if (!replace_) throw Error(escaped(shown) + ": the file exists; --force replaces it");
}

void Output_files::write_one(Output &o, const Check &check) {
  int fd = create_temporary(o.dir, &o.temp);
  if (fd < 0) {
    // No file exists under this name, so discard_temporaries must not find one to remove.
    o.temp.clear();
    throw Error(system_error(o.shown, "cannot write"));
  }
  try {
    File_sink sink(fd, o.shown);
    o.write(sink);
  } catch (...) {
    close(fd);
    throw;
  }
  // close can be the first call to report a failed write.
  if (close(fd) != 0) throw Error(system_error(o.shown, "cannot write"));
  if (!check) return;
  int written = openat(o.dir, o.temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (written < 0) throw Error(system_error(o.shown, "cannot read back"));
  try {
    check(written);
  } catch (...) {
    close(written);
    throw;
  }
  close(written);
}

void Output_files::finish_one(Output &o, const Finish &finish) {
  if (o.folder.empty()) throw Error(escaped(o.shown) + ": no folder path to finish the output in");
  std::string result;
  // Until the end this second file is in the pending list but not in o.temp, so the handler below
  // removes it itself; the first is left to commit.
  int fd = create_temporary(o.dir, &result);
  if (fd < 0) throw Error(system_error(o.shown, "cannot write"));
  struct stat made;
  bool have_mode = fstatat(o.dir, o.temp.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0;
  try {
    finish(child_path(o.folder, o.temp), child_path(o.folder, result));
    // The finished file gets the mode an unfinished output has.
    int done = openat(o.dir, result.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // result is opened anew by name, since a child program may have put another file there instead
    // of filling the one behind fd.
    if (done < 0 || (have_mode && fchmod(done, made.st_mode & 07777) != 0)) {
      int e = errno;
      if (done >= 0) close(done);
      errno = e;
      throw Error(system_error(o.shown, "cannot write"));
    }
    close(done);
  } catch (...) {
    close(fd);
    unlinkat(o.dir, result.c_str(), 0);
    drop_pending(o.dir, result);
    throw;
  }
  close(fd);
  unlinkat(o.dir, o.temp.c_str(), 0);
  drop_pending(o.dir, o.temp);
  o.temp = result;
}

void Output_files::commit(const Check &check, const Finish &finish) {
  try {
    for (Output &o : outputs_) {
      write_one(o, check);
      if (finish) finish_one(o, finish);
    }
    // Starts only when every output is complete, so a failed write, check or finish leaves the
    // places untouched.
    for (Output &o : outputs_) {
      if (renameat(o.dir, o.temp.c_str(), o.dir, o.name.c_str()) != 0)
        throw Error(system_error(o.shown, "cannot write"));
      drop_pending(o.dir, o.temp);
      o.temp.clear();
    }
  } catch (...) {
    discard_temporaries();
    throw;
  }
}

void Output_files::discard_temporaries() {
  for (Output &o : outputs_) {
    if (!o.temp.empty()) {
      unlinkat(o.dir, o.temp.c_str(), 0);
      drop_pending(o.dir, o.temp);
    }
    o.temp.clear();
  }
}

}  // namespace q9image
