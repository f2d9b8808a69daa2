// The tunnel client: keeps one tunnel to the relay server alive. Start is the
// supervisor that runs one session after another through connect and gives
// up after a run of sessions that served nothing; connect dials the relay's
// WebSocket endpoint, reads its handshake message and hands the connection
// to the session run.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "tunnel/session_run.hpp"
#include "ws/dial.hpp"

namespace quorvane::tunnel {

// The largest number of consecutive failed attempts after which one more
// attempt is still made.
inline constexpr int maxReconnectAttempts = 3;
// The delay before the first retry; each further consecutive retry doubles it.
inline constexpr std::chrono::seconds baseReconnectDelay{2};

// Waits for the given time on the current executor.
using SleepFn = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;
asio::awaitable<void> sleepFor(std::chrono::nanoseconds d);

// Settings of the supervisor and the dial that tests replace; the program
// always runs with the defaults.
struct ClientTestSettings {
  SleepFn sleep;         // sleepFor when empty
  ws::DialOptions dial;  // the dial's time limit and random source
};

class Client {
 public:
  std::string ServerURL;
  std::string LocalURL;
  std::string Subdomain;  // may be empty

  Client(std::string serverURL, std::string localURL, std::string subdomain)
      : ServerURL(std::move(serverURL)),
        LocalURL(std::move(localURL)),
        Subdomain(std::move(subdomain)) {}

  // Runs tunnel sessions until one ends cleanly (no error) or until more than
  // maxReconnectAttempts consecutive attempts failed (the give-up error).
  asio::awaitable<base::Status> Start() const;

  // One tunnel session from the dial to its end. `connected` is true only
  // when the session accepted at least one stream.
  asio::awaitable<ConnectOutcome> connect() const;

  // Tests only.
  void setTestSettings(ClientTestSettings settings) { test_ = std::move(settings); }

 private:
  ClientTestSettings test_;
};

// A new client holding the three texts unchanged.
std::shared_ptr<Client> NewClient(std::string serverURL, std::string localURL,
                                  std::string subdomain);

// The supervisor's loop over any connect operation: logs each loss, sleeps
// baseReconnectDelay * 2^(attempts-1) through `sleep` and resets the count of
// consecutive failures after a session that accepted a stream.
using ConnectFn = std::function<asio::awaitable<ConnectOutcome>()>;
asio::awaitable<base::Status> supervise(ConnectFn connectOnce, SleepFn sleep);

}  // namespace quorvane::tunnel
