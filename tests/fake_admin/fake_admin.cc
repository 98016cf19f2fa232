/*
 * Stands in for both ends of a proxy's traffic in tests, and runs programs against them. Scripted
 * admin servers record each request before they answer it, one through httplib and one by writing
 * raw bytes to a socket, while an upstream server echoes the headers it receives. Their handlers
 * run on server threads, so the records shared with the test sit behind a mutex and are handed out
 * as copies. The remaining helpers pick a port for a process to bind, run a child while feeding
 * and draining its pipes, and check that pieces of text appear in order.
 */
#include "fake_admin.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loopback_server.h"

extern char** environ;

namespace routelark::testing {

// The mutex guards the log, the scripted answers and the counters, because httplib may run
// handle() on several threads while the test scripts answers or reads the log.
struct FakeAdmin::Impl {
  std::mutex mu;
  std::vector<Recorded> log;
  std::map<std::string, Answer> answers;
  std::map<std::string, int> counts;

  void handle(const httplib::Request& req, httplib::Response& res) {
    // This answer stays in place when neither an exact-turn nor a general script matches, so an
    // unexpected request shows up as a 404.
    Answer a{404, "not scripted\n", "", 0};
    {
      std::lock_guard<std::mutex> lock(mu);
      Recorded r;
      r.method = req.method;
      r.path = req.path;
      r.contentType = req.get_header_value("Content-Type");
      r.body = req.body;
      r.ifMatch = req.get_header_value("If-Match");
      r.hasExpect = req.has_header("Expect");
      log.push_back(r);
      std::string key = req.method + " " + req.path;
      // The old count is taken, so turns start at zero: the second POST to /load has n = 1 and
      // looks up "POST /load#1" before falling back to "POST /load". Unscripted requests advance
      // the count too.
      int n = counts[key]++;
      auto nth = answers.find(key + "#" + std::to_string(n));
      auto any = answers.find(key);
      if (nth != answers.end()) {
        a = nth->second;
      } else if (any != answers.end()) {
        a = any->second;
      }
    }
    // The delay comes after the lock is released and the request is logged. Other requests can
    // proceed meanwhile, and a test can already see this one in requests().
    if (a.delayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
    res.status = a.status;
    if (!a.etag.empty())
      res.set_header("Etag", a.etag);
    // A plain answer lets httplib derive the length from the body. The providers below are for
    // bodies that never end or whose announced length differs from the scripted text.
    if (!a.endless && a.declaredLength == 0) {
      res.set_content(a.body, "application/json");
      return;
    }
    // Writes at most `most` bytes at `offset`: the scripted body, then filler.
    auto piece = [body = a.body](std::size_t offset, std::size_t most,
                                 httplib::DataSink& sink) {
      static const std::string kFiller(64 << 10, ' ');
      // With a 10-byte body and a declared length of 100000, the calls write 10 bytes at offset 0,
      // 65536 spaces at offset 10 and the last 34454 at offset 65546. A body longer than the
      // declared length is cut by `most`.
      const std::string& from = offset < body.size() ? body : kFiller;
      std::size_t at = offset < body.size() ? offset : 0;
      return sink.write(from.data() + at, std::min(most, from.size() - at));
    };
    if (a.endless) {
      // Nothing calls sink.done(), so chunks go on until the client leaves or the server stops.
      // The provider runs after handle() has returned, which is why piece owns a copy of the body.
      res.set_chunked_content_provider(
          "application/json",
          [piece](std::size_t offset, httplib::DataSink& sink) {
            return piece(offset, SIZE_MAX, sink);
          });
    } else {
      res.set_content_provider(a.declaredLength, "application/json", piece);
    }
  }

  // Last, so it stops serving before the rest goes.
  LoopbackServer server;
};

FakeAdmin::FakeAdmin() : impl_(std::make_unique<Impl>()) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  httplib::Server& svr = impl_->server.svr;
  // Routes are registered before start(), so no request can arrive ahead of its handler.
  svr.Get(".*", h);
  svr.Post(".*", h);
  svr.Put(".*", h);
  svr.Patch(".*", h);
  svr.Delete(".*", h);
  impl_->server.start();
  port_ = impl_->server.port();
}

// Defined here because destroying the unique_ptr needs the complete Impl.
FakeAdmin::~FakeAdmin() = default;

std::string FakeAdmin::host() const { return impl_->server.host(); }

// A second call for the same method and path replaces the earlier answer.
void FakeAdmin::on(const std::string& method, const std::string& path,
                   Answer a) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->answers[method + " " + path] = std::move(a);
}

// Here n counts from zero over the server's lifetime, including requests that came before this
// call. An answer for a turn already past is not used.
void FakeAdmin::onNth(const std::string& method, const std::string& path, int n,
                      Answer a) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->answers[method + " " + path + "#" + std::to_string(n)] = std::move(a);
}

