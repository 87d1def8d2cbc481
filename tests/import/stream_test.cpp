// Byte sources of the line reader: MemoryStream and FileStream (a file opened for reading,
// read one byte at a time).
#include "import/stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/import/test_util.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lomaxit {
namespace {

using importtest::ScratchDir;
using importtest::WriteBytes;

// Starts at the stream's current position, so a caller that has already taken bytes gets only the
// rest. It stops at the first false from ReadByte.
std::string ReadAll(ByteStream& s) {
  std::string out;
  uint8_t b = 0;
  while (s.ReadByte(b)) out += static_cast<char>(b);
  return out;
}

TEST(MemoryStream, GivesEveryByteThenEnds) {
  // The explicit length keeps the zero byte: built from the bare literal, the string would end
  // after "a". The seven bytes are a, 0, CR, LF, FF, A0 and z.
  const std::string data("a\0\r\n\xFF\xA0z", 7);
  MemoryStream s(data);
  EXPECT_EQ(s.Size(), 7u);
  EXPECT_EQ(s.Position(), 0u);
  uint8_t b = 0;
  ASSERT_TRUE(s.ReadByte(b));
  EXPECT_EQ(b, 'a');
  EXPECT_EQ(s.Position(), 1u);
  // One byte is already taken, so the remaining six must come back.
  EXPECT_EQ(ReadAll(s), data.substr(1));
  EXPECT_EQ(s.Position(), 7u);
  // Reading past the end is repeatable: each further call returns false and leaves the position at
  // 7.
  EXPECT_FALSE(s.ReadByte(b));
  EXPECT_FALSE(s.ReadByte(b));
  EXPECT_EQ(s.Position(), 7u);
}

TEST(MemoryStream, Empty) {
  MemoryStream s("");
  uint8_t b = 0;
  EXPECT_FALSE(s.ReadByte(b));
  EXPECT_EQ(s.Position(), 0u);
  EXPECT_EQ(s.Size(), 0u);
}

// Every byte value, and more than any reasonable buffer, so that refills are crossed.
std::string BigData() {
  std::string data;
  // A fixed seed gives the same bytes on every run, so a failure at a given byte can be
  // reproduced. In all there are 256 + 300000 + 2 = 300258 bytes.
  uint32_t x = 12345;
  for (int i = 0; i < 256; ++i) data += static_cast<char>(i);
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    data += static_cast<char>((x >> 16) & 0xFF);
  }
  data += "\r\n";
  return data;
}

TEST(FileStream, ReadsAFileByteForByte) {
  ScratchDir dir;
  const std::string data = BigData();
  const std::string path = dir.File("big.txt");
  WriteBytes(path, data);

  std::unique_ptr<FileStream> s;
  const Status st = FileStream::Open(path, &s);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Size(), data.size());
  EXPECT_EQ(s->Position(), 0u);

  uint8_t b = 0;
  size_t i = 0;
  while (s->ReadByte(b)) {
    // Must come before data[i] is read: a stream that gives too many bytes fails here instead of
    // indexing past the end.
    ASSERT_LT(i, data.size());
    // The cast matters where char is signed: a byte such as 0xFF would otherwise compare as -1
    // against 255.
    ASSERT_EQ(b, static_cast<uint8_t>(data[i])) << "at byte " << i;
    ++i;
    // Checked four times in 300258 bytes, at 65521, 131042, 196563 and 262084, none of them a
    // multiple of a power-of-two buffer size such as 4096.
    if (i % 65521 == 0) {
      ASSERT_EQ(s->Position(), i);
    }
  }
  EXPECT_EQ(i, data.size());
  EXPECT_EQ(s->Position(), data.size());
  EXPECT_FALSE(s->ReadByte(b));
  EXPECT_EQ(s->Position(), data.size());
}

TEST(FileStream, SmallAndEmptyFiles) {
  ScratchDir dir;
  // The one-byte zero string needs its length, or it would be empty. In the last case the literal
  // is split because a hex escape takes in every hex digit after it, and a, b and c are hex
  // digits. Its leading EF BB BF must come back as data and count in Size().
  const std::string cases[] = {"", "x", "\r\n", std::string("\0", 1),
                               "\xEF\xBB\xBF"
                               "abc"};
  int n = 0;
  for (const std::string& data : cases) {
    SCOPED_TRACE(testing::PrintToString(data));
    const std::string path = dir.File("f" + std::to_string(++n));
    WriteBytes(path, data);
    std::unique_ptr<FileStream> s;
    const Status st = FileStream::Open(path, &s);
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Size(), data.size());
    EXPECT_EQ(ReadAll(*s), data);
    uint8_t b = 0;
    EXPECT_FALSE(s->ReadByte(b));
  }
}

TEST(FileStream, MissingFileIsAnError) {
  ScratchDir dir;
  std::unique_ptr<FileStream> s;
  const Status st = FileStream::Open(dir.File("missing.txt"), &s);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.message().empty());
}

TEST(FileStream, MissingFolderIsAnError) {
  ScratchDir dir;
  std::unique_ptr<FileStream> s;
  const Status st = FileStream::Open(dir.File("no-such-folder/a.txt"), &s);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.message().empty());
}

#ifdef _WIN32
// Another program's handle on a file, as an editor or a spreadsheet keeps one.
HANDLE OpenElsewhere(const std::string& path) {
  // This handle itself allows others to read and write, so a refusal in the test below comes from
  // the sharing FileStream asks for.
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A run holds its file with no sharing granted: no one else opens it meanwhile, and a file that
// another program holds open does not open for a run.
TEST(FileStream, OnWindowsNoOtherProgramSharesTheFile) {
  ScratchDir dir;
  const std::string path = dir.File("people.txt");
  WriteBytes(path, "1;A\r\n");
  {
    HANDLE other = OpenElsewhere(path);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    std::unique_ptr<FileStream> s;
    const Status st = FileStream::Open(path, &s);
    // Closed before the checks, once the status is known, because the second half of the test
    // needs the file free.
    CloseHandle(other);
    EXPECT_EQ(st.code(), Status::Code::kIoError) << st.message();
    EXPECT_TRUE(s == nullptr);
  }
  std::unique_ptr<FileStream> s;
  ASSERT_TRUE(FileStream::Open(path, &s).ok());
  HANDLE other = OpenElsewhere(path);
  // Taken straight after the open, since a later Windows call may overwrite the thread's last
  // error.
  const DWORD why = GetLastError();
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(why, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(ReadAll(*s), "1;A\r\n");
  // Destroying the stream must release the file, which the next open proves.
  s.reset();
  other = OpenElsewhere(path);
  EXPECT_NE(other, INVALID_HANDLE_VALUE) << "the file stays locked after the run";
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
}
#endif

TEST(Status, OkAndError) {
  EXPECT_TRUE(Status().ok());
  EXPECT_TRUE(Status::OK().ok());
  EXPECT_EQ(Status::OK().message(), "");
  const Status e = Status::Failed("boom");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "boom");
}

}  // namespace
}  // namespace lomaxit
