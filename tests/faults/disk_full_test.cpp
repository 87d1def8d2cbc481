// A database on a filesystem that runs full in the middle of a run: the rows that no longer
// fit fail and are counted, the rows before stay, and the database is not damaged.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/db/db_test_support.h"
#include "tests/support/require.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

namespace fs = std::filesystem;

// A small tmpfs of its own, unmounted when the test ends.
class SmallFilesystem {
 public:
  explicit SmallFilesystem(uintmax_t bytes) : dir_(TempDir() + "/small-fs") {
    fs::create_directories(dir_);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFilesystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(DiskFull, RowsThatNoLongerFitFailAndNothingIsDamaged) {
  const std::string source = NewDatabase("full");
  SmallFilesystem small(fs::file_size(source) + 384 * 1024);
  LOMAXIT_REQUIRE(small.mounted(), "cannot mount a small filesystem here (needs root)");
  const std::string path = small.dir() + "/vl.fdb";
  fs::copy_file(source, path);

  TImportProfile profile;
  profile.Id = 0;
  profile.LastName = 1;
  profile.Address = 2;
  profile.Department = 3;
  int ok = 0, failed = 0, failedInARow = 0;
  {
    db::Session session;
    ASSERT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
    db::Writer writer(session, profile);
    Row row(profile);
    const std::string address(240, 'a');
    for (int i = 1; i <= 20000 && failedInARow < 20; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(row.ParseLine(n + ";Person" + n + ";" + address + n + ";Dept" + n).ok());
      const Status st = writer.ImportRow(row);
      if (st.IsConnectionLost()) {
        // The row could not even be undone: start again on a new connection.
        session.DisconnectDatabase();
        ASSERT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
      }
      if (st.ok()) {
        ++ok, failedInARow = 0;
      } else {
        ++failed, ++failedInARow;
      }
    }
    session.DisconnectDatabase();
  }
  EXPECT_GT(ok, 0);
  EXPECT_GT(failed, 0) << "the filesystem never ran full";

  {
    // Every row reported stored is there, and no other. A department that no longer fit is
    // left out of its row (DEPT_ID NULL), as any failed department is; a wrong one never.
    Probe probe(path);
    EXPECT_EQ(probe.Count("USERS"), ok);
    EXPECT_EQ(probe.Count("USERS u",
                          "u.DEPT_ID IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
                          "DEPARTMENTS d WHERE d.DEPT_ID = u.DEPT_ID AND d.NAME = "
                          "'Dept' || u.USER_ID)"),
              0);
  }
  // The engine's own check finds nothing wrong with the file.
  const std::string check = "gfix -v -full -user SYSDBA -password x '" + path + "' 2>&1";
  FILE* p = popen(check.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string out;
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "") << out;
}

}  // namespace
}  // namespace lomaxit::test
