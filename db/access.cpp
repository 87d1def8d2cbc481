#include "db/access.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "db/client_library.h"
#include "import/cp1251.h"
#include "import/interrupt.h"
#include "import/text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace lomaxit::db {

using namespace Firebird;

namespace {

constexpr unsigned kDialect = 3;
constexpr const char* kCharacterSet = "WIN1251";
// Character set "as the connection's" in a message; text parameters of columns that are not
// text (dates) are sent in it.
constexpr unsigned kConnectionCharSet = 127;
constexpr unsigned kMaxVaryingLength = 32765;
// A text sent for a parameter that is not text (a date for the server to convert) is declared
// this long, unless it is longer.
constexpr unsigned kTextForOtherType = 64;
constexpr size_t kCacheLimit = 256;
// What a singleton SELECT answers when it finds no row, and when it finds more than one.
constexpr intptr_t kNoRecord = 335544374;       // isc_stream_eof
constexpr intptr_t kMultipleRows = 335544652;   // isc_sing_select_err
constexpr intptr_t kCancelledCode = 335544794;  // isc_cancelled

Error BrokenConnection(const Error& e) {
  Error lost(std::string("connection lost: ") + e.what(), e.codes(), e.sqlState());
  lost.MarkConnectionLost();
  if (e.TimedOut()) lost.MarkTimedOut();
  return lost;
}

// Every use of the client starts here. Without a client library the first call throws, so a
// connect fails with the reason and everything that needs no database still works.
IMaster* Master() {
  const ClientLibrary& client = Client();
  if (client.master == nullptr) throw Error(client.error);
  return client.master;
}

Error ErrorFrom(IStatus* status) {
  char text[4096];
  unsigned n = Master()->getUtilInterface()->formatStatus(text, sizeof text, status);
  std::string message(text, std::min<size_t>(n, sizeof text));
  while (!message.empty() && (message.back() == '\n' || message.back() == '\0')) message.pop_back();
  std::vector<intptr_t> codes;
  std::string sqlState;
  for (const intptr_t* v = status->getErrors(); v != nullptr && *v != isc_arg_end;) {
    switch (v[0]) {
      case isc_arg_gds:
        codes.push_back(v[1]);
        v += 2;
        break;
      case isc_arg_sql_state:
        if (sqlState.empty() && v[1] != 0) sqlState = reinterpret_cast<const char*>(v[1]);
        v += 2;
        break;
      case isc_arg_cstring:
        v += 3;
        break;
      default:
        v += 2;
        break;
    }
  }
  if (message.empty()) message = "database error";
  // The client leaves the SQLSTATE out of the vector; it knows it for each code.
  if (sqlState.empty() && !codes.empty() && Client().sqlState != nullptr) {
    char state[6] = {};
    Client().sqlState(state, status->getErrors());
    sqlState.assign(state, strnlen(state, sizeof state));
  }
  return Error(message, std::move(codes), std::move(sqlState));
}

// A status vector for one call at a time.
class StatusBox {
 public:
  StatusBox() : raw_(Master()->getStatus()), wrapper_(raw_.get()) {}
  StatusBox(const StatusBox&) = delete;
  StatusBox& operator=(const StatusBox&) = delete;

  CheckStatusWrapper* get() {
    wrapper_.init();
    return &wrapper_;
  }
  IStatus* raw() const { return raw_.get(); }
  bool failed() const { return (wrapper_.getState() & IStatus::STATE_ERRORS) != 0; }
  Error MakeError() const { return ErrorFrom(raw_.get()); }

