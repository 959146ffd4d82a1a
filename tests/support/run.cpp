/*
 * Starts a program on three pipes and gathers what it prints, with helpers for scratch
 * directories, process ids and the host name. run_program forks, feeds standard input and closes
 * it, then polls both outputs until they close or the time is up, and only then reaps the child
 * for its status. Each process must close the pipe ends it does not use, or an end of file would
 * never arrive.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp writes the chosen name over the X's, so it gets a writable, terminated copy.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qm-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) std::abort();
  path = buf.data();
}

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void temp_dir::write(const std::string& name, const std::string& text) const {
  std::ofstream f(file(name), std::ios::binary);
  f << text;
}

std::string temp_dir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool temp_dir::exists(const std::string& name) const {
  return std::filesystem::exists(file(name));
}

run_result run_program(const std::string& binary, const std::vector<std::string>& args,
                       const std::string& dir, const run_options& opt) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) std::abort();
  // Closed before the fork, so that neither process holds a reader of this pipe.
  if (opt.stdout_unread) close(out[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (chdir(dir.c_str()) != 0) _exit(126);
    // putenv keeps the pointer it is given, hence the copy.
    for (const std::string& e : opt.env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only when execv fails; _exit leaves the parent's exit handlers and buffered output
    // alone.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child that exits without reading its input would otherwise end the test process at the write
  // below.
  signal(SIGPIPE, SIG_IGN);
  if (!opt.input.empty()) {
    const ssize_t w = write(in[1], opt.input.data(), opt.input.size());
    (void)w;
  }
  close(in[1]);

  run_result r;
  bool signalled = false;
  const auto start = std::chrono::steady_clock::now();
  // poll skips negative descriptors, so -1 marks a stream that is unread or already closed.
  pollfd fds[2] = {{opt.stdout_unread ? -1 : out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = opt.stdout_unread ? 1 : 2;
  while (open_fds > 0) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed > opt.timeout_s) {
      kill(pid, SIGKILL);
      break;
    }
    // The 100 ms limit brings the loop back to the time check even when the child prints nothing.
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
    }
    // The search covers all text so far, so a marker split between two reads is still found.
    const std::string& watched = opt.signal_when_on_stderr ? r.err : r.out;
    if (opt.signal_after_output && !signalled && watched.find(opt.signal_when) != std::string::npos) {
      kill(pid, opt.signal_after_output);
      signalled = true;
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed at the time limit gives 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

pid_t dead_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

std::string host_name() {
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 ? name : "";
}
