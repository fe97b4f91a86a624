// Finding and running q9image-plan: beside q9image in the build tree, in
// lib/q9boot of the installed tree.
#include "plan_command.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"
#include "tool_support.h"

// Finds the q9image-plan program and runs it in one of two ways: plan_command replaces the current
// process with it, while run_plan spawns it as a child, collects both of its output streams
// through pipes and returns them with its exit status. plan_stop_message then picks the reason for
// a stopped boot out of the collected errors. A program that can't be found or started ends in an
// Error.
extern char **environ;

namespace q9image {

namespace {

// plan_stop_message searches for this exact text, so it has to stay the same as what the planner
// prints.
const char stop_prefix[] = "q9image plan: the boot would stop: ";

std::string plan_program() {
  // Another build of the planner (the sanitizer tree's tests give theirs).
  if (const char *given = getenv("Q9IMAGE_PLAN"); given && *given) return given;
  std::string dir = program_directory();
  for (std::string candidate : {dir + "/q9image-plan", dir + "/../lib/q9boot/q9image-plan"})
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  throw Error("q9image-plan is not installed beside q9image (" + dir +
              "/q9image-plan or ../lib/q9boot/q9image-plan)");
}

void read_both(int out_fd, int err_fd, std::string &out, std::string &err) {
  // Both pipes are polled together: reading one to its end first could hang, since a child blocked
  // on the other, full pipe never closes the first.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *to[2] = {&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed write end may show as POLLHUP without POLLIN; the read then returns 0 and ends
      // that stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        to[i]->append(buffer, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

void plan_command(int argc, char **argv) {
  std::string program = plan_program();
  std::vector<char *> args;
  args.push_back(const_cast<char *>("q9image-plan"));
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  // execv discards whatever stdio still holds in its buffers.
  fflush(stdout);
  execv(program.c_str(), args.data());
  throw Error(program + ": cannot run: " + strerror(errno));
}

Plan_result run_plan(const std::vector<std::string> &args, int image_fd) {
  std::string program = plan_program();
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw Error(std::string("cannot run the plan: ") + strerror(errno));
  // A copy above 3, so that the dup2 to 3 is never onto itself (which would
  // keep its close-on-exec flag).
  int image = image_fd >= 0 ? fcntl(image_fd, F_DUPFD_CLOEXEC, 10) : -1;
  if (image_fd >= 0 && image < 0) throw Error(std::string("cannot run the plan: ") + strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (image >= 0) posix_spawn_file_actions_adddup2(&actions, image, 3);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>("q9image-plan"));
  for (std::string const &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (image >= 0) close(image);
  // The parent's copies of the write ends have to be closed before read_both, or the pipes would
  // never reach end of file.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    throw Error(program + ": cannot run: " + strerror(spawned));
  }
  Plan_result r{0, "", ""};
  // The pipes are drained before waitpid, because a child blocked on a full pipe would not exit.
  read_both(out[0], err[0], r.output, r.errors);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal yields 128 plus the signal number, as in a shell: signal 9 gives
  // 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string plan_stop_message(const Plan_result &r) {
  size_t at = r.errors.find(stop_prefix);
  if (at == std::string::npos) return "";
  // The -1 leaves out the terminating NUL that sizeof counts.
  std::string m = r.errors.substr(at + sizeof stop_prefix - 1);
  return m.substr(0, m.find('\n'));
}

}  // namespace q9image
