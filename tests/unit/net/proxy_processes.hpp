// Processes for the proxy tests: real proxies from Debian packages and the
// Node.js relay peer, each started on loopback with its own files in a
// temporary directory and stopped by its process id; and a scope that sets
// the proxy variables of the environment and restores them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy_fixtures.hpp"
#include "net/proxy.hpp"

namespace quorvane::net::proxytest {

namespace fs = std::filesystem;

// The program's path: the first executable of that name in a folder of
// PATH, then in the usual sbin folders (daemons such as tinyproxy live there
// and PATH often lacks them); empty when there is none.
inline std::string findProgram(const char* name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    for (std::size_t start = 0;;) {
      std::size_t colon = all.find(':', start);
      std::string dir = all.substr(start, colon - start);
      dirs.push_back(dir.empty() ? "." : dir);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) dirs.emplace_back(dir);
  for (const auto& dir : dirs) {
    fs::path p = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// A port on 127.0.0.1 that was free a moment ago.
inline std::string freeLoopbackPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return std::to_string(a.local_endpoint().port());
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-proxy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child process with its output in a log file; stopped by pid.
class Child {
 public:
  // The child gets SIGKILL when the test process dies first (a crash or an
  // abort skips the destructors that stop it).
  Child(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string logPath = log.string();
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until something accepts on 127.0.0.1:port (at most about 3 s).
inline bool waitListening(Child& child, const std::string& port) {
  for (int i = 0; i < 300 && child.running(); ++i) {
    asio::io_context io;
    tcp::socket s(io);
    std::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                            static_cast<unsigned short>(std::stoi(port))),
              ec);
    if (!ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One proxy process for a test.
class RealProxy {
 public:
  static std::unique_ptr<RealProxy> tinyproxy(const std::string& basicAuth) {
    auto p = std::unique_ptr<RealProxy>(new RealProxy);
    std::string bin = findProgram("tinyproxy");
    if (bin.empty() || p->dir_.path().empty()) return nullptr;
    p->port_ = freeLoopbackPort();
    fs::path conf = p->dir_.path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << p->port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "LogLevel Error\nAllow 127.0.0.1\n"
                        << (basicAuth.empty() ? "" : "BasicAuth " + basicAuth + "\n");
    p->start({bin, "-d", "-c", conf.string()});
    return p;
  }

  static std::unique_ptr<RealProxy> microsocks(const std::string& user,
                                               const std::string& password) {
    auto p = std::unique_ptr<RealProxy>(new RealProxy);
    std::string bin = findProgram("microsocks");
    if (bin.empty() || p->dir_.path().empty()) return nullptr;
    p->port_ = freeLoopbackPort();
    std::vector<std::string> argv = {bin, "-i", "127.0.0.1", "-p", p->port_};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    p->start(argv);
    return p;
  }

  bool ready() const { return ready_; }
  const std::string& port() const { return port_; }
  std::string log() const { return slurp(log_); }

 private:
  RealProxy() = default;
  void start(const std::vector<std::string>& argv) {
    log_ = dir_.path() / "proxy.log";
    child_ = std::make_unique<Child>(argv, log_);
    ready_ = waitListening(*child_, port_);
  }

  TempDir dir_;
  fs::path log_;
  std::string port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

#define REQUIRE_PROXY(p, name)                                                       \
  if (!(p)) GTEST_SKIP() << name << " is not installed (scripts/setup installs it)"; \
  ASSERT_TRUE((p)->ready()) << name << " did not start: " << (p)->log()

// The Node.js relay (tests/peers/relay.js, npm ws) on 127.0.0.1.
class Relay {
 public:
  explicit Relay(const std::vector<std::string>& extraArgs = {}) {
    std::string node = findProgram("node");
    if (node.empty() || dir_.path().empty()) return;
    log_ = dir_.path() / "relay.out";
    std::vector<std::string> argv = {node, QUORVANE_SOURCE_DIR "/tests/peers/relay.js", "--quiet"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    child_ = std::make_unique<Child>(argv, log_);
    // stdout carries {"port":N,...} once it listens (at most about 10 s).
    for (int i = 0; i < 1000 && child_->running() && port_.empty(); ++i) {
      std::string out = slurp(log_);
      auto at = out.find("{\"port\":");
      if (at != std::string::npos) {
        auto digits = out.substr(at + 8);
        auto n = digits.find_first_not_of("0123456789");
        if (n != std::string::npos && n > 0) port_ = digits.substr(0, n);
      }
      if (port_.empty()) std::this_thread::sleep_for(10ms);
    }
  }
  bool available() const { return !findProgram("node").empty(); }
  const std::string& port() const { return port_; }
  std::string log() const { return slurp(log_); }

 private:
  TempDir dir_;
  fs::path log_;
  std::unique_ptr<Child> child_;
  std::string port_;
};

// Sets proxy variables for a scope; restores the previous environment and
// makes the next dial read it again.
class ScopedProxyEnv {
 public:
  ScopedProxyEnv() {
    for (const char* n : names) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      ::unsetenv(n);
    }
    resetProxySettingsForTesting();
  }
  ~ScopedProxyEnv() {
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
    resetProxySettingsForTesting();
  }
  // Replaces the whole proxy environment; the next dial reads it.
  void set(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [n, v] : vars) ::setenv(n, v.c_str(), 1);
    resetProxySettingsForTesting();
  }

 private:
  static constexpr const char* names[] = {"HTTP_PROXY",    "http_proxy", "HTTPS_PROXY",
                                          "https_proxy",   "NO_PROXY",   "no_proxy",
                                          "REQUEST_METHOD"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace quorvane::net::proxytest
