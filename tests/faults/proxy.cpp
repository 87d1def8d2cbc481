/*
 * Relays TCP connections between clients and a local port on one background thread that sits in
 * poll, and lets a test break, freeze or pause that traffic on demand. Callers change the mode or
 * pause fields under the mutex, write a byte to a wake pipe, and wait until the thread has
 * published their request number in done_. The thread alone works on the connection pairs while it
 * runs, so those need no lock; the mutex covers just the fields shared with callers. A turn is
 * counted as client bytes pass through, and the matching one is kept in held_ until Resume or a
 * cut.
 */
#include "tests/faults/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace lomaxit::test {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Sends all of `n` bytes; false when the peer is gone.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the whole test process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // A send may take part of the data: with 1000 bytes and w = 600, the next round sends the
    // remaining 400.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Closes with a reset rather than an orderly end: the peer sees the connection broken.
void Reset(int fd) {
  if (fd < 0) return;
  // Linger switched on with a zero timeout makes close discard unsent data and send RST instead of
  // FIN.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

TcpProxy::TcpProxy(int targetPort) : targetPort_(targetPort) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) throw std::runtime_error("proxy: socket");
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel pick a free port; getsockname below reads the choice back into port_.
  sockaddr_in a = Loopback(0);
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
    throw std::runtime_error("proxy: bind/listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Non-blocking, because Loop drains the pipe by reading until a read fails; a blocking read end
  // would stall it there.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("proxy: pipe");
  // Started last: Loop uses the listener and the pipe from its first round.
  thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  char c = 's';
  (void)!::write(wake_[1], &c, 1);
  // pairs_ has no lock of its own, so it is touched here only once the thread has ended.
  thread_.join();
  for (Pair& p : pairs_) ClosePair(p, true);
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string TcpProxy::Through(const std::string& path) const {
  return "127.0.0.1/" + std::to_string(port_) + ":" + path;
}

void TcpProxy::Cut() {
  Apply(Mode::kCut);
}
void TcpProxy::Silence() {
  Apply(Mode::kSilent);
}
void TcpProxy::Restore() {
  Apply(Mode::kForward);
}

void TcpProxy::PauseAtTurn(uint64_t turn) {
  std::lock_guard<std::mutex> lock(mutex_);
  // No wake-up is needed, as Loop compares this value under the mutex at the next turn. A turn
  // already counted does not match any more.
  pauseAt_ = turn;
}

bool TcpProxy::WaitPaused(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return applied_.wait_for(lock, timeout, [&] { return paused_; });
}

void TcpProxy::Resume() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!paused_) return;
  resume_ = true;
  // Taken under the same lock as the flag, so a round that reads this number also sees resume_
  // set.
  const uint64_t ticket = ++requested_;
  char c = 'r';
  (void)!::write(wake_[1], &c, 1);
  applied_.wait(lock, [&] { return done_ >= ticket; });
}

uint64_t TcpProxy::turns() {
  std::lock_guard<std::mutex> lock(mutex_);
  return turns_;
}

// Hands the mode to the proxy's thread and waits until it has acted on it, so that a cut is
// complete when Cut returns.
void TcpProxy::Apply(Mode mode) {
  std::unique_lock<std::mutex> lock(mutex_);
  mode_ = mode;
  const uint64_t ticket = ++requested_;
  char c = 'm';
  (void)!::write(wake_[1], &c, 1);
  applied_.wait(lock, [&] { return done_ >= ticket; });
}

void TcpProxy::ClosePair(Pair& p, bool reset) {
  if (reset) {
    Reset(p.client);
    Reset(p.server);
  } else {
    if (p.client >= 0) ::close(p.client);
    if (p.server >= 0) ::close(p.server);
  }
  // The -1 marks the pair for removal by erase_if and makes a second ClosePair on it do nothing.
  p.client = p.server = -1;
}

void TcpProxy::Accept() {
  int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  Mode mode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode = mode_;
  }
  if (mode == Mode::kCut) {
    Reset(c);
    return;
  }
  if (mode == Mode::kSilent) {
    // With no server side the client sees an accepted connection that stays mute; returning to
    // kForward resets it.
    pairs_.push_back({c, -1});
    return;
  }
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(targetPort_);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) ::close(s);
    Reset(c);
    return;
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  pairs_.push_back({c, s});
}

void TcpProxy::Loop() {
  // The mode last acted on, so that a change is carried out once and not on each wake-up.
  Mode applied = Mode::kForward;
  for (;;) {
    Mode mode;
    uint64_t requested;
    bool paused, resume;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      mode = mode_;
      requested = requested_;
      resume = resume_;
      resume_ = false;
      if (resume) paused_ = false;
      paused = paused_;
    }
    if (resume) {
      for (Pair& p : pairs_)
        if (p.client == heldClient_ && p.server >= 0 &&
            !SendAll(p.server, held_.data(), held_.size()))
          ClosePair(p, false);
      held_.clear();
      heldClient_ = -1;
    }
    if (mode != applied) {
      if (mode == Mode::kCut) {
        for (Pair& p : pairs_) ClosePair(p, true);
        pairs_.clear();
        held_.clear();
        heldClient_ = -1;
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = paused = false;
      } else if (mode == Mode::kForward) {
        // Connections held while silent never reached the server: drop them.
        for (Pair& p : pairs_)
          if (p.server < 0) ClosePair(p, true);
        std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
      }
      applied = mode;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Publishes the number read at the top of the round, not the current one. If that was 3 and
      // a caller has since raised requested_ to 4, the caller keeps waiting, and its byte in the
      // pipe ends the next poll at once.
      done_ = requested;
    }
    applied_.notify_all();

    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    // While silent or paused the pairs are left out of poll, so unread bytes wait in the kernel;
    // the pipe and listener are still watched.
    const bool forwarding = applied == Mode::kForward && !paused;
    if (forwarding) {
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      continue;  // the mode may have changed: act on it before anything else
    }
    if (fds[1].revents != 0) Accept();
    if (!forwarding) continue;
    char buf[65536];
    for (size_t i = 2; i + 1 < fds.size() && heldClient_ < 0; i += 2) {
      // Slots 2 and 3 belong to pair 0, 4 and 5 to pair 1. Accept only appends and closed pairs
      // are erased after the loop, so the indexes still match.
      Pair& p = pairs_[(i - 2) / 2];
      for (int side = 0; side < 2 && p.client >= 0 && heldClient_ < 0; ++side) {
        const pollfd& f = fds[i + side];
        if (f.revents == 0) continue;
        const int from = side == 0 ? p.client : p.server;
        const int to = side == 0 ? p.server : p.client;
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0) {
          ClosePair(p, false);
          continue;
        }
        if (side == 1) {
          p.serverSpoke = true;
        } else if (p.serverSpoke) {
          // Cleared so that a request arriving in several reads counts as one turn until the
          // server sends again.
          p.serverSpoke = false;
          std::lock_guard<std::mutex> lock(mutex_);
          // The count is at least 1 here, so a pauseAt_ of 0 never matches. With turns_ at 4, a
          // pauseAt_ of 5 holds these bytes.
          if (++turns_ == pauseAt_) {
            held_.assign(buf, static_cast<size_t>(n));
            heldClient_ = p.client;
            paused_ = true;
            applied_.notify_all();
            continue;
          }
        }
        if (!SendAll(to, buf, static_cast<size_t>(n))) ClosePair(p, false);
      }
    }
    std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
  }
}

}  // namespace lomaxit::test