 private:
  FbRef<IStatus> raw_;
  CheckStatusWrapper wrapper_;
};

StatusBox& Scratch() {
  // A scratch area for the call in progress; one per thread, so that a second thread (one
  // that cancels an operation, say) never shares it.
  thread_local StatusBox box;
  return box;
}

// Runs a chain of calls that stay inside the client library (metadata, builders): they fail
// only for a misuse or lack of memory, so the chain stops at the first failure (a throwing
// status) and that failure becomes an Error. A failed call returns no interface, and the
// interfaces the chain holds in FbRefs are released on the way out.
template <class F>
auto Local(F&& calls) {
  IStatus* raw = Scratch().raw();
  raw->init();
  ThrowStatusWrapper st(raw);
  try {
    return calls(&st);
  } catch (const FbException& e) {
    throw ErrorFrom(e.getStatus());
  }
}

bool IsTextType(unsigned type) {
  return type == SQL_TEXT || type == SQL_VARYING;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

template <class T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PreparedStatement

class PreparedStatement {
 public:
  struct Param {
    unsigned type, length, charSet;
    int subType, scale;
  };
  // How the input message declares a parameter.
  struct Shape {
    unsigned type, length, charSet;
    int subType, scale;
    bool operator==(const Shape&) const = default;
  };
  struct Column {
    std::string field, alias;
    unsigned type, length, offset, nullOffset;
    int scale;
  };

  explicit PreparedStatement(FbRef<IStatement> stmt) : stmt_(std::move(stmt)) {}
  ~PreparedStatement() {
    // Own status: this may run while another error is being built. A failed free (a lost
    // connection) leaves the statement to stmt_, which releases it.
    StatusBox status;
    stmt_->free(status.get());
    if (!status.failed()) stmt_.forget();
  }
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  // Reads the type, parameters and columns; the prepare fetched them, so these calls stay
  // in the client library.
  void Describe() {
    Local([&](ThrowStatusWrapper* st) {
      type_ = stmt_->getType(st);
      FbRef<IMessageMetadata> in(stmt_->getInputMetadata(st));
      for (unsigned i = 0, n = in->getCount(st); i < n; ++i)
        params_.push_back({in->getType(st, i) & ~1u, in->getLength(st, i), in->getCharSet(st, i),
                           in->getSubType(st, i), in->getScale(st, i)});
      for (const Param& p : params_)
        textWidths_.push_back(p.type == SQL_VARYING || p.type == SQL_TEXT ? p.length : 0);
      outMeta_.reset(stmt_->getOutputMetadata(st));
      for (unsigned i = 0, n = outMeta_->getCount(st); i < n; ++i)
        columns_.push_back({outMeta_->getField(st, i), outMeta_->getAlias(st, i),
                            outMeta_->getType(st, i) & ~1u, outMeta_->getLength(st, i),
                            outMeta_->getOffset(st, i), outMeta_->getNullOffset(st, i),
                            outMeta_->getScale(st, i)});
      outBuffer_.assign(outMeta_->getMessageLength(st), 0);
    });
  }

  // Builds the input message for `values`. Each parameter is declared in a shape that stays
  // the same from one execution to the next whenever it can, so that the metadata is rebuilt
  // (and, through a server, a new message format sent) only when a shape really changes:
  // integers as 32-bit integers; a text as the VARCHAR the server described when it is a text
  // parameter and the value fits, as VARCHAR(kTextForOtherType) for other types (a date sent
  // as text for the server to convert); a longer text as VARCHAR of its own length, so that the
  // server refuses it with its own words; NULL in the shape the parameter had last.
  void Bind(const std::vector<Query::Value>& values) {
    if (values.size() > params_.size())
      throw Error("the statement has " + std::to_string(params_.size()) +
                  " parameters, a value was given for parameter " +
                  std::to_string(values.size() - 1));
    static const Query::Value kNull;
    const size_t n = params_.size();
    if (shapes_.size() != n) {
      shapes_.clear();
      for (const Param& p : params_)
        shapes_.push_back({p.type, p.length, p.charSet, p.subType, p.scale});
    }
    next_ = shapes_;
    bool same = static_cast<bool>(inMeta_);
    for (size_t i = 0; i < n; ++i) {
      const Query::Value& v = i < values.size() ? values[i] : kNull;
      const Param& p = params_[i];
      Shape& shape = next_[i];
      if (v.kind == Query::Value::kInteger) {
        shape = {SQL_LONG, sizeof(int32_t), 0, 0, 0};
      } else if (v.kind == Query::Value::kText) {
        const size_t size = v.text.size();
        if (size > kMaxVaryingLength)
          throw Error("text parameter " + std::to_string(i) + " is too long (" +
                      std::to_string(size) + " bytes)");
        const bool text = IsTextType(p.type);
        const unsigned fits = text ? p.length : kTextForOtherType;
        // A declared length above the column's fails as truncation even for a short value;
        // a value longer than its column is declared with its own length, which the server
        // refuses with the words it always gives.
        const unsigned length =
            size <= fits ? fits : std::max<unsigned>(1, static_cast<unsigned>(size));
        shape = {SQL_VARYING, std::max(1u, length), text ? p.charSet : kConnectionCharSet, 0, 0};
      }
      if (!(shape == shapes_[i])) same = false;
    }
    if (!same) Rebuild(next_);

    std::fill(inBuffer_.begin(), inBuffer_.end(), 0);
    for (size_t i = 0; i < n; ++i) {
      const Query::Value& v = i < values.size() ? values[i] : kNull;
      unsigned char* data = inBuffer_.data() + offsets_[i];
      int16_t nullFlag = v.kind == Query::Value::kNull ? -1 : 0;
      std::memcpy(inBuffer_.data() + nullOffsets_[i], &nullFlag, sizeof nullFlag);
      if (v.kind == Query::Value::kInteger) {
        std::memcpy(data, &v.integer, sizeof v.integer);
      } else if (v.kind == Query::Value::kText) {
        uint16_t len = static_cast<uint16_t>(v.text.size());
        std::memcpy(data, &len, sizeof len);
        std::memcpy(data + sizeof len, v.text.data(), v.text.size());
      }
    }
  }

  IStatement* stmt() const { return stmt_.get(); }
  unsigned type() const { return type_; }
  // Bytes each text parameter holds as described; 0 for a parameter of another type.
  const std::vector<unsigned>& textWidths() const { return textWidths_; }
  IMessageMetadata* inMeta() const { return params_.empty() ? nullptr : inMeta_.get(); }
  unsigned char* inBuffer() { return params_.empty() ? nullptr : inBuffer_.data(); }
  IMessageMetadata* outMeta() const { return outMeta_.get(); }
  unsigned char* outBuffer() { return outBuffer_.data(); }
  const unsigned char* outBuffer() const { return outBuffer_.data(); }
  const std::vector<Column>& columns() const { return columns_; }

  bool busy = false;  // a cursor of this statement is open

 private:
  void Rebuild(const std::vector<Shape>& shapes) {
    const unsigned n = static_cast<unsigned>(shapes.size());
    Local([&](ThrowStatusWrapper* st) {
      FbRef<IMetadataBuilder> b(Master()->getMetadataBuilder(st, n));
      for (unsigned i = 0; i < n; ++i) {
        const Shape& shape = shapes[i];
        b->setType(st, i, shape.type | 1);
        b->setLength(st, i, shape.length);
        b->setCharSet(st, i, shape.charSet);
        b->setSubType(st, i, shape.subType);
        b->setScale(st, i, shape.scale);
      }
      FbRef<IMessageMetadata> meta(b->getMetadata(st));
      // The new layout replaces the old one only once all of it has been read.
      std::vector<unsigned> offsets(n), nullOffsets(n);
      for (unsigned i = 0; i < n; ++i) {
        offsets[i] = meta->getOffset(st, i);
        nullOffsets[i] = meta->getNullOffset(st, i);
      }
      const unsigned length = meta->getMessageLength(st);
      inMeta_ = std::move(meta);
      offsets_ = std::move(offsets);
      nullOffsets_ = std::move(nullOffsets);
      inBuffer_.assign(length, 0);
      shapes_ = shapes;
    });
  }

  FbRef<IStatement> stmt_;
  unsigned type_ = 0;
  std::vector<Param> params_;
  std::vector<unsigned> textWidths_;
  FbRef<IMessageMetadata> inMeta_;
  std::vector<Shape> shapes_;  // as the current metadata declares the parameters
  std::vector<Shape> next_;
  std::vector<unsigned> offsets_, nullOffsets_;
  std::vector<unsigned char> inBuffer_;
  FbRef<IMessageMetadata> outMeta_;
  std::vector<Column> columns_;
  std::vector<unsigned char> outBuffer_;
};

// ---------------------------------------------------------------------------------------------
// Watchdog

// Waits beside the connection's one caller. While a call is armed and its time limit passes,
// it cancels the call with fb_cancel_abort: the client library then stops waiting for a
// server that no longer answers, and the connection is closed. Nested arms (a disconnect that
// rolls back) keep the outermost deadline. With no limit (0 seconds) a call may wait for ever,
// except after a request to stop (InterruptRequested): a call still running a second later is
// cancelled on the server (fb_cancel_raise: the row fails, the connection stays), and one
// still waiting two seconds after that is aborted.
class Database::Watchdog {
 public:
  Watchdog(int seconds, const std::atomic<bool>* stop)
      : limit_(seconds), stop_flag_(stop), thread_([this] { Loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // `stoppable`: a request to stop may cancel the call (not the tear-down of the connection,
  // which must run to its end).
  void Arm(IAttachment* attachment, bool stoppable) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_++ > 0) return;
    stoppable_ = stoppable;
    // A reference of its own: a detach that returns just as the limit passes must not leave
    // the cancel with a freed attachment.
    attachment->addRef();
    attachment_.reset(attachment);
    deadline_ = limit_.count() > 0 ? std::chrono::steady_clock::now() + limit_
                                   : std::chrono::steady_clock::time_point::max();
    ++generation_;
    fired_ = false;
    stopAbort_ = false;
    raised_ = false;
    stopSeen_ = {};
    // A thread already waiting for a deadline wakes at it and finds the new one by itself;
    // only an idle thread needs waking, which spares a switch per call.
    if (idle_) wake_.notify_all();
  }
  // True when the call was aborted; `*forStop` then says whether for a request to stop rather
  // than for the time limit.
  bool Disarm(bool* forStop) {
    FbRef<IAttachment> done;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ > 0 && --depth_ == 0) done = std::move(attachment_);
    *forStop = stopAbort_;
    return fired_;
  }
  int seconds() const { return static_cast<int>(limit_.count()); }

 private:
  void Loop() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (depth_ == 0 || fired_) {
        idle_ = true;
        wake_.wait(lock);
        idle_ = false;
        continue;
      }
      const uint64_t generation = generation_;
      // A look at the request to stop every so often: a signal cannot wake this thread.
      wake_.wait_until(lock, std::min(deadline_, Clock::now() + kStopPoll));
      if (stop_ || depth_ == 0 || fired_ || generation != generation_) continue;
      const auto now = Clock::now();
      if (stoppable_ && (InterruptRequested() || (stop_flag_ != nullptr && stop_flag_->load()))) {
        if (stopSeen_ == Clock::time_point()) stopSeen_ = now;
        if (!raised_ && now - stopSeen_ >= kStopGrace) {
          raised_ = true;
          StatusBox status;
          attachment_->cancelOperation(status.get(), fb_cancel_raise);
        } else if (raised_ && now - stopSeen_ >= kStopGrace + kStopAbort) {
          stopAbort_ = true;
          Abort();
          continue;
        }
      }
      if (now >= deadline_) Abort();
    }
  }

  // Under the lock: the caller cannot disarm and detach while the cancel is under way. An
  // abort only closes the client's side, so it does not wait for the server.
  void Abort() {
    fired_ = true;
    StatusBox status;
    attachment_->cancelOperation(status.get(), fb_cancel_abort);
  }

  static constexpr auto kStopPoll = std::chrono::milliseconds(200);
  static constexpr auto kStopGrace = std::chrono::seconds(1);
  static constexpr auto kStopAbort = std::chrono::seconds(2);

  const std::chrono::seconds limit_;
  const std::atomic<bool>* const stop_flag_;
  std::mutex mutex_;
  std::condition_variable wake_;
  FbRef<IAttachment> attachment_;
  std::chrono::steady_clock::time_point deadline_;
  uint64_t generation_ = 0;
  int depth_ = 0;
  bool fired_ = false;
  bool stoppable_ = true;
  bool raised_ = false;     // the call was cancelled on the server after a request to stop
  bool stopAbort_ = false;  // the abort was for a request to stop, not for the time limit
  std::chrono::steady_clock::time_point stopSeen_;
  bool idle_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above is set
};