std::vector<Recorded> FakeAdmin::requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

// answers and keepAlive are set before the thread starts and then only read, so they need no lock;
// mu covers seen and open. A byte written to the wake pipe ends serve().
struct RawAdmin::Impl {
  std::vector<std::string> answers;
  int listener = -1;
  int port = 0;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::mutex mu;
  std::vector<std::string> seen;

  // Reads one request: the head, then as many body bytes as it announces.
  static std::string readRequest(int fd) {
    // Returns early with whatever arrived if the peer closes or the read fails, so an empty string
    // means no further request.
    std::string in;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0)
        break;
      in.append(buf, static_cast<std::size_t>(n));
      std::size_t end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        std::string head = in.substr(0, end);
        // Header names are case-insensitive, so the search runs on a lower-cased copy and the
        // returned request keeps its original bytes.
        for (char& c : head)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t at = head.find("content-length:");
        if (at != std::string::npos)
          length = std::stoul(head.substr(at + 15));
        // A head of 50 bytes announcing a 12-byte body gives 50 + 4 + 12 = 66, the 4 being the
        // blank-line terminator. Without a Content-Length the request ends at the head.
        need = end + 4 + length;
      }
    }
    return in;
  }

  // Answers the requests of one connection: one, or with keepAlive each in
  // turn until an empty answer closes it unanswered.
  void answer(int fd) {
    for (;;) {
      std::string request = readRequest(fd);
      if (request.empty())
        break;
      std::size_t nth = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(request);
        nth = seen.size() - 1;
      }
      // Turns are counted across all connections, and the last answer repeats: with two answers,
      // the third request has nth = 2 and gets index 1. The list must hold at least one entry.
      const std::string& bytes = answers[std::min(nth, answers.size() - 1)];
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0)
          break;
        sent += static_cast<std::size_t>(n);
      }
      if (!keepAlive || bytes.empty())
        break;
    }
    // Ending the write side lets the client see end of stream after the last byte, even while the
    // descriptor itself stays open.
    shutdown(fd, SHUT_WR);
    // A kept-open connection's descriptor is closed by the destructor, so
    // its number is not reused before then.
    if (!keepAlive)
      close(fd);
  }

  void serve() {
    for (;;) {
      // Rebuilt on each turn so revents starts at zero; after an interrupted poll neither test
      // below acts on stale results.
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR)
        return;
      if (fds[1].revents != 0)
        return;
      if ((fds[0].revents & POLLIN) == 0)
        continue;
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0)
        continue;
      if (!keepAlive) {
        answer(fd);
        continue;
      }
      // Kept open, a connection must not hold back the next one.
      std::lock_guard<std::mutex> lock(mu);
      open.push_back(fd);
      connections.emplace_back([this, fd] { answer(fd); });
    }
  }
  bool keepAlive = false;
  std::vector<int> open;
  std::vector<std::thread> connections;
};

// With a single answer, each request receives the same bytes.
RawAdmin::RawAdmin(std::string bytes)
    : RawAdmin(std::vector<std::string>{std::move(bytes)}) {}

RawAdmin::RawAdmin(std::vector<std::string> answers, bool keepAlive)
    : impl_(std::make_unique<Impl>()) {
  impl_->answers = std::move(answers);
  impl_->keepAlive = keepAlive;
  impl_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(impl_->listener, 16);
  socklen_t len = sizeof addr;
  // The address was bound with port 0, so the kernel's choice has to be read back.
  getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  if (pipe2(impl_->wake, O_CLOEXEC) != 0)
    return;
  // Started last, once the listener and all settings are in place. The thread holds the Impl
  // pointer, so the destructor must join it before Impl goes.
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

// The order matters: stopping serve() first means no connection can be added while the existing
// ones are shut down, joined and closed.
RawAdmin::~RawAdmin() {
  if (impl_->wake[1] >= 0 && write(impl_->wake[1], "x", 1) < 0)
    std::perror("RawAdmin");
  if (impl_->thread.joinable())
    impl_->thread.join();
  {
    // Connections the client left open end their reads.
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (int fd : impl_->open) shutdown(fd, SHUT_RDWR);
  }
  // Joined with the mutex released, because answer() takes it to record a request and would
  // otherwise block forever.
  for (std::thread& t : impl_->connections) t.join();
  for (int fd : impl_->open) close(fd);
  for (int fd : {impl_->listener, impl_->wake[0], impl_->wake[1]})
    if (fd >= 0)
      close(fd);
}

std::string RawAdmin::host() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> RawAdmin::requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen;
}

struct EchoUpstream::Impl {
  std::mutex mu;
  std::map<std::string, std::string> last;
  LoopbackServer server;
};

