// sbsign and sbverify run as child processes with their output collected,
// shown only when they fail.
#include "signing.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "common.h"

// Signs an image through a temporary file beside it and replaces the original only at the end. A
// PATH search and read checks can run first, so that a missing tool or key shows up early. Both
// child processes go through one helper that returns the exit status with stdout and stderr
// merged, and callers turn a failed status into an Error carrying that text.
extern char **environ;

namespace q9image {

namespace {

struct Outcome {
  int status = -1;  // the exit status, -1 when it did not exit normally
  std::string output;
};

bool on_path(const char *program) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t from = 0;
  // The <= lets an empty last entry count: for "/bin:" the second round starts at 5, equal to the
  // size, and yields an empty dir, tried as ".".
  while (from <= dirs.size()) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    std::string dir = dirs.substr(from, to - from);
    if (access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

Outcome run(const std::vector<std::string> &args) {
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe descriptors out of the child; the copies made on 1 and 2
  // lack the flag and survive the exec.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(pipe_fds[1]);
  Outcome o;
  if (err != 0) {
    close(pipe_fds[0]);
    throw Error(args[0] + ": " + strerror(err));
  }
  char buffer[4096];
  ssize_t n;
  // Drain the pipe before waiting: a child blocked on a full pipe could not exit.
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    o.output.append(buffer, size_t(n));
  }
  close(pipe_fds[0]);
  int wstatus;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
  // Death by a signal leaves status at -1, which callers see as a failure because they compare
  // with 0.
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  return o;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

void check_signing_inputs(const std::string &key, const std::string &cert) {
  for (const char *tool : {"sbsign", "sbverify"})
    if (!on_path(tool)) throw Error(std::string(tool) + " is not installed (Debian package sbsigntool): cannot sign");
  for (const std::string &file : {key, cert})
    if (access(file.c_str(), R_OK) != 0) throw Error(escaped(file) + ": " + strerror(errno));
}

void sign_image(const std::string &path, const std::string &key, const std::string &cert) {
  size_t slash = path.rfind('/');
  // Staying in the same directory lets rename replace the image in one step: "out/a.efi" gives
  // "out/.q9sXXXXXX", whose X's mkstemp fills in place.
  std::string signed_path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".q9sXXXXXX";
  int fd = mkstemp(&signed_path[0]);
  if (fd < 0) throw Error(escaped(path) + ": no temporary file beside it: " + strerror(errno));
  close(fd);
  Outcome s = run({"sbsign", "--key", key, "--cert", cert, "--output", signed_path, path});
  // After a failed signing the default Outcome stands in, so s.status has to be tested before
  // v.status when choosing the message.
  Outcome v = s.status == 0 ? run({"sbverify", "--cert", cert, signed_path}) : Outcome{};
  if (s.status != 0 || v.status != 0 || rename(signed_path.c_str(), path.c_str()) != 0) {
    // unlink may overwrite the errno that rename left.
    int saved = errno;
    unlink(signed_path.c_str());
    if (s.status != 0) throw Error("sbsign could not sign " + escaped(path) + ": " + trimmed(s.output));
    if (v.status != 0) throw Error("sbverify refused the signed " + escaped(path) + ": " + trimmed(v.output));
    throw Error(escaped(path) + ": " + strerror(saved));
  }
}

}  // namespace q9image
