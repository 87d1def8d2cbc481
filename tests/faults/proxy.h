// A small TCP proxy in the test process between the client library and the local Firebird
// server, to make the server vanish or the network fall silent without touching the server
// itself (other tests share it).
#pragma once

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

 private:
  enum class Mode { kForward, kSilent, kCut };
  struct Pair {
    int client = -1;
    int server = -1;  // -1: held unanswered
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
  std::thread thread_;
};

}  // namespace lomaxit::test
