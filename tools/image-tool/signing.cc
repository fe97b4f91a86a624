// sbsign and sbverify run as child processes with their output collected,
// shown only when they fail.
#include "signing.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common.h"
#include "tool_support.h"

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

// A PEM key under a passphrase says so in its armour: PKCS#8
// ("BEGIN ENCRYPTED PRIVATE KEY") or the older "Proc-Type: 4,ENCRYPTED".
bool needs_passphrase(const std::string &pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

// Keys and certificates are small; a larger file is no PEM key.
constexpr uint64_t largest_key_file = 1 << 20;

std::string read_signing_file(const std::string &path, const std::string &what, Input_files &inputs) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw Error(escaped(path) + ": " + strerror(errno));
  if (S_ISDIR(st.st_mode)) throw Error(escaped(path) + ": the " + what + " is a directory");
  if (!S_ISREG(st.st_mode)) throw Error(escaped(path) + ": the " + what + " is not a regular file");
  File_source f(path, what);
  inputs.add(f);
  std::string text(size_t(std::min<uint64_t>(f.size(), largest_key_file)), '\0');
  f.read(0, &text[0], text.size());
  return text;
}

}  // namespace

void check_signing_inputs(const std::string &key, const std::string &cert, Input_files &inputs) {
  for (const char *tool : {"sbsign", "sbverify"})
    if (!on_path(tool)) throw Error(std::string(tool) + " is not installed (Debian package sbsigntool): cannot sign");
  std::string pem = read_signing_file(key, "signing key", inputs);
  read_signing_file(cert, "certificate", inputs);
  if (needs_passphrase(pem) && !isatty(STDIN_FILENO))
    throw Error(escaped(key) + ": the signing key needs a passphrase and the standard input is no terminal "
                "to ask for it: cannot sign (run from a terminal, or give a key without a passphrase)");
}

void sign_image(const std::string &written, const std::string &result, const std::string &key,
                const std::string &cert) {
  // Option values are taken as they are; "--" ends the options before the image.
  Outcome s = run({"sbsign", "--key", key, "--cert", cert, "--output", result, "--", written});
  if (s.status != 0) throw Error("sbsign could not sign the image: " + trimmed(s.output));
  Outcome v = run({"sbverify", "--cert", cert, "--", result});
  if (v.status != 0) throw Error("sbverify refused the signed image: " + trimmed(v.output));
}

}  // namespace q9image
