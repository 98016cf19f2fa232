/*
 * Gives benchmarks two kinds of admin API to talk to, along with small timing, memory and port
 * helpers. The fake one is a forked child that accepts connections on a loopback socket and hands
 * each to a thread; those threads share one cache of rendered configuration parts behind a mutex.
 * The real one is a spawned Caddy with its own scratch folder, polled until its admin API answers.
 * Each start has a matching stop that ends the process and reaps it.
 */
#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace routelark::bench {

namespace {

// The answers of GET: the configuration as given for /config/, any other
// path's part read from it once and kept.
class Answers {
 public:
  explicit Answers(const std::string& config) : config_(config) {}
  // The returned reference outlives the lock: config_ is never changed, and a std::map entry stays
  // in place when others are added. An entry is written once, since later requests for the same
  // path return early.
  const std::string& forPath(const std::string& path) {
    if (path == "/config/")
      return config_;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = parts_.find(path);
    if (it != parts_.end())
      return it->second;
    // The tree is built under the lock by the first request for a part, so a run that reads only
    // /config/ never pays for parsing.
    if (!tree_)
      tree_ = json::parse(config_).value();
    const json::Value* v = &*tree_;
    // The prefix is 8 characters long. The min keeps substr from throwing on a shorter path, which
    // leaves no segments and so answers with the whole tree.
    std::string rest =
        path.substr(std::min(path.size(), sizeof "/config/" - 1));
    // Walks one segment at a time: "apps/http" gives "apps" with at = 5, then "http" with at = 9,
    // the end. A step that finds nothing leaves v null, which ends the walk and answers "null".
    for (std::size_t at = 0; v != nullptr && at < rest.size();) {
      std::size_t slash = rest.find('/', at);
      std::string seg = rest.substr(at, slash - at);
      at = slash == std::string::npos ? rest.size() : slash + 1;
      if (seg.empty())
        continue;
      if (v->isArray()) {
        std::size_t i = std::strtoul(seg.c_str(), nullptr, 10);
        v = i < v->asArray().size() ? &v->asArray()[i] : nullptr;
      } else {
        v = v->find(seg);
      }
    }
    return parts_[path] = v != nullptr ? json::toCompact(*v) : "null";
  }

 private:
  std::string config_;
  std::optional<json::Value> tree_;
  std::map<std::string, std::string> parts_;
  std::mutex mu_;
};

void serveConnection(int fd, Answers& answers) {
  {
    int one = 1;
    // Head and body go out in separate writes. Without this the second could wait for the first to
    // be acknowledged, and that wait would be timed as part of the exchange.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[1 << 16];
    for (;;) {
      std::size_t headEnd;
      // Bytes left over from the previous round are searched first, so a request that has already
      // arrived is answered without another read.
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
          goto done;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = in.substr(0, headEnd);
      std::size_t len = 0;
      for (std::size_t p = head.find("\r\n"); p != std::string::npos;
           p = head.find("\r\n", p + 2)) {
        // The name with its colon is 15 characters and starts after the 2 of the line break, so
        // the value begins at p + 17; strtoul skips the blank before it.
        if (strncasecmp(head.c_str() + p + 2, "content-length:", 15) == 0)
          len = std::strtoul(head.c_str() + p + 17, nullptr, 10);
      }
      while (in.size() < headEnd + 4 + len) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
          goto done;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // Removes exactly one request, its head, the 4-byte separator and its body, so the next one
      // starts at offset 0.
      in.erase(0, headEnd + 4 + len);
      bool get = head.rfind("GET ", 0) == 0;
      static const std::string kNone;
      // For "GET /config/apps HTTP/1.1" the second space is at 16, so 12 characters are taken:
      // "/config/apps". Both branches are lvalues, so a large body is not copied.
      const std::string& body =
          get ? answers.forPath(head.substr(4, head.find(' ', 4) - 4)) : kNone;
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Etag: \"bench\"\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n";
      if (write(fd, reply.data(), reply.size()) < 0)
        goto done;
      std::size_t off = 0;
      // A socket may take only part of a large body per write, so this goes on from where the last
      // one stopped.
      while (off < body.size()) {
        ssize_t w = write(fd, body.data() + off, body.size() - off);
        if (w <= 0)
          goto done;
        off += static_cast<std::size_t>(w);
      }
    }
  done:
    close(fd);
  }
}

// Each client keeps its connection: one thread per connection.
void serveAdmin(int listenFd, const std::string& config) {
  // The detached threads hold a reference to this local; it stays valid because the loop below
  // never ends.
  Answers answers(config);
  for (;;) {
    int fd = accept(listenFd, nullptr, nullptr);
    if (fd >= 0)
      std::thread(serveConnection, fd, std::ref(answers)).detach();
  }
}

}  // namespace

