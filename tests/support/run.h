// Runs the program as a separate process in a directory of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
  void write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;  // "" when missing
  bool exists(const std::string& name) const;
};

struct run_result {
  int status = -1;   // exit status, or 128 + signal number
  std::string out;   // standard output
  std::string err;   // standard error
};

struct run_options {
  std::string input;                  // fed to standard input, then closed
  std::vector<std::string> env;       // extra NAME=VALUE entries
  double timeout_s = 120;             // killed with SIGKILL past this
  int signal_after_output = 0;        // send this signal once `signal_when` shows on stdout
  std::string signal_when;
  bool signal_when_on_stderr = false;  // look for `signal_when` on stderr instead
  bool stdout_unread = false;          // stdout is a pipe whose reader has gone: writes fail
};

// Runs `binary args...` with the working directory `dir`.
run_result run_program(const std::string& binary, const std::vector<std::string>& args,
                       const std::string& dir, const run_options& opt = {});

// A process id that was in use a moment ago and is free now.
pid_t dead_pid();
// This host's name, or "" when it cannot be read.
std::string host_name();

#ifdef QM_BINARY
inline run_result run_qm(const temp_dir& d, const std::vector<std::string>& args,
                         const run_options& opt = {}) {
  return run_program(QM_BINARY, args, d.path, opt);
}
#endif
