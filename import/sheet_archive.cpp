// Without the spreadsheet reader's libraries there is nothing here (import/sheet.cpp says so).
#ifdef LOMAXIT_HAVE_SHEETS

#include "import/sheet_archive.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <thread>
#include <utility>

#include "import/platform.h"

namespace lomaxit::archive {

#ifdef _WIN32
// minizip's own open takes the name in the ANSI code page: the archive is opened by its wide
// name instead, shared as fopen shares it; the rest of minizip's stdio functions go on.
voidpf ZCALLBACK OpenWide(voidpf, const void* name, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  return ::_wfopen(platform::WideName(static_cast<const char*>(name)).c_str(), L"rb");
}

unzFile OpenArchive(const std::string& path) {
  zlib_filefunc64_def io;
  fill_fopen64_filefunc(&io);
  io.zopen64_file = OpenWide;
  return unzOpen2_64(path.c_str(), &io);
}
#else
unzFile OpenArchive(const std::string& path) {
  return unzOpen64(path.c_str());
}
#endif

Status NoThread(const std::system_error& e) {
  return Status::IoError(std::string("the workbook cannot be read: no thread could be started (") +
                         e.what() + ")");
}

namespace {

constexpr unsigned kWindow = 32768;  // how far back a deflate block may refer
constexpr size_t kMostPoints = 64;   // the points of an entry: their windows' memory is bounded

Status Unpacked(const std::string& part) {
  return Status::Rejected("the workbook's part " + part +
                          " cannot be unpacked: the archive is damaged");
}

// The bytes of `path` from `at` on, `left` of them at most, read a buffer at a time.
class PackedReader {
 public:
  PackedReader(const std::string& path, uint64_t at, uint64_t left)
      : in_(platform::FsPath(path), std::ios::binary), left_(left) {
    in_.seekg(static_cast<std::streamoff>(at));
  }
  // The next bytes; empty at the end or on a failure (`failed`).
  std::string_view Next() {
    const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left_, sizeof buffer_));
    if (n == 0 || !in_) return {};
    in_.read(buffer_, n);
    const auto got = static_cast<size_t>(in_.gcount());
    failed_ = got == 0;
    left_ -= got;
    return std::string_view(buffer_, got);
  }
  bool failed() const { return failed_ || (!in_ && left_ > 0); }
  uint64_t left() const { return left_; }

 private:
  std::ifstream in_;
  uint64_t left_;
  bool failed_ = false;
  char buffer_[64 * 1024];
};

// A raw inflate stream, ended with the object.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Sums the CRC of runs of bytes on a thread of its own, in the order they are handed to it, so
// that the sum is taken beside the unpacking instead of after each piece of it.
class CrcThread {
 public:
  CrcThread() : crc_(crc32(0, nullptr, 0)), thread_([this] { Run(); }) {}
  ~CrcThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  CrcThread(const CrcThread&) = delete;
  CrcThread& operator=(const CrcThread&) = delete;

  // Bytes [from, end) of `run` to be summed; the run's room comes back through Room.
  void Add(std::string&& run, size_t from, size_t end) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queued_.size() < 2; });
    queued_.push_back({std::move(run), from, end});
    lock.unlock();
    changed_.notify_all();
  }
  // A run's room, summed already, or a new one.
  std::string Room() { return rooms_.Take(); }
  // The CRC of all the bytes handed on.
  uLong Sum() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queued_.empty() && !busy_; });
    return crc_;
  }

 private:
  struct Queued {
    std::string bytes;
    size_t from, end;
  };
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || !queued_.empty(); });
      if (queued_.empty()) return;  // stopped, with nothing left
      Queued run = std::move(queued_.front());
      queued_.pop_front();
      busy_ = true;
      lock.unlock();
      changed_.notify_all();
      const uLong crc = crc32(crc_, reinterpret_cast<const Bytef*>(run.bytes.data() + run.from),
                              static_cast<uInt>(run.end - run.from));
      rooms_.Give(std::move(run.bytes));
      lock.lock();
      crc_ = crc;
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queued_;
  Rooms rooms_{4};
  uLong crc_;
  bool busy_ = false, stop_ = false;
  std::thread thread_;  // last: it starts when everything else is there
};