// Arms the connection's watchdog for one server call (when the connection has a time limit)
// and turns the call's status into an Error that says when the limit ended it.
class Database::CallTimer {
 public:
  explicit CallTimer(Database& db, bool stoppable = true) : dog_(db.watchdog_.get()) {
    if (dog_ != nullptr) dog_->Arm(db.attachment_.get(), stoppable);
  }
  ~CallTimer() { Done(); }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

  // Disarms; call it as soon as the server call has returned.
  void Done() {
    if (dog_ == nullptr) return;
    seconds_ = dog_->seconds();
    fired_ = dog_->Disarm(&forStop_);
    dog_ = nullptr;
  }
  Error MakeError(StatusBox& st) {
    Done();
    Error e = st.MakeError();
    if (!fired_) return e;
    if (forStop_) {
      Error stopped(
          "the program was asked to stop and the server call did not end; the "
          "connection was closed: " +
              std::string(e.what()),
          e.codes());
      stopped.MarkConnectionLost();
      return stopped;
    }
    Error timedOut("the database server did not answer within " + std::to_string(seconds_) +
                       " s; the call was cancelled and the connection closed: " + e.what(),
                   e.codes());
    timedOut.MarkTimedOut();
    return timedOut;
  }

 private:
  Watchdog* dog_;
  bool fired_ = false;
  bool forStop_ = false;
  int seconds_ = 0;
};