EchoUpstream::EchoUpstream(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->server.svr.Get(
      ".*", [this, name](const httplib::Request& req, httplib::Response& res) {
        std::map<std::string, std::string> seen;
        for (const auto& [k, v] : req.headers) {
          // A repeated header keeps its last value here, whereas the response carries one echo per
          // occurrence. Names containing REMOTE are recorded but not echoed.
          seen[k] = v;
          if (k.find("REMOTE") == std::string::npos)
            res.set_header("X-Echo-" + k, v);
        }
        {
          std::lock_guard<std::mutex> lock(impl_->mu);
          // The whole map is replaced under the lock, so lastHeaders() never mixes two requests.
          impl_->last = seen;
        }
        res.set_content(name + " " + req.path, "text/plain");
      });
  impl_->server.start();
}

EchoUpstream::~EchoUpstream() = default;

std::string EchoUpstream::dial() const { return impl_->server.host(); }

std::map<std::string, std::string> EchoUpstream::lastHeaders() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->last;
}

// Drawn below Linux's ephemeral range (32768-60999): a port the kernel hands
// out there for a bind to port 0 or an outgoing connection, in this run or in
// another one on the machine, is never the one a Caddy binds a moment later.
// Caddy 2.6 binds with SO_REUSEPORT, so a clash would not fail: two Caddies
// would share the port and answer each other's requests.
int freePort() {
  // The generator is shared by all callers and is not thread-safe by itself.
  static std::mutex m;
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> range(20000, 31999);
  for (;;) {
    int port = 0;
    {
      std::lock_guard<std::mutex> hold(m);
      port = range(pick);
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // The probe bind fails if the port is taken, and another is drawn. Closing the socket releases
    // the port again, so the result is a likely free port and not a reservation.
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free)
      return port;
  }
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& input,
                         const std::vector<std::string>& env) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const std::string& change : env) {
    // An entry "NAME=value" sets or replaces a variable, and "-NAME" removes it from the inherited
    // environment.
    bool unset = change[0] == '-';
    std::string name =
        unset ? change.substr(1) : change.substr(0, change.find('='));
    std::erase_if(envStore, [&](const std::string& s) {
      // Comparing the equals sign as well keeps a change to PATH from removing PATHEXT.
      return s.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!unset)
      envStore.push_back(change);
  }
  std::vector<char*> envp, args;
  // The pointers are taken once envStore is final, since a later push_back could move the strings.
  // Both arrays end in a null pointer, as posix_spawn requires.
  for (std::string& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = argv;
  for (std::string& s : argStore) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec leaves the child just the copies made by dup2 as 0, 1 and 2. If it inherited the
  // write end of its own stdin, it would never see end of input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    return {};
  // A child that stops reading must not kill the test with SIGPIPE, and the
  // child itself keeps the default action.
  signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  // args[0] is used as a path, with no search through PATH.
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends, or its reads would not reach end of file after the
  // child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  ProcessResult result;
  // posix_spawn returns the error number directly, and there is no child to wait for.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = std::strerror(rc);
    return result;
  }
  // A blocking write of large input could deadlock: the child stuck on a full output pipe, the
  // parent stuck on a full stdin pipe.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  // Runs until both outputs reach end of file, so a grandchild that inherited them keeps it going
  // after the child exits. The one-second timeout merely bounds each wait and does not stop the
  // child.
  while (outOpen || errOpen) {
    pollfd fds[3] = {
        {out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    poll(fds, inFd >= 0 ? 3 : 2, 1000);
    char buf[65536];
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0)
        result.out.append(buf, static_cast<std::size_t>(n));
      else
        outOpen = false;
    }
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      ssize_t n = read(err[0], buf, sizeof buf);
      if (n > 0)
        result.err.append(buf, static_cast<std::size_t>(n));
      else
        errOpen = false;
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0)
        written += static_cast<std::size_t>(n);
      // An error such as EPIPE means the child has stopped reading; the rest of the input is
      // dropped and the pipe closed. EAGAIN just waits for the next turn.
      if (n < 0 && errno != EAGAIN)
        written = input.size();
      if (written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  // Reached with stdin still open when the child closed its outputs before taking all the input.
  if (inFd >= 0)
    close(inFd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal follows the shell convention: SIGKILL, number 9, gives 137.
  result.exitCode =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void expectInOrder(const std::string& text,
                   const std::vector<std::string>& pieces) {
  std::size_t from = 0;
  for (const std::string& piece : pieces) {
    // Searching from the end of the previous match enforces the order without overlap: in "one two
    // one", the pieces "two" and "one" match at 4 and 8. A missing piece fails the test but leaves
    // `from` alone, so later pieces are still checked.
    std::size_t found = text.find(piece, from);
    EXPECT_NE(found, std::string::npos) << piece << "\n  in: " << text;
    if (found != std::string::npos)
      from = found + piece.size();
  }
}

}  // namespace routelark::testing