// Unpacks the open deflated entry `part` of `zip` to its end, comparing its size and CRC, and
// notes in `*index` where unpacking can begin again, every `span` bytes or a little more.
Status IndexEntry(const std::string& path, Zip& zip, const std::string& part, uint64_t span,
                  EntryIndex* index) {
  index->at = unzGetCurrentFileZStreamPos64(zip.handle());
  index->packed = zip.info().compressed_size;
  index->size = zip.info().uncompressed_size;
  index->crc = static_cast<uint32_t>(zip.info().crc);
  zip.Close();

  // A raw stream's first block begins at its first bit, with nothing before it.
  index->points.emplace_back();
  PackedReader packed(path, index->at, index->packed);
  Inflater inflater;
  if (!inflater.ok()) return Unpacked(part);
  z_stream& z = inflater.z();
  // The unpacked bytes, a run at a time after the window's worth kept from the run before; a
  // full run goes to be summed.
  constexpr size_t kRun = 1024 * 1024;
  CrcThread crcs;
  std::string buffer(kWindow + kRun, '\0');
  size_t filled = 0, fresh = 0;  // the run's bytes; where those not summed yet begin
  uint64_t out = 0, last = 0;
  int ret = Z_OK;
  z.avail_out = 0;
  while (ret != Z_STREAM_END) {
    if (z.avail_in == 0) {
      // None left: the stream may still end without more (its last block is out).
      const std::string_view bytes = packed.Next();
      if (packed.failed()) return Unpacked(part);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      z.avail_in = static_cast<uInt>(bytes.size());
    }
    if (filled == buffer.size()) {
      std::string next = crcs.Room();
      next.resize(buffer.size());
      std::memcpy(next.data(), buffer.data() + buffer.size() - kWindow, kWindow);
      crcs.Add(std::move(buffer), fresh, filled);
      buffer = std::move(next);
      filled = fresh = kWindow;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer.data() + filled);
    z.avail_out = static_cast<uInt>(buffer.size() - filled);
    const uInt room = z.avail_out;
    ret = inflate(&z, Z_BLOCK);  // returns at each block's end
    // Z_BUF_ERROR: nothing could be done, which with no bytes left means the data ends early.
    if (ret != Z_OK && ret != Z_STREAM_END && !(ret == Z_BUF_ERROR && z.avail_in > 0))
      return Unpacked(part);
    out += room - z.avail_out;
    filled += room - z.avail_out;
    // At a block's end (bit 7), not the last block's (bit 6): all of the block is out, and of
    // the packed bytes after it only `data_type & 7` bits are taken.
    if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0 && out - last >= span) {
      ResumePoint& point = index->points.emplace_back();
      point.in = index->packed - (packed.left() + z.avail_in);
      point.bits = z.data_type & 7;
      point.out = out;
      const size_t keep = static_cast<size_t>(std::min<uint64_t>(out, kWindow));
      point.window.assign(buffer, filled - keep, keep);
      last = out;
    }
  }
  crcs.Add(std::move(buffer), fresh, filled);
  if (packed.failed() || out != index->size || static_cast<uint32_t>(crcs.Sum()) != index->crc)
    return Unpacked(part);
  return Status::OK();
}

}  // namespace