template <class F>
auto Database::Call(F&& call) {
  StatusBox& st = Scratch();
  CallTimer timer(*this);
  // The embedded engine tests errno after calls that succeeded: opening one of its shared
  // files retries while errno says EINTR, so an EINTR left over from a wait that a signal
  // ended (a read of the input, say) made it retry for ever.
  errno = 0;
  // Disarmed as soon as the call returns: building the error must not run into the limit.
  auto check = [&] {
    timer.Done();
    if (st.failed()) throw timer.MakeError(st);
  };
  if constexpr (std::is_void_v<decltype(call(st.get()))>) {
    call(st.get());
    check();
  } else {
    auto result = call(st.get());
    check();
    return result;
  }
}

// ---------------------------------------------------------------------------------------------
// The attach

namespace {

// Attaches still running on a thread that a request to stop left behind.
std::atomic<int> attachesLeft{0};

// One attach on a thread of its own, and what its caller learns of it. The client library
// cannot end an attach in progress (a cancel needs the attachment the attach has not yet
// given), so a server that accepts the connection and never answers would hold the caller
// until the connect time limit. The caller waits for the attach or for a request to stop,
// whichever comes first; an attach it leaves ends on its thread, which detaches what it gets.
struct PendingAttach {
  PendingAttach() {
#ifndef _WIN32
    if (::pipe2(done, O_CLOEXEC) != 0) done[0] = done[1] = -1;
#endif
  }
  ~PendingAttach() {
#ifndef _WIN32
    for (const int fd : done)
      if (fd >= 0) ::close(fd);
#endif
  }
  PendingAttach(const PendingAttach&) = delete;
  PendingAttach& operator=(const PendingAttach&) = delete;

  std::mutex mutex;
  std::condition_variable finishedChanged;
  bool finished = false;  // guarded by mutex
  bool left = false;      // guarded by mutex: the caller went away
  IAttachment* attachment = nullptr;
  std::optional<Error> error;
#ifndef _WIN32
  int done[2] = {-1, -1};  // readable once finished, for a wait beside the request to stop
#endif
};

void RunAttach(const std::shared_ptr<PendingAttach>& pending, FbRef<IProvider> provider,
               const std::string& database, const std::string& dpb) {
  IAttachment* attachment = nullptr;
  std::optional<Error> error;
  try {
    StatusBox status;
    // The embedded engine tests errno after calls that succeeded (see Database::Call).
    errno = 0;
    attachment =
        provider->attachDatabase(status.get(), database.c_str(), static_cast<unsigned>(dpb.size()),
                                 reinterpret_cast<const unsigned char*>(dpb.data()));
    if (status.failed()) {
      error = status.MakeError();
      if (attachment != nullptr) attachment->release();
      attachment = nullptr;
    }
  } catch (const Error& e) {
    error = e;
  } catch (const std::exception& e) {
    error = Error(e.what());
  }
  provider.reset();
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (pending->left) {
    lock.unlock();
    if (attachment != nullptr) {
      StatusBox status;
      attachment->detach(status.get());
      if (status.failed()) attachment->release();
    }
    attachesLeft.fetch_sub(1);
    return;
  }
  pending->attachment = attachment;
  pending->error = std::move(error);
  pending->finished = true;
#ifndef _WIN32
  if (pending->done[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(pending->done[1], &byte, 1);
  }
#endif
  pending->finishedChanged.notify_all();
}

// Waits until the attach has finished (true) or a stop is requested (false).
bool WaitForAttach(PendingAttach& pending) {
  constexpr auto kLook = std::chrono::milliseconds(50);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(pending.mutex);
      if (pending.finished) return true;
      if (InterruptRequested()) return false;
#ifdef _WIN32
      pending.finishedChanged.wait_for(lock, kLook);
      continue;
#else
      if (pending.done[0] < 0) {
        pending.finishedChanged.wait_for(lock, kLook);
        continue;
      }
#endif
    }
#ifndef _WIN32
    // The descriptor of the request stays readable once written; after a cleared request it
    // is looked at again only every so often.
    const int stop = InterruptWakeDescriptor();
    pollfd fds[2] = {{pending.done[0], POLLIN, 0}, {stop, POLLIN, 0}};
    static_cast<void>(::poll(fds, stop >= 0 ? 2 : 1, -1));
    if ((fds[0].revents & POLLIN) == 0 && !InterruptRequested()) {
      pollfd done = {pending.done[0], POLLIN, 0};
      static_cast<void>(::poll(&done, 1, static_cast<int>(kLook.count())));
    }
#endif
  }
}

