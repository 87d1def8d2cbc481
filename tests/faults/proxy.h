// A small TCP proxy in the test process between the client library and the local Firebird
// server, to make the server vanish or the network fall silent without touching the server
// itself (other tests share it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lomaxit::test {

class TcpProxy {
 public:
  // Listens on 127.0.0.1 at a free port and forwards every connection to `targetPort`.
  explicit TcpProxy(int targetPort = 3050);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // "127.0.0.1/<port>:<path>": a connection string through the proxy.
  std::string Through(const std::string& path) const;

  // The server is gone: every connection is reset on both sides, new ones are reset at once.
  void Cut();
  // The network is silent: connections stay open but nothing is forwarded; new connections
  // are accepted and left unanswered.
  void Silence();
  // Forwards again, for new connections (the server is back).
  void Restore();

  // Holds the conversation at a known point. A turn begins each time a client speaks after the
  // server has answered it (or speaks first), counted over all connections from the proxy's
  // start. The bytes of the client's `turn`-th turn are held back unsent, and nothing more is
  // forwarded until Resume: the client then waits in that call, however long the test takes.
  void PauseAtTurn(uint64_t turn);
  // True once the held turn has come; false when `timeout` passed first.
  bool WaitPaused(std::chrono::milliseconds timeout);
  // Sends the held bytes on and forwards again.
  void Resume();
  // The turns begun so far.
  uint64_t turns();

 private:
  enum class Mode { kForward, kSilent, kCut };
  struct Pair {
    int client = -1;
    int server = -1;          // -1: held unanswered
    bool serverSpoke = true;  // the server sent last: the client's next bytes begin a turn
  };
  void Apply(Mode mode);
  void Loop();
  void Accept();
  void ClosePair(Pair& p, bool reset);

  int port_ = 0;
  int targetPort_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<Pair> pairs_;

  std::mutex mutex_;
  std::condition_variable applied_;
  Mode mode_ = Mode::kForward;  // guarded by mutex_: requested
  uint64_t requested_ = 0;      // guarded by mutex_
  uint64_t done_ = 0;           // guarded by mutex_
  bool stop_ = false;           // guarded by mutex_
  uint64_t turns_ = 0;          // guarded by mutex_
  uint64_t pauseAt_ = 0;        // guarded by mutex_: 0 for none
  bool paused_ = false;         // guarded by mutex_: a turn is held
  bool resume_ = false;         // guarded by mutex_: requested
  std::string held_;            // the held turn's bytes (the proxy's thread only)
  int heldClient_ = -1;         // whose they are (the proxy's thread only)
  std::thread thread_;
};

}  // namespace lomaxit::test
