// Proxy dialling through real proxies from Debian packages, each started by
// the test on loopback with its own configuration in a temporary directory
// and stopped by its process id: tinyproxy (HTTP CONNECT) and microsocks
// (SOCKS5).
#include "ws/proxy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "proxy_fixtures.hpp"
#include "ws/proxy_select.hpp"

// Declared at global scope because POSIX leaves the declaration to the program; inside the
// namespace it would name a different variable.
extern char** environ;

namespace quorvane::ws {
namespace {

using namespace proxytest;
namespace fs = std::filesystem;

// Looks in fixed directories and not in PATH. An empty result makes the factories below return
// null, which the tests turn into a skip.
std::string findProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// A port on 127.0.0.1 that was free a moment ago.
std::string freeLoopbackPort() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return so that a proxy can bind the
  // port, which leaves a short gap in which another process could take it.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return std::to_string(a.local_endpoint().port());
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-proxy-XXXXXX").string();
    // mkdtemp replaces the X characters in pattern itself, so the path is taken over after the
    // call. On failure path_ stays empty, and the factories check for that.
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
  Child(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    // The pointers refer to the strings in argv and are needed only until posix_spawn returns. The
    // null pointer marks the end of the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: output goes to the log first, and then descriptor 2 becomes a copy of it.
    // The other way round, error messages would go to the test's own output and be absent from
    // log().
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawn does not search PATH, so args[0] has to be a path. The value -1 means there is
    // no child to wait for or to signal.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // This check also reaps a child that has exited. Its process id may then be used again by the
    // system, so pid_ is cleared at once and stop() cannot signal a stranger.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The child gets 200 rounds of 10 ms, about two seconds, to act on SIGTERM before SIGKILL
    // follows. The last waitpid may block, since SIGKILL cannot be ignored, and it leaves no
    // zombie behind.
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
bool waitListening(Child& child, const std::string& port) {
  // The loop ends early when the child exits, for example because its port was taken, so a failed
  // start does not cost the full wait. The successful connection is a mere probe and closes on
  // return.
  for (int i = 0; i < 300 && child.running(); ++i) {
    asio::io_context io;
    tcp::socket s(io);
    std::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One proxy process for a test.
class RealProxy {
 public:
  static std::unique_ptr<RealProxy> tinyproxy(const std::string& basicAuth) {
    // The constructor is private, so std::make_unique cannot reach it.
    auto p = std::unique_ptr<RealProxy>(new RealProxy);
    std::string bin = findProgram("tinyproxy");
    // Null stands for a missing program or no directory. A proxy that was launched and does not
    // listen is still returned, with ready_ false, so that its log can be shown.
    if (bin.empty() || p->dir_.path().empty()) return nullptr;
    p->port_ = freeLoopbackPort();
    fs::path conf = p->dir_.path() / "tinyproxy.conf";
    // The stream is a temporary, destroyed at the end of the statement, so the file is complete on
    // disk before the proxy starts and reads it.
    std::ofstream(conf) << "Port " << p->port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "LogLevel Error\nAllow 127.0.0.1\n"
                        << (basicAuth.empty() ? "" : "BasicAuth " + basicAuth + "\n");
    // With -d tinyproxy stays in the foreground, so the process started here is the proxy itself
    // and stop() reaches it.
    p->start({bin, "-d", "-c", conf.string()});
    return p;
  }

  static std::unique_ptr<RealProxy> microsocks(const std::string& user, const std::string& password) {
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

  // Members are destroyed in reverse order: child_ stops the process before dir_ removes the
  // directory that holds its log and configuration.
  TempDir dir_;
  fs::path log_;
  std::string port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// Expands to two statements that may return from the calling function, so it belongs directly in a
// test body and not under an if without braces. A missing program skips the test; one that is
// installed and does not start fails it.
#define REQUIRE_PROXY(p, name)                                                          \
  if (!(p)) GTEST_SKIP() << name << " is not installed (scripts/setup installs it)";     \
  ASSERT_TRUE((p)->ready()) << name << " did not start: " << (p)->log()

// Dials 127.0.0.1:<echo port> (or `host`) through the proxy URL and echoes a line.
std::string echoThrough(const std::string& proxyUrl, const std::string& host = "127.0.0.1",
                        const std::string& port = "") {
  asio::io_context io;
  Connector connector;
  // The echo target shares the io_context with the dial, so both make progress while runDial runs
  // it.
  EchoTarget echo(io);
  DialPlan plan(proxyUrl);
  plan.targetHost = host;
  plan.targetPort = port.empty() ? echo.port() : port;
  plan.send = "hello through the proxy\n";
  // Asks for as many bytes back as were sent, 24 for this line, so the complete echo can be
  // compared.
  plan.readAfter = plan.send.size();
  auto out = runDial(io, connector, plan);
  std::string text = outcomeText(out);
  // A tunnel that opens and returns other bytes must not count as "ok", so it gets a text of its
  // own.
  if (text == "ok" && out.tunnel != plan.send) return "echo mismatch: " + out.tunnel;
  return text;
}

TEST(ProxyReal, TinyproxyConnect) {
  auto proxy = RealProxy::tinyproxy("");
  REQUIRE_PROXY(proxy, "tinyproxy");
  EXPECT_EQ(echoThrough("http://127.0.0.1:" + proxy->port()), "ok");
  // A bare host:port names an HTTP proxy.
  auto bare = parseProxySetting("127.0.0.1:" + proxy->port());
  ASSERT_TRUE(bare);
  // The parsed setting is turned back into text and dialled, so this also checks that toString
  // gives a usable proxy URL.
  EXPECT_EQ(echoThrough(bare->toString()), "ok");
}

TEST(ProxyReal, TinyproxyBasicAuth) {
  auto proxy = RealProxy::tinyproxy("secretuser secretpass");
  REQUIRE_PROXY(proxy, "tinyproxy");
  const std::string at = "127.0.0.1:" + proxy->port();
  EXPECT_EQ(echoThrough("http://secretuser:secretpass@" + at), "ok");
  EXPECT_EQ(echoThrough("http://" + at), "Proxy Authentication Required");
  // tinyproxy answers a wrong password with 401 and its own reason phrase.
  EXPECT_EQ(echoThrough("http://secretuser:wrong@" + at), "Unauthorized");
  // A user name alone sends no credentials.
  EXPECT_EQ(echoThrough("http://secretuser@" + at), "Proxy Authentication Required");
}

TEST(ProxyReal, MicrosocksConnect) {
  auto proxy = RealProxy::microsocks("", "");
  REQUIRE_PROXY(proxy, "microsocks");
  const std::string at = "127.0.0.1:" + proxy->port();
  EXPECT_EQ(echoThrough("socks5://" + at), "ok");
  // A host name goes to the proxy, which resolves it.
  EXPECT_EQ(echoThrough("socks5://" + at, "localhost"), "ok");
  // A target nobody listens on: the proxy's reply code reaches the error.
  std::string closed = freeLoopbackPort();
  // The echo target still runs, but the plan points to the closed port. The proxy itself is
  // reached, and the failure comes from its attempt to connect onward.
  std::string text = echoThrough("socks5://" + at, "127.0.0.1", closed);
  EXPECT_EQ(text, "proxy: SOCKS5 proxy at " + at + " failed to connect: connection refused");
}

TEST(ProxyReal, MicrosocksUserPassword) {
  auto proxy = RealProxy::microsocks("secretuser", "secretpass");
  REQUIRE_PROXY(proxy, "microsocks");
  const std::string at = "127.0.0.1:" + proxy->port();
  EXPECT_EQ(echoThrough("socks5://secretuser:secretpass@" + at), "ok");
  // A wrong password and missing credentials give different errors. The exact comparison also
  // fixes that the text names the proxy by host and port, without the user name or password from
  // the URL.
  EXPECT_EQ(echoThrough("socks5://secretuser:wrong@" + at),
            "proxy: SOCKS5 proxy at " + at + " rejected username/password");
  EXPECT_EQ(echoThrough("socks5://" + at), "proxy: SOCKS5 proxy at " + at + " requires authentication");
}

}  // namespace
}  // namespace quorvane::ws
