#include "caddy_validate.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "format.h"

extern char** environ;

namespace routelark {

namespace {

std::string findOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos)
      end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty())
      dir.push_back('.');
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

// Caddy's reason: the last "Error: " line of its stderr; else the last line
// that is not one of its JSON log lines.
std::string caddyReason(const std::string& err, int status) {
  std::string lastError, lastPlain;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos)
      end = err.size();
    std::string line = err.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.rfind("Error: ", 0) == 0) {
      lastError = line.substr(7);
    } else if (!line.empty() && line[0] != '{') {
      lastPlain = line;
    }
    start = end + 1;
  }
  if (!lastError.empty())
    return lastError;
  if (!lastPlain.empty())
    return lastPlain;
  return formatText("caddy validate exited with status %d", status);
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0)
      close(fd);
  }
};

// The signals that end routelark. While a validation runs they are caught,
// so that the child's group and the private folders go first; afterwards the
// signal takes its usual effect.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t caughtSignal = 0;
int wakeWriteFd = -1;

// Async-signal-safe: records the signal and wakes the waiting loop.
extern "C" void onEndSignal(int sig) {
  int saved = errno;
  if (caughtSignal == 0)
    caughtSignal = sig;
  if (wakeWriteFd >= 0) {
    char c = 0;
    ssize_t ignored = write(wakeWriteFd, &c, 1);
    (void)ignored;
  }
  errno = saved;
}

// Catches the ending signals for its lifetime (those ignored stay ignored);
// on the way out it restores their actions and raises the one caught. Made
// first, so it goes last, after the child and the folders.
class EndSignalCatcher {
 public:
  EndSignalCatcher() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      wake_[0] = wake_[1] = -1;
    caughtSignal = 0;
    wakeWriteFd = wake_[1];
    struct sigaction sa {};
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kEndSignals); ++i) {
      sigaction(kEndSignals[i], nullptr, &old_[i]);
      installed_[i] = old_[i].sa_handler != SIG_IGN;
      if (installed_[i])
        sigaction(kEndSignals[i], &sa, nullptr);
    }
  }
  ~EndSignalCatcher() {
    for (std::size_t i = 0; i < std::size(kEndSignals); ++i) {
      if (installed_[i])
        sigaction(kEndSignals[i], &old_[i], nullptr);
    }
    wakeWriteFd = -1;
    for (int fd : wake_) {
      if (fd >= 0)
        close(fd);
    }
    int sig = caughtSignal;
    caughtSignal = 0;
    if (sig != 0)
      raise(sig);
  }
  EndSignalCatcher(const EndSignalCatcher&) = delete;
  EndSignalCatcher& operator=(const EndSignalCatcher&) = delete;

  int wakeFd() const { return wake_[0]; }
  bool caught() const { return caughtSignal != 0; }

 private:
  int wake_[2] = {-1, -1};
  struct sigaction old_[std::size(kEndSignals)] = {};
  bool installed_[std::size(kEndSignals)] = {};
};

// Puts SIGCHLD at its default for its lifetime. A parent may leave it
// ignored, and then the kernel reaps the child at once: its status is lost
// and waitid fails with ECHILD. Made before the child, so it goes after it.
class ChildStatusKept {
 public:
  ChildStatusKept() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    restore_ = sigaction(SIGCHLD, &dfl, &old_) == 0;
  }
  ~ChildStatusKept() {
    if (restore_)
      sigaction(SIGCHLD, &old_, nullptr);
  }
  ChildStatusKept(const ChildStatusKept&) = delete;
  ChildStatusKept& operator=(const ChildStatusKept&) = delete;

 private:
  struct sigaction old_ {};
  bool restore_ = false;
};

