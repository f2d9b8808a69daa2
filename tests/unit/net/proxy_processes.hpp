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

#include "child_process.hpp"
#include "proxy_fixtures.hpp"
#include "net/proxy.hpp"

namespace quorvane::net::proxytest {

namespace fs = std::filesystem;

using quorvane::test::Child;
using quorvane::test::findProgram;
using quorvane::test::freeLoopbackPort;
using quorvane::test::slurp;

class TempDir : public quorvane::test::TempDir {
 public:
  TempDir() : quorvane::test::TempDir("quorvane-proxy") {}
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
