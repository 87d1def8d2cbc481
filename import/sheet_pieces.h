// A long part of a workbook (a sheet, the shared strings) parsed in pieces side by side, for the
// spreadsheet reader (import/sheet.*). Built with the reader's libraries only
// (LOMAXIT_HAVE_SHEETS).
//
// A long part (a sheet, the shared strings) is cut into pieces, each beginning where an element
// of one name begins (a row, a string), and the pieces are parsed side by side, each by a
// parser of its own that is fed the part's head first (the XML before the first such element)
// and, after the piece, the end tags that close what the head left open. A piece that parses
// into a run of whole elements, leaving its handler as the head left it (Carried), has given
// the events one parser of the whole part gives for the same bytes: parsing is a matter of the
// open elements and the handler's state alone (a head that declares a document type is not read in
// pieces: expat weighs its entities against what one parser has read). Any other piece (one cut
// inside a comment or CDATA, XML that is not well-formed, the part's last piece) is read, with all
// after it, by one parser in turn that is fed the head and then those pieces, as one parser of the
// whole part would read them from there; what the pieces before it gave stands.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "import/sheet.h"
#include "import/sheet_archive.h"
#include "import/sheet_xml.h"
#include "import/status.h"

namespace lomaxit::sheet_xml {

using archive::Rooms;

// What the two ways read of a part, for a test to tell that each of them ran.
using PieceCounts = SheetSource::PieceCounts;

constexpr size_t kPiece = 64 * 1024;  // a piece's least length, unless asked otherwise

// A longer head: the part is read in turn (each piece, at least eight heads long, is parsed after
// a head of its own, and a few pieces for each parser are held at once).
constexpr size_t kHeadLimit = 128 * 1024;

// Where `<qname` followed by a blank, '>' or '/' begins at or after `from`; npos when nowhere
// before the last bytes, which may be the start of one.
size_t FindTag(std::string_view xml, size_t from, std::string_view qname);

// The first element named `local`, with any prefix: where its tag begins, and `*qname` its
// name as written.
size_t FindFirstTag(std::string_view xml, std::string_view local, std::string* qname);

// The line ends of `xml` as expat counts them (CR LF, CR and LF each one).
int64_t LineEnds(std::string_view xml);

// The end tags that close what `head` leaves open, innermost first. False unless the head,
// closed by them, is a whole well-formed document (so that it ends between two pieces of
// markup, not inside a comment, CDATA or a processing instruction), leaves an element open,
// leaves none open that is named `local` (which its pieces' parsers would take for one of
// theirs, left open from the head), and declares no document type: its entities could expand
// a piece far more than the piece's own bytes, and expat's guard against that weighs what one
// parser has read, which differs between a piece and the whole part.
bool CloseTags(std::string_view head, std::string_view local, std::string* tail);

// Parses the open entry of `zip` in pieces, side by side, on `workers` threads, while a thread
// of its own unpacks and cuts it; Take gives what they made, piece after piece in the part's
// order. `Parser` is a handler with its reader(), the state it carries from one element to the
// next (Carried()), and what it made (Result, TakeResult(), HasResult()).
template <class Parser>
class Pieces {
 public:
  using Result = typename Parser::Result;
  using Make = std::function<std::unique_ptr<Parser>()>;
  struct Out {
    Result result;
    Status status;       // of unpacking and of parsing in turn
    bool ended = false;  // the part's last piece, read without fault
    uint64_t read = 0;   // the part's bytes unpacked up to the piece's end
  };