// The private folder of one validation, removed with all that caddy wrote
// into it.
struct PrivateFolder {
  std::string path;
  ~PrivateFolder() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

// The validating child, leader of its own process group. Until it is reaped
// its zombie holds the group id, so killing the group cannot hit anyone else.
struct ChildGroup {
  pid_t pid = -1;
  ~ChildGroup() {
    if (pid <= 0)
      return;
    kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
};

std::string notPossible(const std::string& what, int err) {
  return "validation is not possible: " + what + ": " + std::strerror(err);
}

// The environment of the caller with HOME, the XDG data and configuration
// folders and TMPDIR moved into the private folder: `caddy validate`
// provisions apps, and a pki app would otherwise leave CA keys in the real
// data folder.
std::vector<std::string> privateEnvironment(const std::string& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") ||
        entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("TMPDIR=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + root + "/home");
  env.push_back("XDG_DATA_HOME=" + root + "/data");
  env.push_back("XDG_CONFIG_HOME=" + root + "/config");
  env.push_back("TMPDIR=" + root + "/tmp");
  return env;
}

// Whether the child has ended, without reaping it; `err` is the errno of a
// failed wait, which ends the waiting too.
bool childEnded(pid_t pid, siginfo_t& info, int& err) {
  info = {};
  err = 0;
  if (waitid(P_PID, static_cast<id_t>(pid), &info,
             WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR)
      return false;
    err = errno;
    return true;
  }
  return info.si_pid == pid;
}

// Makes the private folder of one validation under TMPDIR, with the HOME,
// data, configuration and temporary folders that caddy is given.
Status makePrivateFolder(PrivateFolder& folder) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/routelark-validate-XXXXXX";
  std::vector<char> rootName(pattern.begin(), pattern.end());
  rootName.push_back('\0');
  // mkdtemp makes the folder with mode 0700.
  if (mkdtemp(rootName.data()) == nullptr)
    return Error{notPossible("cannot create a temporary folder", errno)};
  folder.path = rootName.data();
  for (const char* sub : {"/home", "/data", "/config", "/tmp"}) {
    if (mkdir((folder.path + sub).c_str(), 0700) != 0)
      return Error{notPossible("cannot create a temporary folder", errno)};
  }
  return okStatus();
}

// Writes `config` compactly to a new file at `path`, readable by its owner
// alone.
Status writeConfigFile(const std::string& path, const json::Value& config) {
  FdCloser file{
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (file.fd < 0)
    return Error{notPossible("cannot create a temporary file", errno)};
  // `caddy validate` panics on a file holding null; Caddy itself loads a
  // null configuration as an empty one.
  std::string text = config.isNull() ? "{}" : json::toCompact(config);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(file.fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return Error{notPossible("cannot write the temporary file", errno)};
    done += static_cast<std::size_t>(w);
  }
  return okStatus();
}

// Starts `caddy validate --config configPath` as the leader of its own
// process group, with /dev/null for stdin and stdout, `stderrFd` for
// stderr, no other descriptor, the private environment of `root`, no
// signal blocked and the ending signals and SIGPIPE at their defaults.
Status startValidate(const std::string& caddy, std::string configPath,
                     const std::string& root, int stderrFd, ChildGroup& child) {
  std::vector<std::string> envStore = privateEnvironment(root);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "caddy", arg1 = "validate", arg2 = "--config";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), configPath.data(),
                  nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  // Sockets and files of this process (not all of them close on exec) are
  // none of caddy's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kEndSignals) sigaddset(&defaults, sig);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP |
                                      POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&child.pid, caddy.c_str(), &actions, &attr, argv,
                       envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.pid = -1;
    return Error{notPossible("cannot run " + caddy, rc)};
  }
  return okStatus();
}

// Waits until the child ends (its status left to reap), collecting its
// stderr from `errFd` into `err`; fails at `timeout`, on an ending signal,
// or when the wait itself fails.
Result<siginfo_t> waitForEnd(pid_t pid, int errFd,
                             const EndSignalCatcher& signals,
                             std::chrono::milliseconds timeout,
                             std::string& err) {
  // Wakes the loop when the child ends even while a grandchild keeps its
  // stderr open; without pidfds (old kernels) the loop looks in short steps.
#ifdef SYS_pidfd_open
  FdCloser pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
#else
  FdCloser pidfd{-1};
#endif
  bool errOpen = true;
  siginfo_t info{};
  int waitErr = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (signals.caught())
      return Error{"validation failed: interrupted by a signal"};
    if (childEnded(pid, info, waitErr))
      break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Error{
          formatText("validation failed: caddy validate took longer than %d ms",
                     static_cast<long>(timeout.count()))};
    }
    long wait = left.count();
    if (pidfd.fd < 0)
      wait = std::min(wait, 20L);
    pollfd fds[3] = {{signals.wakeFd(), POLLIN, 0},
                     {errOpen ? errFd : -1, POLLIN, 0},
                     {pidfd.fd, POLLIN, 0}};
    int n = poll(fds, 3, static_cast<int>(wait));
    if (n < 0 && errno != EINTR)
      return Error{notPossible("cannot wait for caddy", errno)};
    if (n > 0 && errOpen && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[4096];
      ssize_t got = read(errFd, buf, sizeof buf);
      if (got > 0) {
        err.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        errOpen = false;
      }
    }
  }
  if (waitErr != 0)
    return Error{notPossible("cannot wait for caddy", waitErr)};
  return info;
}

// Appends what the pipe `fd` holds now, without waiting: a grandchild may
// hold it open after caddy ended.
void appendWhatIsThere(int fd, std::string& err) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  for (char buf[4096];;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    err.append(buf, static_cast<std::size_t>(got));
  }
}

// Success for exit status 0; else Caddy's reason from its stderr `err`.
Status verdict(const siginfo_t& info, const std::string& err) {
  if (info.si_code == CLD_EXITED && info.si_status == 0)
    return okStatus();
  int code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return Error{formatText("validation failed: %s", caddyReason(err, code))};
}

}  // namespace

Status validateWithCaddyCommand(const json::Value& config,
                                std::chrono::milliseconds timeout) {
  // One validation at a time: the signal catching is process-wide.
  static std::mutex one;
  std::lock_guard<std::mutex> lock(one);
  std::string caddy = findOnPath("caddy");
  if (caddy.empty()) {
    return Error{
        "validation is not possible: the admin API has no /validate endpoint "
        "and no caddy command was found on PATH"};
  }
  // Declared in the order that makes them go in reverse: the child first,
  // then SIGCHLD's action, the pipe, the folder, and the signal catcher last.
  EndSignalCatcher signals;
  PrivateFolder folder;
  if (Status made = makePrivateFolder(folder); !made.ok())
    return made;
  std::string configPath = folder.path + "/config.json";
  if (Status written = writeConfigFile(configPath, config); !written.ok())
    return written;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0)
    return Error{notPossible("cannot make a pipe", errno)};
  FdCloser readEnd{pipefd[0]}, writeEnd{pipefd[1]};
  ChildStatusKept status;
  ChildGroup child;
  if (Status started =
          startValidate(caddy, configPath, folder.path, writeEnd.fd, child);
      !started.ok())
    return started;
  // Only the child holds the write end now: its end is the pipe's end.
  close(writeEnd.fd);
  writeEnd.fd = -1;
  std::string err;
  Result<siginfo_t> ended =
      waitForEnd(child.pid, readEnd.fd, signals, timeout, err);
  if (!ended.ok())
    return ended.takeError();
  appendWhatIsThere(readEnd.fd, err);
  return verdict(*ended, err);
}

}  // namespace routelark