// The attach, or an Error with isc_cancelled when a stop is requested before it ends.
IAttachment* AttachOrStop(FbRef<IProvider> provider, const std::string& database,
                          const std::string& dpb) {
  auto pending = std::make_shared<PendingAttach>();
  try {
    std::thread(RunAttach, pending, std::move(provider), database, dpb).detach();
  } catch (const std::system_error& e) {
    throw Error(std::string("cannot start the connect: ") + e.what());
  }
  if (!WaitForAttach(*pending)) {
    std::lock_guard<std::mutex> lock(pending->mutex);
    if (!pending->finished) {
      pending->left = true;
      attachesLeft.fetch_add(1);
      throw Error("the program was asked to stop while connecting; the connect was abandoned",
                  {kCancelledCode});
    }
  }
  if (pending->error) throw *pending->error;
  return pending->attachment;
}

}  // namespace

int AttachesLeftRunning() {
  return attachesLeft.load();
}

// ---------------------------------------------------------------------------------------------
// Connection parameters

std::string BuildConnectParams(const ConnectionSettings& settings) {
  return Local([&](ThrowStatusWrapper* st) {
    FbRef<IXpbBuilder> b(
        Master()->getUtilInterface()->getXpbBuilder(st, IXpbBuilder::DPB, nullptr, 0));
#ifdef _WIN32
    // The database's name is UTF-8, as every file name of the program on Windows; without
    // this the client would take it, and the strings below, in the ANSI code page. The
    // client then wants the user and the password (Windows-1251 here) in UTF-8 too.
    b->insertTag(st, isc_dpb_utf8_filename);
    const std::string user = Cp1251ToUtf8(settings.UserName);
    const std::string password = Cp1251ToUtf8(settings.Password);
#else
    const std::string& user = settings.UserName;
    const std::string& password = settings.Password;
#endif
    if (!user.empty()) b->insertString(st, isc_dpb_user_name, user.c_str());
    if (!password.empty()) b->insertString(st, isc_dpb_password, password.c_str());
    b->insertString(st, isc_dpb_lc_ctype, kCharacterSet);
    b->insertInt(st, isc_dpb_sql_dialect, kDialect);
    if (settings.ConnectTimeoutSeconds > 0)
      b->insertInt(st, isc_dpb_connect_timeout, settings.ConnectTimeoutSeconds);
    const unsigned length = b->getBufferLength(st);
    return std::string(reinterpret_cast<const char*>(b->getBuffer(st)), length);
  });
}

// ---------------------------------------------------------------------------------------------
// Database

struct Database::Cache {
  std::unordered_map<std::string, std::unique_ptr<PreparedStatement>> statements;
};

Database::Database() : cache_(std::make_unique<Cache>()) {}

Database::~Database() {
  try {
    Disconnect();
  } catch (...) {
  }
}

void Database::Connect(const ConnectionSettings& settings) {
  if (attachment_) throw Error("the database is already connected");
  const std::string dpb = BuildConnectParams(settings);
  // Not yet connected, so no watchdog: the connect timeout in the parameters bounds the
  // attach, and a request to stop ends the wait for it.
  attachment_ =
      FbRef(AttachOrStop(FbRef<IProvider>(Master()->getDispatcher()), settings.Database, dpb));
  // Also without a time limit: a request to stop must end a call that waits.
  try {
    watchdog_ = std::make_unique<Watchdog>(std::max(0, settings.StatementTimeoutSeconds),
                                           settings.StopRequested);
  } catch (const std::system_error& e) {
    Disconnect();
    throw Error(std::string("cannot start the watchdog of the connection: ") + e.what());
  }
}

bool Database::ReadOnly() {
  if (!attachment_) throw Error("the database is not connected");
  static const unsigned char kItems[] = {isc_info_db_read_only, isc_info_end};
  unsigned char answer[16] = {};
  Call([&](auto* st) { attachment_->getInfo(st, sizeof kItems, kItems, sizeof answer, answer); });
  // The item, a two-byte length (low byte first), the value in that many bytes.
  if (answer[0] != isc_info_db_read_only)
    throw Error("the server did not say whether the database is read-only");
  const unsigned length = answer[1] | (answer[2] << 8);
  if (length == 0 || length > sizeof answer - 3)
    throw Error("the server did not say whether the database is read-only");
  unsigned value = 0;
  for (unsigned i = length; i > 0; --i) value = (value << 8) | answer[2 + i];
  return value != 0;
}

void Database::Disconnect() {
  if (!attachment_) return;
  std::optional<Error> first;
  {
    // One time limit for the whole tear-down (the calls inside keep the outer deadline):
    // a silent server must not hold the disconnect either.
    CallTimer timer(*this, false);
    first = Release();
  }
  watchdog_.reset();
  if (first) throw *first;
}

std::optional<Error> Database::Release() {
  std::optional<Error> first;
  CloseCursors(nullptr);
  for (Transaction* t : transactions_) {
    if (!t->InTransaction()) continue;
    try {
      t->Rollback();
    } catch (const Error& e) {
      if (!first) first = e;
    }
  }
  for (Query* q : queries_) q->privateStatement_.reset();
  cache_->statements.clear();

  try {
    Call([&](auto* st) { attachment_->detach(st); });
    attachment_.forget();  // the detach released it
  } catch (const Error& e) {
    attachment_.reset();  // disconnected on this side all the same
    if (!first) first = e;
  }
  return first;
}

void Database::ClearStatementCache() {
  for (auto& [text, stmt] : cache_->statements) {
    if (!stmt->busy) continue;
    // A statement with an open result set moves to the query that reads it and dies with
    // that result set.
    for (Query* q : queries_) {
      if (q->current_ == stmt.get() && !q->privateStatement_) {
        q->privateStatement_ = std::move(stmt);
        break;
      }
    }
  }
  cache_->statements.clear();
}