  // `append` appends the part's next bytes to a string, none at its end (Zip::Append); `tag`:
  // the local name pieces begin with; `size`: a piece's least length (0: kPiece, or eight
  // heads); no workers: every byte read in turn.
  using Append = std::function<Status(std::string*)>;
  Pieces(Append append, std::string part, std::string tag, Make make, int workers, size_t size,
         PieceCounts* counts)
      : append_(std::move(append)),
        part_(std::move(part)),
        tag_(std::move(tag)),
        make_(std::move(make)),
        size_(size),
        ahead_(2 * static_cast<size_t>(std::max(workers, 1)) + 2),
        counts_(counts) {
    try {
      workers_.reserve(static_cast<size_t>(std::max(workers, 0)) + 1);
      for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
      workers_.emplace_back([this, sideBySide = workers > 0] { Cut(sideBySide); });
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~Pieces() { Stop(); }
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  // The next piece's results; the last is ended or failed.
  Out Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !slots_.empty() && slots_.front().done; });
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    ++first_;
    if (!inTurn_ && !(slot.parse && slot.clean)) {
      inTurn_ = true;
      turnFrom_ = first_;  // the workers leave the rest alone
    }
    lock.unlock();
    room_.notify_one();
    Out out;
    out.read = slot.read;
    if (!inTurn_) {
      ++counts_->sideBySide;
      lines_ += slot.lines;
      out.result = std::move(slot.result);
      GiveBack(std::move(slot.bytes));
      return out;
    }
    ++counts_->inTurn;
    try {
      if (turn_ == nullptr) {
        turn_ = make_();
        out.status = turn_->reader().Feed(head_, false, part_);
      }
      if (out.status.ok())
        out.status =
            turn_->reader().Feed(slot.bytes, slot.ended && slot.status.ok(), part_, lines_);
      out.result = turn_->TakeResult();
    } catch (const std::exception& e) {  // out of memory: the reading ends as on a failure
      out.status = Status::Rejected(std::string("the workbook cannot be read: ") + e.what());
    }
    if (out.status.ok()) out.status = std::move(slot.status);
    out.ended = slot.ended && out.status.ok();
    GiveBack(std::move(slot.bytes));
    return out;
  }

 private:
  void GiveBack(std::string bytes) { rooms_.Give(std::move(bytes)); }

