// The npm ws test peer (tests/peers/ws_server.js) as a child process: started
// with arguments, its port read from the first line it prints, stopped by its
// process id. Shared by the interoperability tests and the ws benchmark.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quorvane::ws {

// The node peer, started with arguments and stopped by its process id.
class NodePeer {
 public:
  explicit NodePeer(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> all = {"node", QUORVANE_SOURCE_DIR "/tests/peers/ws_server.js"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("node", argv.data());
      _exit(127);
    }
    close(out[1]);
    // The port line, within 15 seconds.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    for (int i = 0; i < 150 && line.find('\n') == std::string::npos; ++i) {
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (line.find('\n') != std::string::npos) port_ = std::stoi(line);
  }
  ~NodePeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quorvane::ws