namespace {

// Firebird 4 items, unknown to the Firebird 3 headers (a Firebird 3 server answers each with
// isc_info_error and goes on with the others).
constexpr unsigned char kInfoCreationTimestampTz = 139;
constexpr unsigned char kInfoDbGuid = 144;

uint32_t LittleEndian32(std::string_view bytes) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v |= uint32_t{static_cast<unsigned char>(bytes[k])} << (8 * k);
  return v;
}

// An ISC_DATE (days since 17 November 1858) and ISC_TIME (ten-thousandths of a second).
std::string TimestampText(int32_t date, uint32_t time) {
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  const int64_t z = int64_t{date} - 40587 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02u:%02u:%02u.%04u",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), time / 36000000u, time / 600000u % 60u,
                time / 10000u % 60u, time % 10000u);
  return buf;
}

}  // namespace

std::string IdentityInfoItems() {
  return std::string{static_cast<char>(isc_info_creation_date),
                     static_cast<char>(kInfoCreationTimestampTz), static_cast<char>(kInfoDbGuid),
                     static_cast<char>(isc_info_end)};
}

bool ParseIdentityInfo(std::string_view answer, DatabaseIdentity* out) {
  *out = DatabaseIdentity{};
  std::string local, utc;
  for (size_t at = 0; at < answer.size();) {
    const auto item = static_cast<unsigned char>(answer[at]);
    if (item == isc_info_end || item == isc_info_truncated || at + 3 > answer.size()) break;
    const size_t length = static_cast<unsigned char>(answer[at + 1]) |
                          static_cast<size_t>(static_cast<unsigned char>(answer[at + 2])) << 8;
    if (at + 3 + length > answer.size()) break;
    const std::string_view value = answer.substr(at + 3, length);
    at += 3 + length;
    // Both timestamps start with the date and the time, little-endian as the server sends them;
    // the one with a time zone holds them in UTC and is kept over the server's local time (which
    // moves with the session's zone and with summer time on Firebird 4).
    if (item == isc_info_creation_date && length >= 8)
      local = TimestampText(static_cast<int32_t>(LittleEndian32(value)),
                            LittleEndian32(value.substr(4)));
    else if (item == kInfoCreationTimestampTz && length >= 8)
      utc = TimestampText(static_cast<int32_t>(LittleEndian32(value)),
                          LittleEndian32(value.substr(4))) +
            " UTC";
    else if (item == kInfoDbGuid)
      out->guid = std::string(value.substr(0, value.find('\0')));
    // isc_info_error: an item this server does not know.
  }
  out->created = !utc.empty() ? utc : local;
  if (out->created.empty()) out->guid.clear();
  return out->known();
}

DatabaseIdentity Database::Identity() {
  if (!attachment_) throw Error("the database is not connected");
  const std::string items = IdentityInfoItems();
  unsigned char buffer[512] = {};
  Call([&](auto* st) {
    attachment_->getInfo(st, static_cast<unsigned>(items.size()),
                         reinterpret_cast<const unsigned char*>(items.data()), sizeof buffer,
                         buffer);
  });
  DatabaseIdentity identity;
  if (!ParseIdentityInfo(std::string_view(reinterpret_cast<const char*>(buffer), sizeof buffer),
                         &identity))
    throw Error("the server did not tell when the database was created");
  return identity;
}

size_t Database::CachedStatements() const {
  return cache_->statements.size();
}

PreparedStatement* Database::Acquire(const std::string& text, Transaction& tran,
                                     std::unique_ptr<PreparedStatement>& privateCopy) {
  auto it = cache_->statements.find(text);
  if (it != cache_->statements.end() && !it->second->busy) return it->second.get();

  auto ps = std::make_unique<PreparedStatement>(Call([&](auto* st) {
    return FbRef(attachment_->prepare(st, tran.handle(), static_cast<unsigned>(text.size()),
                                      text.c_str(), kDialect,
                                      IStatement::PREPARE_PREFETCH_METADATA));
  }));
  ++prepareCount_;
  ps->Describe();

  if (it != cache_->statements.end()) {  // the cached one is busy: use a private copy
    privateCopy = std::move(ps);
    return privateCopy.get();
  }
  if (cache_->statements.size() >= kCacheLimit) {
    for (auto i = cache_->statements.begin(); i != cache_->statements.end();) {
      if (i->second->busy)
        ++i;
      else
        i = cache_->statements.erase(i);
    }
  }
  return cache_->statements.emplace(text, std::move(ps)).first->second.get();
}

void Database::Register(Transaction* t) {
  transactions_.push_back(t);
}
void Database::Unregister(Transaction* t) {
  std::erase(transactions_, t);
}
void Database::Register(Query* q) {
  queries_.push_back(q);
}
void Database::Unregister(Query* q) {
  std::erase(queries_, q);
}