 public:
  // What Take gave, for its room (Parser::Reuse).
  void GiveBackResult(Result&& spent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spareResults_.size() < ahead_) spareResults_.push_back(std::move(spent));
  }

 private:
  struct Slot {
    std::string bytes;
    bool parse = false;  // for the workers; the head, or a piece after a fault, is read in turn
    bool done = false;   // parsed, or nothing for the workers to do
    bool clean = false;  // parsed into whole elements, as the head left the handler
    Result result;
    int64_t lines = 0;
    Status status;  // of unpacking, after the bytes
    bool ended = false;
    uint64_t read = 0;
  };

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    queued_.notify_all();
    for (std::thread& t : workers_)
      if (t.joinable()) t.join();
  }

  // Queues `bytes` as the next piece; false when the reader has stopped.
  bool Push(std::string bytes, bool parse, Status status, bool ended, uint64_t read) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return stop_ || slots_.size() < ahead_; });
    if (stop_) return false;
    Slot& slot = slots_.emplace_back();
    slot.bytes = std::move(bytes);
    slot.parse = parse;
    slot.done = !parse;
    slot.status = std::move(status);
    slot.ended = ended;
    slot.read = read;
    lock.unlock();
    if (parse)
      queued_.notify_one();
    else
      done_.notify_one();
    return true;
  }

  // The head, and whether the part can be read in pieces after it: the head is the start of a
  // document that leaves an element open and gives its handler nothing.
  bool TakeHead(std::string_view head) {
    head_.assign(head);
    if (!CloseTags(head_, tag_, &tail_)) return false;
    std::unique_ptr<Parser> parser = make_();
    return parser->reader().Feed(head_, false, part_).ok() && !parser->HasResult();
  }

  void Cut(bool sideBySide) {
    size_t size = std::max<size_t>(size_, 1);  // a piece's least length
    std::string carry;                         // unpacked, not yet given to a piece
    size_t from = 0;                           // where to look for the next cut in `carry`
    bool headKnown = false, pieces = sideBySide;
    uint64_t read = 0, given = 0;  // unpacked; handed on in pieces
    for (;;) {
      const size_t had = carry.size();
      Status status;
      try {
        status = append_(&carry);
      } catch (const std::exception& e) {
        status = Status::Rejected(std::string("the sheet cannot be read: ") + e.what());
      }
      read += carry.size() - had;
      const bool end = carry.size() == had || !status.ok();
      if (!headKnown && pieces) {
        const size_t at = FindFirstTag(carry, tag_, &qname_);
        if (at != std::string_view::npos && at <= kHeadLimit) {
          headKnown = true;
          pieces = TakeHead(std::string_view(carry).substr(0, at));
          // Every piece's parser reads the head first: a long head makes the pieces longer.
          if (size_ == 0) size = std::max(kPiece, 8 * head_.size());
          if (pieces) {
            // The head is read again by every piece's parser; in turn it is read once, first.
            given += at;
            carry.erase(0, at);
          } else {
            head_.clear();
          }
        } else if (carry.size() > kHeadLimit || end) {
          headKnown = true;
          pieces = false;
        } else {
          continue;  // the first element may come in the next block
        }
      }
      if (pieces) {
        size_t at = 0;
        for (;;) {
          const size_t cut = carry.size() - at > size
                                 ? FindTag(carry, std::max(from, at + size + 1), qname_)
                                 : std::string_view::npos;
          if (cut == std::string_view::npos) break;
          given += cut - at;
          std::string piece = rooms_.Take();
          piece.assign(carry, at, cut - at);
          if (!Push(std::move(piece), true, Status::OK(), false, given)) return;
          at = cut;
        }
        carry.erase(0, at);
        from = carry.size() > qname_.size() + 2 ? carry.size() - qname_.size() - 2 : 0;
        if (carry.size() < size) from = 0;
        if (!end) continue;
      }
      // In turn: the block as it came (with what waited for the head), or the part's last
      // piece, or what came before a failure.
      given = read;
      if (!Push(std::move(carry), false, status, end && status.ok(), given) || end) return;
      carry.clear();
    }
  }

  void Work() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] {
        next_ = std::max(next_, first_);  // a slot taken before a worker came to it
        return stop_ || next_ < first_ + slots_.size();
      });
      if (stop_) return;
      Slot& slot = slots_[next_ - first_];
      const uint64_t index = next_++;
      if (!slot.parse || index >= turnFrom_) {
        if (!slot.done) {
          slot.done = true;
          lock.unlock();
          done_.notify_one();
        }
        continue;
      }
      std::optional<Result> room;
      if (!spareResults_.empty()) {
        room.emplace(std::move(spareResults_.back()));
        spareResults_.pop_back();
      }
      lock.unlock();
      bool clean = false;
      Result result{};
      int64_t lines = 0;
      try {
        std::unique_ptr<Parser> parser = make_();
        if (room) parser->Reuse(std::move(*room));
        XmlReader& reader = parser->reader();
        if (reader.Feed(head_, false, part_).ok()) {
          const int base = reader.depth();
          const auto carried = parser->Carried();
          reader.MarkLow();
          clean = reader.Feed(slot.bytes, false, part_).ok() && reader.low() >= base &&
                  reader.depth() == base && parser->Carried() == carried &&
                  reader.Feed(tail_, true, part_).ok();
        }
        result = parser->TakeResult();
        lines = LineEnds(slot.bytes);
      } catch (const std::exception&) {
        clean = false;  // read in turn, which tells the failure
      }
      lock.lock();
      slot.clean = clean;
      slot.result = std::move(result);
      slot.lines = lines;
      slot.done = true;
      lock.unlock();
      done_.notify_one();
    }
  }

  const Append append_;
  const std::string part_, tag_;
  const Make make_;
  const size_t size_, ahead_;
  PieceCounts* counts_;
  std::string head_, tail_, qname_;  // set by the cutter before the first piece it queues

  std::mutex mutex_;
  std::condition_variable room_;    // for the cutter: a slot was taken
  std::condition_variable queued_;  // for the workers: a slot was queued
  std::condition_variable done_;    // for the taker: a slot is done
  std::deque<Slot> slots_;          // queued, not yet taken; references to them stay valid
  Rooms rooms_{ahead_};             // pieces' room, given back by the taker
  std::vector<Result> spareResults_;
  uint64_t first_ = 0;              // the number of slots_.front()
  uint64_t next_ = 0;               // the next slot for a worker
  uint64_t turnFrom_ = UINT64_MAX;  // from this slot on, the pieces are read in turn
  bool stop_ = false;

  bool inTurn_ = false;  // the taker's alone, as are the two below
  std::unique_ptr<Parser> turn_;
  int64_t lines_ = 0;  // the line ends of the pieces before the first one read in turn

  std::vector<std::thread> workers_;  // last: they start when everything else is there
};

}  // namespace lomaxit::sheet_xml