class ParallelInflate::Impl {
 public:
  Impl(std::string path, const EntryIndex& index, std::string part, int threads)
      : path_(std::move(path)),
        index_(index),
        part_(std::move(part)),
        lanes_(index.points.size()),
        ahead_(static_cast<size_t>(std::clamp(threads, 1, static_cast<int>(lanes_.size())))),
        crc_(crc32(0, nullptr, 0)) {
    try {
      for (size_t i = 0; i < ahead_; ++i) threads_.emplace_back([this] { Run(); });
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~Impl() { Stop(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // As Zip::Append: the entry's next bytes appended to `*out`, nothing at its end.
  Status Append(std::string* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (current_ == lanes_.size()) return Status::OK();
      Lane& lane = lanes_[current_];
      ready_.wait(lock, [&lane] { return !lane.blocks.empty() || lane.done; });
      if (!lane.blocks.empty()) {
        out->append(lane.blocks.front());
        rooms_.Give(std::move(lane.blocks.front()));
        lane.blocks.pop_front();
        lock.unlock();
        room_.notify_all();
        return Status::OK();
      }
      if (!lane.status.ok()) return lane.status;
      crc_ = crc32_combine(crc_, lane.crc, static_cast<z_off_t>(lane.length));
      ++current_;
      room_.notify_all();
      if (current_ == lanes_.size() && static_cast<uint32_t>(crc_) != index_.crc)
        return Unpacked(part_);
    }
  }

 private:
  static constexpr size_t kLaneBlocks = 4;  // unpacked ahead in each stretch at most
  struct Lane {
    std::deque<std::string> blocks;
    bool done = false;
    Status status;
    uLong crc = 0;
    uint64_t length = 0;
  };

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  void Run() {
    for (;;) {
      size_t s;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock,
                   [this] { return stop_ || next_ == lanes_.size() || next_ < current_ + ahead_; });
        if (stop_ || next_ == lanes_.size()) return;
        s = next_++;
      }
      Status status;
      uLong crc = crc32(0, nullptr, 0);
      uint64_t length = 0;
      try {
        status = Unpack(s, &crc, &length);
      } catch (const std::exception& e) {
        status = Status::Rejected(std::string("the sheet cannot be read: ") + e.what());
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Lane& lane = lanes_[s];
        lane.done = true;
        lane.status = std::move(status);
        lane.crc = crc;
        lane.length = length;
        if (stop_) return;
      }
      ready_.notify_all();
    }
  }

  // Stretch `s` into its lane, block by block; false when stopped.
  bool Hand(size_t s, std::string&& block) {
    std::unique_lock<std::mutex> lock(mutex_);
    Lane& lane = lanes_[s];
    room_.wait(lock, [&] { return stop_ || lane.blocks.size() < kLaneBlocks; });
    if (stop_) return false;
    lane.blocks.push_back(std::move(block));
    lock.unlock();
    ready_.notify_all();
    return true;
  }

  Status Unpack(size_t s, uLong* crc, uint64_t* length) {
    const ResumePoint& point = index_.points[s];
    const bool last = s + 1 == index_.points.size();
    const uint64_t end = last ? index_.size : index_.points[s + 1].out;
    const uint64_t from = point.in - (point.bits > 0 ? 1 : 0);
    PackedReader packed(path_, index_.at + from, index_.packed - from);
    Inflater inflater;
    if (!inflater.ok()) return Unpacked(part_);
    z_stream& z = inflater.z();
    if (point.bits > 0) {
      const std::string_view first = packed.Next();
      if (first.empty()) return Unpacked(part_);
      const auto byte = static_cast<unsigned char>(first[0]);
      if (inflatePrime(&z, point.bits, byte >> (8 - point.bits)) != Z_OK) return Unpacked(part_);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(first.data() + 1));
      z.avail_in = static_cast<uInt>(first.size() - 1);
    }
    if (!point.window.empty() &&
        inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(point.window.data()),
                             static_cast<uInt>(point.window.size())) != Z_OK)
      return Unpacked(part_);
    uint64_t out = point.out;
    int ret = Z_OK;
    while (out < end) {
      std::string block = rooms_.Take();
      block.resize(static_cast<size_t>(std::min<uint64_t>(kBlock, end - out)));
      z.next_out = reinterpret_cast<Bytef*>(block.data());
      z.avail_out = static_cast<uInt>(block.size());
      while (z.avail_out > 0 && ret != Z_STREAM_END) {
        if (z.avail_in == 0) {
          const std::string_view bytes = packed.Next();
          if (bytes.empty()) return Unpacked(part_);
          z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
          z.avail_in = static_cast<uInt>(bytes.size());
        }
        ret = inflate(&z, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return Unpacked(part_);
      }
      if (z.avail_out > 0) return Unpacked(part_);  // the stream ended short of the stretch
      *crc = crc32(*crc, reinterpret_cast<const Bytef*>(block.data()),
                   static_cast<uInt>(block.size()));
      *length += block.size();
      out += block.size();
      if (!Hand(s, std::move(block))) return Status::OK();
    }
    if (last && ret != Z_STREAM_END) {
      // The stream must end right here: nothing more comes out of it.
      char extra;
      z.next_out = reinterpret_cast<Bytef*>(&extra);
      z.avail_out = 1;
      for (;;) {
        if (z.avail_in == 0) {
          const std::string_view bytes = packed.Next();
          if (packed.failed()) return Unpacked(part_);
          z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
          z.avail_in = static_cast<uInt>(bytes.size());
        }
        ret = inflate(&z, Z_NO_FLUSH);
        if (ret == Z_STREAM_END && z.avail_out == 1) break;
        if (ret != Z_OK || z.avail_out == 0) return Unpacked(part_);
      }
    }
    return Status::OK();
  }

  const std::string path_;
  const EntryIndex& index_;
  const std::string part_;
  std::vector<Lane> lanes_;  // a stretch's blocks
  std::mutex mutex_;
  std::condition_variable room_, ready_;
  Rooms rooms_{16};     // blocks the reader is done with
  size_t next_ = 0;     // the next stretch for a thread
  size_t current_ = 0;  // the stretch the reader is at
  const size_t ahead_;  // stretches unpacked at once, from the reader's on
  uLong crc_;
  bool stop_ = false;
  std::vector<std::thread> threads_;  // last: they start when everything else is there
};

ParallelInflate::ParallelInflate(std::string path, const EntryIndex& index, std::string part,
                                 int threads)
    : impl_(std::make_unique<Impl>(std::move(path), index, std::move(part), threads)) {}
ParallelInflate::~ParallelInflate() = default;
Status ParallelInflate::Append(std::string* out) {
  return impl_->Append(out);
}

Status CheckEntry(const std::string& path, const std::string& part, size_t stretch,
                  EntryIndex* index) {
  Zip zip(path);
  if (!zip.ok())
    return Status::Rejected("the file cannot be read as a ZIP archive: the archive is damaged");
  if (Status s = zip.OpenEntry(part); !s.ok()) return s;
  // Worth unpacking side by side where there are two stretches or more.
  const uint64_t size = zip.info().uncompressed_size;
  const uint64_t span = stretch > 0 ? stretch : std::max<uint64_t>(kBlock, size / kMostPoints + 1);
  if (index != nullptr && zip.info().compression_method == Z_DEFLATED && size >= 2 * span) {
    try {
      return IndexEntry(path, zip, part, span, index);
    } catch (const std::system_error& e) {
      return NoThread(e);
    }
  }
  for (std::string block;;) {
    if (Status s = zip.Read(&block, kBlock); !s.ok()) return s;
    if (block.empty()) return Status::OK();
  }
}

}  // namespace lomaxit::archive

#endif
