// The manifest beside a backup and verify: a good backup, a flipped byte, a
// missing manifest and altered manifests.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "support/ScratchDir.h"
#include "tools/common/Sqlite.h"
#include "tools/ctl/Manifest.h"

namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Builds a small SQLite database for each test, writes a manifest beside it, damages one of the
// two files or neither, and checks what VerifyBackup reports. Both paths come from the fixture's
// scratch directory, and GoogleTest makes a new fixture object per test, so no damage carries
// over. Most tests call Write first, since verification compares the backup with the size, digest
// and row counts recorded then. The outcome keeps problems and passed checks apart, which lets a
// test see that one check failed while another still ran.
class ManifestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The connection is local to SetUp, so it is gone before a test body hashes, alters or
        // replaces the file.
        tools::SqliteDb db(Backup(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
        db.Exec("CREATE TABLE work_rows(id INTEGER PRIMARY KEY, host TEXT, payload TEXT)");
        // A doubled quote inside a quoted SQL name stands for one quote, so the table is called
        // odd "name. Counting its rows works only if the name is quoted again properly.
        db.Exec("CREATE TABLE \"odd \"\"name\"(x)");
        // The recursion adds 1 while i is below 500, so it yields 1 to 500, one row each. The
        // payload is i padded to 100 digits, which spreads the table over many pages.
        db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                "INSERT INTO work_rows(host, payload) SELECT 'h' || (i % 3), printf('%0100d', i) FROM n");
        db.Exec("INSERT INTO \"odd \"\"name\" VALUES (1), (2)");
    }

    std::string Backup() const { return m_dir.File("backup.db"); }
    std::string Manifest() const { return ctl::ManifestPath(Backup()); }
    json Report() const { return json{{"result", "ok"}, {"hosts", json::array({{{"name", "host1"}}})}}; }
    // The row counts are taken from the backup at the moment of writing, so a test that wants a
    // mismatch must change a file afterwards.
    std::string Write() { return ctl::WriteManifest(Backup(), Report(), ctl::CountTableRows(Backup())); }

    json ReadManifest() const { return json::parse(testsupport::ReadWholeFile(Manifest())); }
    // Overwrites the file directly, because WriteManifest refuses a path where a manifest exists.
    void Rewrite(const json& manifest) const { testsupport::WriteWholeFile(Manifest(), manifest.dump(2)); }

    // Entries of the directory other than the backup and its manifest.
    std::vector<std::string> Strays() const {
        // Any extra name counts, so a temporary file left behind by a successful or a refused
        // write shows up here.
        std::vector<std::string> strays;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
            const std::string name = entry.path().filename().string();
            if (name != "backup.db" && name != "backup.db.manifest.json") strays.push_back(name);
        }
        return strays;
    }

    testsupport::ScratchDir m_dir;
};

