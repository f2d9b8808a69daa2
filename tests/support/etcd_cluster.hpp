// A real etcd cluster for a test: members of Debian's etcd, each its own
// process with its own data folder in a temporary folder, on free loopback
// ports, stopped by their process ids at the end. With tls, the members
// serve their clients over TLS with a certificate from a CA the fixture
// makes with openssl (as an operator sets etcd up: --cert-file, --key-file,
// --trusted-ca-file, and --client-cert-auth when clientCertAuth), and a
// client certificate from the same CA is at hand. Peers talk plain HTTP.
//
// Faults for the tests: kill (SIGKILL), pause (SIGSTOP) and resume
// (SIGCONT), restart (the same member on its data folder).
//
// Every wait is bounded: ready() is false when the cluster was not healthy
// within about 15 s. POSIX only (fork, signals, curl for the health checks).
#pragma once

#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace quorvane::test {

class EtcdCluster {
 public:
  struct Options {
    int members = 3;
    bool tls = false;
    bool clientCertAuth = false;
    // Raft timing: short, so that a test's elections take a fraction of a
    // second (etcd's defaults are 100 and 1000).
    int heartbeatMs = 50;
    int electionMs = 500;
  };

  explicit EtcdCluster(Options opt) : opt_(opt), dir_("quorvane-etcd") {
    bin_ = findProgram("etcd");
    if (bin_.empty() || dir_.path().empty()) return;
    if (opt_.tls && !makeCertificates()) return;
    // A port free when picked may be taken before a member binds it (by
    // another test's member, say): then the whole cluster starts again on
    // other ports, in data folders of its own.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      for (auto& m : members_) m.child.reset();
      members_.clear();
      ++generation_;
      for (int i = 0; i < opt_.members; ++i) {
        members_.push_back(Member{"m" + std::to_string(i), pickPort(), pickPort(), {}});
      }
      for (int i = 0; i < opt_.members; ++i) start(i);
      ready_ = waitHealthy();
    }
  }
  EtcdCluster() : EtcdCluster(Options{}) {}
  ~EtcdCluster() {
    for (auto& m : members_) m.child.reset();
  }

  // etcd is installed (scripts/setup installs it).
  bool available() const { return !bin_.empty(); }
  bool ready() const { return ready_; }
  int size() const { return static_cast<int>(members_.size()); }

  std::string url(int i) const {
    return std::string(opt_.tls ? "https" : "http") + "://127.0.0.1:" + members_[i].clientPort;
  }
  std::vector<std::string> endpoints() const {
    std::vector<std::string> out;
    for (int i = 0; i < size(); ++i) out.push_back(url(i));
    return out;
  }
  fs::path caFile() const { return dir_.path() / "ca.pem"; }
  fs::path clientCert() const { return dir_.path() / "client.pem"; }
  fs::path clientKey() const { return dir_.path() / "client-key.pem"; }
  const fs::path& folder() const { return dir_.path(); }

  void kill(int i) {
    if (members_[i].child) members_[i].child->kill();
  }
  void pause(int i) {
    if (members_[i].child) members_[i].child->signal(SIGSTOP);
  }
  void resume(int i) {
    if (members_[i].child) members_[i].child->signal(SIGCONT);
  }
  // Starts a killed member again on its data folder; true once it is healthy.
  bool restart(int i) {
    members_[i].child.reset();
    start(i);
    return waitHealthy(i);
  }

  // Whether member i answers /health with a leader (one check, at most 1 s).
  bool healthy(int i) const {
    return curl(url(i) + "/health", 1).find("\"health\":\"true\"") != std::string::npos;
  }

  // The last lines of every member's log, for a failure's message.
  std::string logs() const {
    std::string out;
    for (const auto& m : members_) {
      std::string log = slurp(dir_.path() / (m.name + ".log"));
      if (log.size() > 2000) log = "..." + log.substr(log.size() - 2000);
      out += "--- " + m.name + "\n" + log + "\n";
    }
    return out;
  }

  // An answer of member i's gateway (POST path with body), by curl; empty
  // when none came within `seconds`.
  std::string post(int i, const std::string& path, const std::string& body, int seconds = 2) const {
    return curl(url(i) + path, seconds, body);
  }

 private:
  struct Member {
    std::string name;
    std::string clientPort;
    std::string peerPort;
    std::unique_ptr<Child> child;
  };

  void start(int i) {
    Member& m = members_[i];
    std::string cluster;
    for (const auto& o : members_) {
      if (!cluster.empty()) cluster += ",";
      cluster += o.name + "=http://127.0.0.1:" + o.peerPort;
    }
    std::vector<std::string> argv = {
        bin_,
        "--name",
        m.name,
        "--data-dir",
        (dir_.path() / (m.name + "." + std::to_string(generation_) + ".data")).string(),
        "--listen-client-urls",
        url(i),
        "--advertise-client-urls",
        url(i),
        "--listen-peer-urls",
        "http://127.0.0.1:" + m.peerPort,
        "--initial-advertise-peer-urls",
        "http://127.0.0.1:" + m.peerPort,
        "--initial-cluster",
        cluster,
        "--initial-cluster-state",
        "new",
        "--initial-cluster-token",
        dir_.path().filename().string() + "-" + std::to_string(generation_),
        "--heartbeat-interval",
        std::to_string(opt_.heartbeatMs),
        "--election-timeout",
        std::to_string(opt_.electionMs),
        "--logger",
        "zap",
        "--log-outputs",
        "stderr",
        "--log-level",
        "warn",
    };
    if (opt_.tls) {
      argv.insert(argv.end(), {"--cert-file", (dir_.path() / "server.pem").string(), "--key-file",
                               (dir_.path() / "server-key.pem").string(), "--trusted-ca-file",
                               caFile().string()});
      if (opt_.clientCertAuth) argv.push_back("--client-cert-auth");
    }
    m.child = std::make_unique<Child>(argv, dir_.path() / (m.name + ".log"));
  }

  bool waitHealthy(int only = -1) {
    using namespace std::chrono_literals;
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      bool all = true;
      for (int i = 0; i < size() && all; ++i) {
        if (only >= 0 && i != only) continue;
        if (!members_[i].child || !members_[i].child->running()) return false;
        all = healthy(i);
      }
      if (all) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string curl(const std::string& url, int seconds, const std::string& body = {}) const {
    std::string cmd = "curl -s -m " + std::to_string(seconds);
    if (opt_.tls) {
      cmd += " --cacert '" + caFile().string() + "' --cert '" + clientCert().string() +
             "' --key '" + clientKey().string() + "'";
    }
    if (!body.empty()) cmd += " -X POST --data-binary '" + body + "'";
    cmd += " '" + url + "' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n = 0;
      while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  // A CA, a server certificate for 127.0.0.1 and localhost, and a client
  // certificate, all by the openssl command.
  bool makeCertificates() const {
    const std::string d = "'" + dir_.path().string() + "'";
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quorvane-test-ca"
        " -keyout ca-key.pem -out ca.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server-key.pem"
        " -out server.csr"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth,"
        "clientAuth\\n' > server.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial"
        " -days 2 -extfile server.ext -out server.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=quorvane-node -keyout client-key.pem"
        " -out client.csr"
        " && printf 'extendedKeyUsage=clientAuth\\n' > client.ext"
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial"
        " -days 2 -extfile client.ext -out client.pem";
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }

  // A port below Linux's ephemeral range (32768 and up), so that no
  // outgoing connection holds it, and free when picked.
  static std::string pickPort() {
    static std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 100; ++i) {
      const auto port = static_cast<unsigned short>(20000 + rng() % 12000);
      asio::io_context io;
      asio::ip::tcp::acceptor a(io);
      std::error_code ec;
      a.open(asio::ip::tcp::v4(), ec);
      if (!ec) a.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) return std::to_string(port);
    }
    return freeLoopbackPort();
  }

  Options opt_;
  int generation_ = 0;
  TempDir dir_;
  std::string bin_;
  std::vector<Member> members_;
  bool ready_ = false;
};

}  // namespace quorvane::test
