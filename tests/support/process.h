#pragma once

// Child processes for tests: run a program to its end and collect its output, or start one in
// the background. The environment is the test's own with changes: "NAME=value" sets a variable,
// a bare "NAME" removes it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tovlen::testing {

inline std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  for (const std::string& change : changes) {
    std::string name = change.substr(0, change.find('='));
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(name + "="); });
    if (change.find('=') != std::string::npos) {
      env.push_back(change);
    }
  }
  return env;
}

class Child {
 public:
  // Starts `argv` (found through PATH); its standard output is kept when `capture`, its
  // standard error appended to `errors` when that names a file.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        bool capture = true, const std::string& errors = {}) {
    int out[2] = {-1, -1};
    if (capture && ::pipe2(out, O_CLOEXEC) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (!errors.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
    } else if (std::getenv("TOVLEN_TEST_STDERR") == nullptr) {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> envs = Environment(env);
    std::vector<char*> envp;
    for (auto& e : envs) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // PATH lookup uses the child's PATH when the test changes it.
    std::string path;
    for (const auto& e : envs) {
      if (e.starts_with("PATH=")) {
        path = e.substr(5);
      }
    }
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
      size_t start = 0;
      while (start <= path.size()) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + argv[0];
        if (::access(candidate.c_str(), X_OK) == 0) {
          program = candidate;
          break;
        }
        if (end == std::string::npos) {
          break;
        }
        start = end + 1;
      }
    }
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      ::close(out[1]);
      out_ = out[0];
    }
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads the output to its end, then waits; the exit status, or -1 when it did not exit.
  int Wait() {
    if (out_ >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(out_, buf, sizeof(buf))) > 0) {
        output_.append(buf, static_cast<size_t>(n));
      }
    }
    if (pid_ <= 0) {
      return -1;
    }
    if (!done_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      done_ = true;
    }
    return status_;
  }
  void Signal(int sig) {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, sig);
    }
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::string output_;
};

struct Ran {
  int status;
  std::string out;
};

// Runs `argv` to its end.
inline Ran Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  Child child(argv, env);
  int status = child.Wait();
  return {status, child.output()};
}

}  // namespace tovlen::testing