void Database::CloseCursors(const Transaction* onlyOf) {
  for (Query* q : queries_) {
    if (onlyOf != nullptr && &q->tran_ != onlyOf) continue;
    try {
      q->Close();
    } catch (const Error&) {
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Database& db) : db_(db) {
  db_.Register(this);
}

Transaction::~Transaction() {
  if (handle_) {
    try {
      Rollback();
    } catch (...) {
    }
  }
  db_.Unregister(this);
}

void Transaction::StartTransaction() {
  if (handle_) throw Error("the transaction is already active");
  if (!db_.Connected()) throw Error("the database is not connected");
  static const unsigned char kTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                       isc_tpb_rec_version, isc_tpb_nowait};
  handle_ = db_.Call(
      [&](auto* st) { return FbRef(db_.attachment_->startTransaction(st, sizeof kTpb, kTpb)); });
}

void Transaction::Commit() {
  if (!handle_) throw Error("the transaction is not active");
  db_.CloseCursors(this);
  db_.NotifyStatement("COMMIT");
  try {
    db_.Call([&](auto* st) { handle_->commit(st); });
  } catch (const Error& e) {  // a failed commit keeps the transaction, for the rollback
    if (e.HasCode(kNoRecord)) throw BrokenConnection(e);  // as for a statement without rows
    throw;
  }
  handle_.forget();  // the commit released it
}

void Transaction::Rollback() {
  if (!handle_) throw Error("the transaction is not active");
  db_.CloseCursors(this);
  // Taken out first: the transaction ends on this side even when the rollback fails, and
  // `t` then releases it.
  FbRef<ITransaction> t = std::move(handle_);
  db_.Call([&](auto* st) { t->rollback(st); });
  t.forget();  // the rollback released it
}

// ---------------------------------------------------------------------------------------------
// Field

bool Field::IsNull() const {
  if (noRow_) return true;
  const auto& c = stmt_->columns()[index_];
  return Load<int16_t>(stmt_->outBuffer() + c.nullOffset) != 0;
}

namespace {

int64_t Unscale(int64_t value, int scale) {
  if (scale >= 0) return value;
  int64_t div = 1;
  for (int i = 0; i < -scale && i < 18; ++i) div *= 10;
  int64_t q = value / div, r = value % div;
  if (2 * (r < 0 ? -r : r) >= div) q += value < 0 ? -1 : 1;
  return q;
}

std::string Scaled(int64_t value, int scale) {
  std::string digits = std::to_string(value < 0 ? -(value + 1) + 1ull : uint64_t(value));
  if (scale < 0) {
    size_t s = static_cast<size_t>(-scale);
    if (digits.size() <= s) digits.insert(0, s - digits.size() + 1, '0');
    digits.insert(digits.size() - s, ".");
  }
  return value < 0 ? "-" + digits : digits;
}

}  // namespace

int32_t Field::AsInteger() const {
  if (IsNull()) return 0;
  const auto& c = stmt_->columns()[index_];
  const unsigned char* p = stmt_->outBuffer() + c.offset;
  int64_t v = 0;
  switch (c.type) {
    case SQL_SHORT:
      v = Unscale(Load<int16_t>(p), c.scale);
      break;
    case SQL_LONG:
      v = Unscale(Load<int32_t>(p), c.scale);
      break;
    case SQL_INT64:
      v = Unscale(Load<int64_t>(p), c.scale);
      break;
    case SQL_BOOLEAN:
      return *p != 0 ? 1 : 0;
    case SQL_FLOAT:
    case SQL_DOUBLE: {
      double d = c.type == SQL_FLOAT ? Load<float>(p) : Load<double>(p);
      if (!(d > -2147483649.0 && d < 2147483648.0))
        throw Error("the value of column " + c.alias + " is out of the integer range");
      return static_cast<int32_t>(std::llround(d));
    }
    case SQL_TEXT:
    case SQL_VARYING: {
      const std::string text = Trim(AsString());
      int32_t n = 0;
      if (!TryStrToInt(text, n)) throw Error(NotAnIntegerMessage(text));
      return n;
    }
    default:
      throw Error("column " + c.alias + " cannot be read as an integer");
  }
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw Error("the value of column " + c.alias + " is out of the integer range");
  return static_cast<int32_t>(v);
}

std::string Field::AsString() const {
  if (IsNull()) return {};
  const auto& c = stmt_->columns()[index_];
  const unsigned char* p = stmt_->outBuffer() + c.offset;
  IUtil* util = Master()->getUtilInterface();
  char buf[64];
  switch (c.type) {
    case SQL_TEXT:
      return std::string(reinterpret_cast<const char*>(p), c.length);
    case SQL_VARYING:
      return std::string(reinterpret_cast<const char*>(p) + 2, Load<uint16_t>(p));
    case SQL_SHORT:
      return Scaled(Load<int16_t>(p), c.scale);
    case SQL_LONG:
      return Scaled(Load<int32_t>(p), c.scale);
    case SQL_INT64:
      return Scaled(Load<int64_t>(p), c.scale);
    case SQL_BOOLEAN:
      return *p != 0 ? "true" : "false";
    case SQL_FLOAT:
    case SQL_DOUBLE:
      std::snprintf(buf, sizeof buf, "%.15g",
                    c.type == SQL_FLOAT ? Load<float>(p) : Load<double>(p));
      return buf;
    case SQL_TYPE_DATE: {
      unsigned y, m, d;
      util->decodeDate(Load<ISC_DATE>(p), &y, &m, &d);
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", y, m, d);
      return buf;
    }
    case SQL_TYPE_TIME: {
      unsigned h, mi, s, f;
      util->decodeTime(Load<ISC_TIME>(p), &h, &mi, &s, &f);
      std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", h, mi, s);
      return buf;
    }
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts = Load<ISC_TIMESTAMP>(p);
      unsigned y, m, d, h, mi, s, f;
      util->decodeDate(ts.timestamp_date, &y, &m, &d);
      util->decodeTime(ts.timestamp_time, &h, &mi, &s, &f);
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", y, m, d, h, mi, s);
      return buf;
    }
    default:
      throw Error("column " + c.alias + " cannot be read as text");
  }
}

// ---------------------------------------------------------------------------------------------
// Query

Query::Query(Database& db, Transaction& tran) : db_(db), tran_(tran) {
  db_.Register(this);
}

Query::~Query() {
  Drop();
  privateStatement_.reset();
  db_.Unregister(this);
}