// The socket is already listening before the fork, so a client may connect as soon as this
// returns: the kernel queues it until the child accepts.
Admin startAdmin(const std::string& config) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0) {
    std::perror("fake admin");
    std::exit(1);
  }
  // The port was bound as 0, letting the kernel choose; this reads back its choice.
  socklen_t alen = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);
  Admin a;
  a.port = ntohs(addr.sin_port);
  a.pid = fork();
  if (a.pid == 0) {
    // Gone with the process that started it, whatever ends that one.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    serveAdmin(fd, config);
    _exit(0);
  }
  // Only the child keeps the listening socket, so once it is killed new connections are refused
  // instead of queuing here.
  close(fd);
  return a;
}

void stopAdmin(const Admin& a) {
  kill(a.pid, SIGKILL);
  waitpid(a.pid, nullptr, 0);
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sorts its own copy. An even count gives the upper of the two middle values, 3 for {1, 2, 3, 4};
// v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both strings are pasted in unescaped: args must be JSON text already, and name must need no
// escaping. No newline is added.
std::string toolCall(const std::string& name, const std::string& args) {
  return "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{"
         "\"name\":\"" +
         name + "\",\"arguments\":" + args + "}}";
}

// This is a high-water mark that never falls, so one run's peak needs a process of its own.
long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Nothing holds the port once the socket is closed, so it should be put to use soon.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    std::perror("free port");
    std::exit(1);
  }
  close(fd);
  return ntohs(addr.sin_port);
}

RealCaddy startCaddy(const std::string& binary) {
  RealCaddy c;
  char tmpl[] = "/tmp/routelark-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("scratch folder");
    std::exit(1);
  }
  c.scratch = tmpl;
  c.admin = "127.0.0.1:" + std::to_string(freePort());
  c.httpPort = freePort();
  c.httpsPort = freePort();
  std::string boot = c.scratch + "/boot.json";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before Caddy is started.
  std::ofstream(boot) << "{\"admin\":{\"listen\":\"" << c.admin << "\"}}";
  // Caddy writes only below the scratch HOME and XDG folders.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s = *e;
    // The inherited entries are dropped, not just followed by new ones, because a lookup among
    // duplicates may take the first.
    if (!s.starts_with("HOME=") && !s.starts_with("XDG_"))
      env.push_back(s);
  }
  env.push_back("HOME=" + c.scratch);
  env.push_back("XDG_DATA_HOME=" + c.scratch + "/data");
  env.push_back("XDG_CONFIG_HOME=" + c.scratch + "/config");
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must not change or grow until the spawn is
  // done.
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string a0 = "caddy", a1 = "run", a2 = "--config";
  char* argv[] = {a0.data(), a1.data(), a2.data(), boot.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string log = c.scratch + "/caddy.log";
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in the order they were added, so stderr joins stdout after that has been
  // turned to the log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc =
      posix_spawnp(&c.pid, binary.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified. The scratch folder still exists here, and
    // stopCaddy removes it even with pid -1.
    c.pid = -1;
    return c;
  }
  CaddyClient admin = NewCaddyClient(c.admin, std::chrono::milliseconds(1000));
  // Up to 200 tries with 50 ms between them: about 10 s of waiting, plus the time the tries
  // themselves take.
  for (int i = 0; i < 200; ++i) {
    if (admin.GetConfig().ok())
      return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Sets the pid back to -1, which is how the caller learns that Caddy never answered.
  stopCaddy(c);
  return c;
}

// Waits for Caddy to exit before deleting the folder it writes to. Both fields are reset, so a
// second call does nothing.
void stopCaddy(RealCaddy& c) {
  if (c.pid > 0) {
    kill(c.pid, SIGTERM);
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
  }
  if (!c.scratch.empty())
    std::filesystem::remove_all(c.scratch);
  c.scratch.clear();
}

}  // namespace routelark::bench
