// The command line as the user meets it: the real program, its exit status,
// its standard error and its (always empty) standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<spawn.h>)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#define QUORVANE_HAVE_SPAWN 1
#endif

#include <fmt/format.h>

namespace {

using namespace std::chrono_literals;

#ifdef QUORVANE_HAVE_SPAWN

extern "C" char** environ;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the program with standard output and standard error in files.
class ProgramRun {
 public:
  ProgramRun(const std::string& argv0, const std::vector<std::string>& args, int index) {
    std::string base =
        fmt::format("{}/quorvane_cli_test_{}_{}", ::testing::TempDir(), ::getpid(), index);
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    started_ = posix_spawn(&pid_, QUORVANE_BINARY, &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ProgramRun() {
    if (started_ && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(outPath_.c_str());
    std::remove(errPath_.c_str());
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool started() const { return started_; }

  // Waits until the program ends (its exit status) or, when `until` is not
  // empty, until standard error holds `until` (the program is then stopped and
  // -1 returned). Gives up after `limit` with -2.
  int finish(const std::string& until, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (!until.empty() && readFile(errPath_).find(until) != std::string::npos) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
        return -1;
      }
      if (std::chrono::steady_clock::now() > deadline) return -2;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;
  std::string outPath_, errPath_;
};

// A loopback port on which nothing listens: bound once, then released.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Standard error with the log lines' time stamps replaced by "T ".
std::string withoutTimes(const std::string& err) {
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    bool stamped = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                   line[13] == ':' && line[16] == ':' && line[19] == ' ';
    out += stamped ? "T " + line.substr(20) : line;
    out += '\n';
  }
  return out;
}

constexpr const char* usage =
    "Usage of qv:\n"
    "  -server string\n"
    "    \tA URL do servidor Quorvane (default \"http://localhost:8080\")\n"
    "  -subdomain string\n"
    "    \tO subdomínio desejado (opcional)\n"
    "  -url string\n"
    "    \tA URL da sua aplicação local (default \"http://localhost:8080\")\n";

TEST(CommandLine, Table) {
  const std::string s = fmt::format("http://127.0.0.1:{}", closedPort());  // the server URL
  const std::string ws = "ws" + s.substr(4) + "/connect";                  // what is dialled
  const std::string start = "T Iniciando Quorvane Client...\n";
  const std::string required = "T Os parâmetros --url e --server são obrigatórios.\n";
  const std::string retry = "Tentando reconexão 1/3 em 2s...";
  auto started = [&](const std::string& url, const std::string& server,
                     const std::string& dialled) {
    return start + "T URL Local: " + url + "\nT Servidor: " + server +
           "\nT Conectando ao servidor: " + dialled + "\n";
  };
  struct Case {
    std::vector<std::string> args;
    int status;         // -1: still running when `until` appeared, then stopped
    std::string until;  // standard error text to wait for
    std::string err;    // standard error (times as "T "); a trailing "*" matches any rest
  };
  const std::string def = "http://localhost:8080";
  // clang-format off
  const std::vector<Case> cases = {
      // Help and command-line errors: nothing of the program runs.
      {{"-h"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
      {{"-help=yes", "-port"}, 0, "", usage},
      {{"-url"}, 2, "", std::string("flag needs an argument: -url\n") + usage},
      {{"-server", s, "-subdomain"}, 2, "", std::string("flag needs an argument: -subdomain\n") + usage},
      {{"-port", "80"}, 2, "", std::string("flag provided but not defined: -port\n") + usage},
      {{"-URL", "x"}, 2, "", std::string("flag provided but not defined: -URL\n") + usage},
      {{"-port", "-h"}, 2, "", std::string("flag provided but not defined: -port\n") + usage},
      {{"---url", "x"}, 2, "", std::string("bad flag syntax: ---url\n") + usage},
      {{"-=x"}, 2, "", std::string("bad flag syntax: -=x\n") + usage},
      {{"--=x"}, 2, "", std::string("bad flag syntax: --=x\n") + usage},
      // Empty URLs.
      {{"-url="}, 1, "", required},
      {{"-server", ""}, 1, "", required},
      {{"-server", s, "--url="}, 1, "", required},
      // Started clients, stopped after the first loss (or the first dial).
      {{}, -1, "Conectando ao servidor", started(def, def, "ws://localhost:8080/connect") + "*"},
      {{"-server", s}, -1, retry, started(def, s, ws) + "T Conexão perdida: falha ao conectar no servidor: *"},
      {{"--server", s, "-subdomain=", "-url", "http://127.0.0.1:3000"}, -1, retry,
       started("http://127.0.0.1:3000", s, ws) + "*"},
      {{"-server=" + s + "/x?b=2", "-subdomain", "t\xc3\xbanel app"}, -1, retry,
       started(def, s + "/x?b=2", ws + "?b=2&subdomain=t%C3%BAnel+app") + "*"},
      {{"-url", "-server", "-server", s}, -1, retry, started("-server", s, ws) + "*"},
      {{"-server", "a", "-server", s}, -1, retry, started(def, s, ws) + "*"},
      {{"-server", s, "run", "-url", "x"}, -1, retry, started(def, s, ws) + "*"},
      {{"-server", s, "-", "-url="}, -1, retry, started(def, s, ws) + "*"},
      {{"-server", s, "--", "-url="}, -1, retry, started(def, s, ws) + "*"},
      // The whole run against an unreachable relay: four dials, then the give-up.
      {{"-server", s, "-subdomain", "app"}, 1, "", start + "T URL Local: " + def + "\nT Servidor: " + s + "\n*"},
  };
  // clang-format on

  // All runs go at once: the last one takes the 2 s + 4 s + 8 s of waits.
  std::vector<std::unique_ptr<ProgramRun>> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    runs.push_back(std::make_unique<ProgramRun>("qv", cases[i].args, static_cast<int>(i)));
    ASSERT_TRUE(runs.back()->started());
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::PrintToString(c.args));
    int status = runs[i]->finish(c.until, 40s);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(runs[i]->out(), "");
    std::string err = withoutTimes(runs[i]->err());
    if (c.err.ends_with('*')) {
      EXPECT_TRUE(err.starts_with(c.err.substr(0, c.err.size() - 1))) << err;
    } else {
      EXPECT_EQ(err, c.err);
    }
  }

  // The give-up run in full: the retry lines, then the final error, status 1.
  std::string err = withoutTimes(runs.back()->err());
  std::string dialled = ws + "?subdomain=app";
  std::string tail = fmt::format(
      "T Túnel encerrado com erro: falha após 3 tentativas de reconexão: "
      "falha ao conectar no servidor: ");
  std::vector<std::string> inOrder;
  for (int i = 1; i <= 3; ++i) {
    inOrder.push_back("T Conectando ao servidor: " + dialled + "\n");
    inOrder.push_back("T Conexão perdida: falha ao conectar no servidor: ");
    inOrder.push_back(fmt::format("T Tentando reconexão {}/3 em {}s...\n", i, 1 << i));
  }
  inOrder.push_back("T Conectando ao servidor: " + dialled + "\n");
  inOrder.push_back(tail);
  std::size_t at = 0;
  for (const auto& piece : inOrder) {
    auto found = err.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\nin\n" << err;
    at = found + piece.size();
  }
  // Three start-up lines, four dials, three losses with their retry lines, the end.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3 + 4 + 3 * 2 + 1);
}

#else

TEST(CommandLine, Table) { GTEST_SKIP() << "runs the program through posix_spawn"; }

#endif

}  // namespace