void Query::SetSQL(std::string_view text) {
  try {
    Close();
  } catch (const Error&) {
  }
  sql_.assign(text);
  params_.clear();
}

Query::Value& Query::Slot(unsigned index) {
  if (params_.size() <= index) params_.resize(index + 1);
  return params_[index];
}

void Query::ParamInteger(unsigned index, int32_t value) {
  Value& v = Slot(index);
  v.kind = Value::kInteger;
  v.integer = value;
}

void Query::ParamText(unsigned index, std::string_view value) {
  Value& v = Slot(index);
  v.kind = Value::kText;
  v.text.assign(value);
}

void Query::ParamNull(unsigned index) {
  Value& v = Slot(index);
  v.kind = Value::kNull;
  v.text.clear();
}

PreparedStatement* Query::Prepare() {
  Close();
  if (!db_.Connected()) throw Error("the database is not connected");
  if (!tran_.InTransaction()) throw Error("the transaction is not active");
  if (sql_.empty()) throw Error("the statement text is empty");
  privateStatement_.reset();
  PreparedStatement* ps = db_.Acquire(sql_, tran_, privateStatement_);
  ps->Bind(params_);
  return ps;
}

const std::vector<unsigned>& Query::PrepareText() {
  Close();
  if (!db_.Connected()) throw Error("the database is not connected");
  if (!tran_.InTransaction()) throw Error("the transaction is not active");
  privateStatement_.reset();
  return db_.Acquire(sql_, tran_, privateStatement_)->textWidths();
}

void Query::Open() {
  PreparedStatement* ps = Prepare();
  db_.NotifyStatement(sql_);
  OpenCursor(ps);
}

void Query::OpenCursor(PreparedStatement* ps) {
  cursor_ = db_.Call([&](auto* st) {
    return FbRef(
        ps->stmt()->openCursor(st, tran_.handle(), ps->inMeta(), ps->inBuffer(), ps->outMeta(), 0));
  });
  current_ = ps;
  ps->busy = true;
  eof_ = false;
  try {
    Next();
  } catch (const Error&) {
    Drop();
    throw;
  }
}

void Query::OpenFirstRow() {
  PreparedStatement* ps = Prepare();
  if (ps->columns().empty()) throw Error("the statement returns no rows: " + sql_);
  db_.NotifyStatement(sql_);
  bool found = true, several = false;
  try {
    db_.Call([&](auto* st) {
      ps->stmt()->execute(st, tran_.handle(), ps->inMeta(), ps->inBuffer(), ps->outMeta(),
                          ps->outBuffer());
    });
  } catch (const Error& e) {
    several = e.HasCode(kMultipleRows);
    if (!several && !e.HasCode(kNoRecord)) throw;
    found = false;
  }
  if (several) {  // a cursor stands on the row Open would
    OpenCursor(ps);
    return;
  }
  single_ = true;
  current_ = ps;
  ps->busy = true;
  eof_ = !found;
}

void Query::Next() {
  if (single_) throw Error("a first-row lookup has no further rows");
  if (!cursor_) throw Error("the query is not open");
  const int rc = db_.Call([&](auto* st) { return cursor_->fetchNext(st, current_->outBuffer()); });
  eof_ = rc == IStatus::RESULT_NO_DATA;
}

Field Query::FieldByName(std::string_view name) const {
  if (!Active()) throw Error("the query is not open");
  const auto& columns = current_->columns();
  for (unsigned i = 0; i < columns.size(); ++i)
    if (EqualsNoCase(columns[i].alias, name)) return Field(current_, i, eof_);
  for (unsigned i = 0; i < columns.size(); ++i)
    if (EqualsNoCase(columns[i].field, name)) return Field(current_, i, eof_);
  throw Error("field '" + std::string(name) + "' not found");
}

unsigned Query::FieldCount() const {
  if (!Active()) throw Error("the query is not open");
  return static_cast<unsigned>(current_->columns().size());
}

Field Query::Fields(unsigned index) const {
  if (index >= FieldCount()) throw Error("field " + std::to_string(index) + " not found");
  return Field(current_, index, eof_);
}

void Query::Close() {
  if (single_) {
    Drop();
    return;
  }
  if (!cursor_) return;
  // Taken out first: the result set is dropped even when the close fails, and `rs` then
  // releases it.
  FbRef<IResultSet> rs = std::move(cursor_);
  current_->busy = false;
  current_ = nullptr;
  eof_ = true;
  db_.Call([&](auto* st) { rs->close(st); });
  rs.forget();  // the close released it
}

void Query::Drop() noexcept {
  if (!cursor_ && !single_) return;
  cursor_.reset();  // releasing an open result set closes it too
  single_ = false;
  current_->busy = false;
  current_ = nullptr;
  eof_ = true;
}

void Query::ExecSQL() {
  PreparedStatement* ps = Prepare();
  db_.NotifyStatement(sql_);
  const bool hasOutput = !ps->columns().empty();
  try {
    db_.Call([&](auto* st) {
      ps->stmt()->execute(st, tran_.handle(), ps->inMeta(), ps->inBuffer(),
                          hasOutput ? ps->outMeta() : nullptr,
                          hasOutput ? ps->outBuffer() : nullptr);
    });
  } catch (const Error& e) {
    // A statement without rows cannot reach the end of a record stream: the client library
    // answers so when the connection broke after a first-row look-up.
    if (!hasOutput && e.HasCode(kNoRecord)) throw BrokenConnection(e);
    throw;
  }
  if (ps->type() == isc_info_sql_stmt_ddl) db_.ClearStatementCache();
}

}  // namespace lomaxit::db