TEST_F(ManifestTest, GoodBackupVerifies) {
    EXPECT_EQ(Write(), m_dir.File("backup.db.manifest.json"));
    const json manifest = ReadManifest();
    EXPECT_EQ(manifest["manifest_version"], 1);
    EXPECT_EQ(manifest["tool"]["name"], "dbbackupctl");
    EXPECT_EQ(manifest["backup"]["file"], "backup.db");
    EXPECT_EQ(manifest["backup"]["sha256"], ctl::Sha256OfFile(Backup()));
    // The parentheses around the braces keep the preprocessor from splitting the expected object
    // at its commas into extra macro arguments.
    EXPECT_EQ(manifest["backup"]["tables"], (json{{"work_rows", 500}, {"odd \"name", 2}}));
    EXPECT_EQ(manifest["report"], Report());
    EXPECT_TRUE(Strays().empty());
    struct stat st;
    ASSERT_EQ(::stat(Manifest().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const ctl::VerifyOutcome outcome = ctl::VerifyBackup(Backup());
    EXPECT_TRUE(outcome.ok) << ::testing::PrintToString(outcome.problems);
    EXPECT_EQ(outcome.passed.size(), 4u) << ::testing::PrintToString(outcome.passed);
}

TEST_F(ManifestTest, KnownDigest) {
    const std::string path = m_dir.File("abc");
    testsupport::WriteWholeFile(path, "abc");
    EXPECT_EQ(ctl::Sha256OfFile(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(ctl::Sha256OfFile(m_dir.File("none")), ctl::ManifestError);
}

TEST_F(ManifestTest, ExistingManifestIsNeverReplaced) {
    testsupport::WriteWholeFile(Manifest(), "someone else's");
    try {
        Write();
        // Reached only if Write did not throw. An exception of another type passes the handler
        // below and fails the test as well.
        FAIL() << "an existing manifest was replaced";
    } catch (const ctl::ManifestError& e) {
        EXPECT_THAT(e.what(), HasSubstr("a manifest exists already at " + Manifest()));
    }
    EXPECT_EQ(testsupport::ReadWholeFile(Manifest()), "someone else's");
    EXPECT_TRUE(Strays().empty()) << ::testing::PrintToString(Strays());
}

TEST_F(ManifestTest, FlippedByteFailsTheHash) {
    Write();
    struct stat st;
    ASSERT_EQ(::stat(Backup().c_str(), &st), 0);
    const int fd = ::open(Backup().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const off_t at = st.st_size / 2;
    unsigned char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
    // Flipping the lowest bit changes the byte whatever its value was, while the file keeps its
    // size, so the digest has to differ.
    byte ^= 0x01;
    ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
    ::close(fd);

    const ctl::VerifyOutcome outcome = ctl::VerifyBackup(Backup());
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(::testing::PrintToString(outcome.problems), HasSubstr("SHA-256 differs"));
}

TEST_F(ManifestTest, MissingManifestFails) {
    const ctl::VerifyOutcome outcome = ctl::VerifyBackup(Backup());
    EXPECT_FALSE(outcome.ok);
    ASSERT_FALSE(outcome.problems.empty());
    // The missing manifest must be the first problem listed, not just one among them.
    EXPECT_EQ(outcome.problems[0], "no manifest at " + Manifest());
    // The integrity check still ran and says so.
    EXPECT_THAT(::testing::PrintToString(outcome.passed), HasSubstr("integrity check ok"));
}

TEST_F(ManifestTest, MissingBackupFails) {
    // The manifest is written while the backup still exists, so the backup is the only file
    // missing when verification runs.
    Write();
    ASSERT_EQ(::unlink(Backup().c_str()), 0);
    const ctl::VerifyOutcome outcome = ctl::VerifyBackup(Backup());
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(::testing::PrintToString(outcome.problems),
                HasSubstr("cannot examine the backup " + Backup() + ": No such file or directory"));
}

struct Alteration {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each edits
    // the parsed manifest in place.
    void (*alter)(json&);
    const char* problem;
};

// Test names show the case name only.
void PrintTo(const Alteration& c, std::ostream* os) {
    *os << c.name;
}

// Each row spoils one thing in an otherwise good manifest. Some values are well formed but wrong,
// such as 499 rows where the table has 500; others have the wrong form, such as "many" for a count
// or the string "1" for the version, and need a different message.
const Alteration kAlterations[] = {
    {"row_count", [](json& m) { m["backup"]["tables"]["work_rows"] = 499; }, "row counts differ"},
    {"table_missing", [](json& m) { m["backup"]["tables"].erase("odd \"name"); }, "row counts differ"},
    {"digest", [](json& m) { m["backup"]["sha256"] = std::string(64, '0'); }, "SHA-256 differs"},
    {"digest_malformed", [](json& m) { m["backup"]["sha256"] = "xyz"; }, "gives no SHA-256"},
    {"size", [](json& m) { m["backup"]["size"] = 1; }, "size differs"},
    {"tables_not_counts", [](json& m) { m["backup"]["tables"]["work_rows"] = "many"; }, "gives no row counts"},
    {"version", [](json& m) { m["manifest_version"] = 2; }, "is not a version 1 manifest"},
    {"version_not_a_number", [](json& m) { m["manifest_version"] = "1"; }, "is not a version 1 manifest"},
    {"backup_not_an_object", [](json& m) { m["backup"] = 5; }, "does not describe the backup"},
    {"not_an_object", [](json& m) { m = json::array({1, 2}); }, "is not a version 1 manifest"},
    {"file_of_another_backup", [](json& m) { m["backup"]["file"] = "other.db"; },
     "was written for other.db, not for backup.db"},
    {"file_missing", [](json& m) { m["backup"].erase("file"); }, "does not name its backup"},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from ManifestTest.
class AlteredManifest : public ManifestTest, public ::testing::WithParamInterface<Alteration> {};

TEST_P(AlteredManifest, Fails) {
    Write();
    json manifest = ReadManifest();
    GetParam().alter(manifest);
    Rewrite(manifest);
    const ctl::VerifyOutcome outcome = ctl::VerifyBackup(Backup());
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(::testing::PrintToString(outcome.problems), HasSubstr(GetParam().problem));
}

INSTANTIATE_TEST_SUITE_P(Fields, AlteredManifest, ::testing::ValuesIn(kAlterations),
                         [](const ::testing::TestParamInfo<Alteration>& info) { return std::string(info.param.name); });

TEST_F(ManifestTest, ManifestThatIsNotJsonFails) {
    Write();
    // The text breaks off after a correct version field, so the parse has to fail as a whole
    // before any field is used.
    testsupport::WriteWholeFile(Manifest(), "{\"manifest_version\": 1, ");
    const ctl::VerifyOutcome outcome = ctl::VerifyBackup(Backup());
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(::testing::PrintToString(outcome.problems), HasSubstr("is not valid JSON"));
}

TEST_F(ManifestTest, DamagedDatabaseFailsTheIntegrityCheck) {
    // A file that is no database at all, with a manifest that matches its bytes.
    testsupport::WriteWholeFile(Backup(), std::string(8192, 'x'));
    // With size and digest matching the 8192 bytes, neither of those comparisons can be what
    // fails; the integrity check has to find the damage itself.
    json manifest = {{"manifest_version", 1},
                     {"backup", {{"size", 8192}, {"sha256", ctl::Sha256OfFile(Backup())}, {"tables", json::object()}}}};
    testsupport::WriteWholeFile(Manifest(), manifest.dump());
    const ctl::VerifyOutcome outcome = ctl::VerifyBackup(Backup());
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(::testing::PrintToString(outcome.problems), HasSubstr("integrity check failed"));
    EXPECT_THAT(::testing::PrintToString(outcome.problems), HasSubstr(Backup()));
}

}  // namespace
