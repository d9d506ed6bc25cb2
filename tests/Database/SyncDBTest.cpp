// The sync database on one thread: schema, records, paths, version, transactions and failures.
#include "SyncDBTestEnv.h"

#include "Database/QCGlobalConfig.h"
#include "Database/QCSyncDB.h"
#include "common/CommonDef.h"
#include "common/QCClock.h"
#include "support/FileSizeLimit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// --- Opening ---

TEST_F(SyncDBTest, FreshFileHoldsExactlyTheTwoTablesAndTwoIndexes) {
    // Open is the fixture's helper for a good Init; on a file that did not exist, the version
    // starts at zero and no transaction is open until BeginTransaction asks for one.
    Open();
    EXPECT_EQ(QCSyncDB::GetLastVer(), 0u);
    EXPECT_FALSE(QCSyncDB::IsTransacting());

    // RawDb is a second, separate connection on the same file, so what it sees is what QCSyncDB
    // wrote to disk and not what it holds in memory.
    RawDb raw(DbPath());
    ASSERT_TRUE(raw.ok()) << raw.error().toStdString();
    // SQLite keeps the AUTOINCREMENT counter in its own sqlite_sequence table; that one is not ours.
    const QStringList schema =
        raw.Column(QStringLiteral("select type || ' ' || name || ': ' || sql from sqlite_master where name "
                                  "not like 'sqlite_%' order by rowid"));
    // Because the query sorts by rowid, this list is in creation order: the version table, then
    // the journal, then its two indexes. Any rename, reorder or extra column makes the joined
    // strings differ.
    const QStringList expected = {
        QStringLiteral("table global: CREATE TABLE global(name TEXT, value TEXT)"),
        QStringLiteral("table file_journal: CREATE TABLE file_journal(id INTEGER PRIMARY KEY "
                       "AUTOINCREMENT,server_path TEXT NOT NULL,path_hash TEXT UNIQUE NOT NULL,name TEXT NOT "
                       "NULL,local_ver INTEGER,local_fj_hash TEXT,local_size INTEGER,local_mtime "
                       "INTEGER,local_ctime INTEGER,local_attrs INTEGER,local_dir INTEGER,local_path "
                       "TEXT,is_download INTEGER, nid TEXT, local_mtime_ns INTEGER, local_ctime_ns INTEGER, "
                       "local_inode INTEGER)"),
        QStringLiteral("index idx_path: CREATE INDEX idx_path ON file_journal (path_hash)"),
        QStringLiteral("index idx_hash: CREATE INDEX idx_hash ON file_journal (local_fj_hash)"),
    };
    // SQLite keeps each statement as given, apart from the upper-cased "CREATE TABLE" and the
    // columns added after it.
    EXPECT_EQ(schema.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
}

// A file that already has a global table with 'ver' = '42' keeps that table; Init adds only what
// is missing and reads the version from the existing row.
TEST_F(SyncDBTest, ExistingGlobalWithoutJournalGetsTheJournalAndKeepsTheVersion) {
    {
        // The file is built by hand before Init, and this connection closes at the end of the
        // block so that Init finds the file free.
        RawDb raw(DbPath());
        ASSERT_TRUE(raw.Exec(QStringLiteral("create table global(name TEXT, value TEXT);"
                                            "insert into global values('ver', '42');")))
            << raw.error().toStdString();
    }
    Open();
    EXPECT_EQ(QCSyncDB::GetLastVer(), 42u);
    RawDb raw(DbPath());
    // A count of 3 means each of the journal table and both indexes now exists.
    EXPECT_EQ(raw.Number(QStringLiteral("select count(*) from sqlite_master where name in "
                                        "('file_journal','idx_path','idx_hash')")),
              3);
}

// A journal of an older build (without node ids and without the disk stat) opens with its rows,
// which have neither. A row takes a node id when written with one and keeps it through a write
// without one; the stat a row is written with stays, also after the next open.
TEST_F(SyncDBTest, AnOlderJournalOpensWithItsRows) {
    {
        RawDb raw(DbPath());
        // The older journal has no nid, local_mtime_ns, local_ctime_ns or local_inode columns, and
        // its one row fills only size and mtime among the local values.
        const QString older = QStringLiteral(
            "create table global(name TEXT, value TEXT); insert into global values('ver', '7');"
            "create table file_journal(id INTEGER PRIMARY KEY AUTOINCREMENT,server_path TEXT NOT NULL,"
            "path_hash TEXT UNIQUE NOT NULL,name TEXT NOT NULL,local_ver INTEGER,local_fj_hash TEXT,"
            "local_size INTEGER,local_mtime INTEGER,local_ctime INTEGER,local_attrs INTEGER,local_dir "
            "INTEGER,local_path TEXT,is_download INTEGER);"
            "insert into file_journal(server_path,path_hash,name,local_size,local_mtime) values "
            "('/Old.txt','%1','Old.txt',3,1600000000);");
        // The row is keyed by the hash that QCSyncDB itself computes for "/Old.txt", so the
        // library's lookup can find a row that was written by plain SQL.
        ASSERT_TRUE(raw.Exec(older.arg(QCSyncDB::GetPathHash(QStringLiteral("/Old.txt")))))
            << raw.error().toStdString();
    }
    Open();
    EXPECT_EQ(QCSyncDB::GetLastVer(), 7u);
    FILE_INFO row;
    // The lookup uses "/old.txt" while the row was hashed from "/Old.txt", so this succeeds only
    // because the path hash ignores letter case.
    ASSERT_TRUE(QCSyncDB::GetFileInfo(QStringLiteral("/old.txt"), row));
    EXPECT_EQ(row.size, 3u);
    EXPECT_EQ(row.mtime, 1600000000u);
    EXPECT_EQ(row.nid, QString());
    // The columns added at open read as null and therefore as zero, so the sum is 0 only if all
    // three are zero.
    EXPECT_EQ(row.mtime_ns + row.ctime_ns + qint64(row.inode), 0);
    row.nid = QStringLiteral("77");
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(row));
    // The second write carries an empty nid, and the read below still finds "77": an empty nid
    // does not overwrite a stored one, while the new size 5 does replace 3.
    row.nid.clear();
    row.size = 5;
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(row));
    FILE_INFO read;
    ASSERT_TRUE(QCSyncDB::GetFileInfo(QStringLiteral("/Old.txt"), read));
    EXPECT_EQ(read.size, 5u);
    EXPECT_EQ(read.nid, QStringLiteral("77"));
    const FILE_INFO written = MakeRecord(QStringLiteral("/new.txt"));
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(written));
    ASSERT_TRUE(QCSyncDB::Close());
    // A second open finds the added columns already present and must not fail trying to add them
    // again.
    Open(); // the columns are there already
    ASSERT_TRUE(QCSyncDB::GetFileInfo(written.path, read));
    // Journalled reduces each record to its stored fields, so the fields that are not journalled
    // take no part in this comparison.
    EXPECT_EQ(Journalled(read), Journalled(written));
}

// A global table with no 'ver' row is not an error: the version simply reads as 0.
TEST_F(SyncDBTest, GlobalTableWithoutRowLeavesVersionZero) {
    {
        RawDb raw(DbPath());
        ASSERT_TRUE(raw.Exec(QStringLiteral("create table global(name TEXT, value TEXT);")))
            << raw.error().toStdString();
    }
    Open();
    EXPECT_EQ(QCSyncDB::GetLastVer(), 0u);
}

// Init on an open database returns false and leaves things as they were: the version is still 9,
// the transaction is still open, and writes still succeed.
TEST_F(SyncDBTest, SecondInitFailsAndChangesNothing) {
    Open();
    ASSERT_TRUE(QCSyncDB::SetLastVer(9));
    ASSERT_TRUE(QCSyncDB::BeginTransaction());
    EXPECT_FALSE(QCSyncDB::Init());
    EXPECT_EQ(QCSyncDB::GetLastVer(), 9u);
    EXPECT_TRUE(QCSyncDB::IsTransacting());
    EXPECT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/still/works"))));
}

// Each bad path makes Init fail, and the write that follows fails too, which shows the database
// was left closed rather than half open.
TEST_F(SyncDBTest, InitFailsTruthfullyAndLeavesTheDatabaseClosed) {
    struct Case {
        const char* label;
        QString path;
    };
    // The file holds 4096 'x' bytes and no SQLite header, so the open or its first statement is
    // refused.
    QFile garbage(m_dir.filePath(QStringLiteral("garbage.db")));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly)) << garbage.errorString().toStdString();
    garbage.write(QByteArray(4096, 'x'));
    garbage.close();
    const Case cases[] = {
        {"missing folder", m_dir.filePath(QStringLiteral("no/such/folder/filecache.db"))},
        {"not a database", garbage.fileName()},
        {"empty path", QString()},
    };
    for (const Case& c : cases) {
        // Init takes its file from g_Config.db_path, so each case only has to set this value.
        g_Config.db_path = c.path;
        EXPECT_FALSE(QCSyncDB::Init()) << c.label;
        EXPECT_FALSE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/x")))) << c.label;
    }
    // The failed attempts left nothing behind that would stop a good one.
    g_Config.db_path = DbPath();
    Open();
    EXPECT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/x"))));
}

TEST_F(SyncDBTest, TablesThatCannotBeCreatedFailInit) {
    // FailStepForTests arms a failure for the steps that follow, here during table creation;
    // passing 0 on the next line disarms it so the retry runs normally.
    QCSyncDB::FailStepForTests(1);
    EXPECT_FALSE(QCSyncDB::Init());
    QCSyncDB::FailStepForTests(0);
    Open();
    // The retry built everything: table and indexes were not left half made.
    RawDb raw(DbPath());
    // Four objects are two tables and two indexes: the retry after the failure completed all of
    // them.
    EXPECT_EQ(raw.Number(QStringLiteral("select count(*) from sqlite_master where name not like 'sqlite_%'")),
              4);
}

// Nothing is opened in this test. Calls that read or write return false; GetAll and GetFileInfos
// still empty their map; GetUsedSpace gives 0; and Commit and Close return true, since there is
// nothing to finish.
TEST_F(SyncDBTest, OperationsOnAClosedDatabaseFailWithoutEffect) {
    FILE_INFO info = MakeRecord(QStringLiteral("/a"));
    std::vector<QString> paths;
    std::map<QString, FILE_INFO> map{{QStringLiteral("/old"), info}};
    EXPECT_FALSE(QCSyncDB::UpdateFileInfo(info));
    EXPECT_FALSE(QCSyncDB::GetFileInfo(info.path, info));
    EXPECT_FALSE(QCSyncDB::DeleteByPath(info.path));
    // An empty folder string means the whole journal, as the listing test below shows.
    EXPECT_FALSE(QCSyncDB::GetAllPath(paths, QString()));
    EXPECT_FALSE(QCSyncDB::GetAll(map));
    EXPECT_TRUE(map.empty());
    map[QStringLiteral("/old")] = info;
    EXPECT_FALSE(QCSyncDB::GetFileInfos({info.path}, map));
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(QCSyncDB::UpdateFileInfos({}));
    EXPECT_FALSE(QCSyncDB::DeleteFolder(info.path));
    EXPECT_EQ(QCSyncDB::GetUsedSpace(), 0u);
    EXPECT_FALSE(QCSyncDB::BeginTransaction());
    EXPECT_TRUE(QCSyncDB::Commit());
    EXPECT_TRUE(QCSyncDB::Close());
}

// --- Records ---

struct RoundTripCase {
    // The label names the case both in the generated test name and in failure output.
    const char* label;
    FILE_INFO record;
};

// With this overload, gtest prints a failing parameter as its label instead of as the raw bytes of
// the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.label;
}

// Quotes, a semicolon and a comment marker in both the path and local_path: the round trip passes
// only if these texts are stored exactly as given and the statement around them is left intact.
RoundTripCase ExtremeRecord() {
    FILE_INFO info = MakeRecord(QStringLiteral("/Team's files/it's \"quoted\"; drop table x;--.txt"), 3);
    // 5 << 30 is 5368709120 bytes, which does not fit in 32 bits.
    info.size = 5ULL << 30;
    // 0xFFFFFFF0 is 4294967280, which is above the largest signed 32-bit value, so a column read
    // back as signed would wrap to a negative number.
    info.mtime = 0xFFFFFFF0U;
    info.ctime = 0xFFFFFFFFU;
    info.version = 0xFFFFFFFFU;
    info.attrs = 0xFFFFFFFFU;
    info.local_path = QStringLiteral("/home/o'brien/Sync/Team's files");
    info.is_dir = false;
    info.is_download = true;
    return {"apostrophes_5GiB_mtime_0xFFFFFFF0", info};
}

RoundTripCase UnicodeFolder() {
    // A path that is not ASCII, marked as a folder with the directory attribute and a size of
    // zero.
    FILE_INFO info = MakeRecord(QStringLiteral("/文档/报告 2024"), 4);
    info.is_dir = true;
    info.attrs = FILE_ATTR_DIRECTORY;
    info.size = 0;
    return {"unicode_folder", info};
}

// Its texts are null QStrings rather than empty ones, and the round trip must still hold.
RoundTripCase BareRecord() {
    // Only the path is set: name, hash and local path were never assigned (null texts).
    FILE_INFO info;
    info.path = QStringLiteral("/bare");
    return {"only_path_set", info};
}

class SyncDBRoundTrip : public SyncDBTest, public ::testing::WithParamInterface<RoundTripCase> {};

// The record is written, the database is closed and opened again, so the read has to come from the
// file.
TEST_P(SyncDBRoundTrip, RecordSurvivesWriteCloseAndRead) {
    Open();
    const FILE_INFO& written = GetParam().record;
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(written));
    ASSERT_TRUE(QCSyncDB::Close());
    Open();

    FILE_INFO read;
    // pid and percent are given values that are not their defaults, so that the read can be seen
    // to leave them alone.
    read.pid = QStringLiteral("12345");
    read.percent = 77;
    ASSERT_TRUE(QCSyncDB::GetFileInfo(written.path, read));
    EXPECT_EQ(Journalled(written), Journalled(read));
    // Fields that are not journalled keep what the caller had.
    EXPECT_EQ(read.pid, QStringLiteral("12345"));
    EXPECT_EQ(read.percent, 77u);
}

INSTANTIATE_TEST_SUITE_P(Records, SyncDBRoundTrip,
                         ::testing::Values(ExtremeRecord(), UnicodeFolder(), BareRecord()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             // gtest allows only letters, digits and underscores in a test name,
                             // so every label must keep to those characters.
                             return std::string(info.param.label);
                         });

// Two paths that differ only in case hash to the same value in the UNIQUE path_hash column, so the
// second write updates the first row instead of adding another.
TEST_F(SyncDBTest, PathsDifferingOnlyInCaseShareOneRow) {
    Open();
    FILE_INFO first = MakeRecord(QStringLiteral("/Docs/Report.TXT"), 1);
    FILE_INFO second = MakeRecord(QStringLiteral("/docs/report.txt"), 2);
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(first));
    RawDb raw(DbPath());
    // The row id is read before the second write; an AUTOINCREMENT table would hand out a new id
    // if the update were a delete followed by an insert.
    const qint64 id = raw.Number(QStringLiteral("select id from file_journal"));
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(second));

    EXPECT_EQ(JournalRows(), 1);
    EXPECT_EQ(raw.Number(QStringLiteral("select id from file_journal")), id)
        << "the update kept the row's id";
    FILE_INFO read;
    // A third spelling of the case finds the same row, and the row holds the second record.
    ASSERT_TRUE(QCSyncDB::GetFileInfo(QStringLiteral("/DOCS/REPORT.txt"), read));
    EXPECT_EQ(Journalled(second), Journalled(read)) << "the row holds the last write, in its letter case";
}

// A lookup that misses returns false and leaves the output record as it was; deleting a path that
// is not stored still reports success.
TEST_F(SyncDBTest, MissingRowsAndDeletes) {
    Open();
    FILE_INFO untouched = MakeRecord(QStringLiteral("/keep"), 5);
    const FILE_INFO before = untouched;
    EXPECT_FALSE(QCSyncDB::GetFileInfo(QStringLiteral("/nothing/here"), untouched));
    EXPECT_EQ(Journalled(before), Journalled(untouched));
    EXPECT_TRUE(QCSyncDB::DeleteByPath(QStringLiteral("/nothing/here")));

    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/gone"))));
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/stays"))));
    // The delete is given "/GONE" and removes the row written as "/gone", leaving "/stays" in
    // place.
    EXPECT_TRUE(QCSyncDB::DeleteByPath(QStringLiteral("/GONE")));
    FILE_INFO read;
    EXPECT_FALSE(QCSyncDB::GetFileInfo(QStringLiteral("/gone"), read));
    EXPECT_TRUE(QCSyncDB::GetFileInfo(QStringLiteral("/stays"), read));
}

// The two rows share one content hash. "/late" is written first but has ctime 2000, so the match
// with the lower ctime of 1000 is "/early". The hash is matched with its exact letter case.
TEST_F(SyncDBTest, ContentHashFindsTheEarliestCreatedRowAndIsCaseExact) {
    Open();
    FILE_INFO late = MakeRecord(QStringLiteral("/late"), 1);
    FILE_INFO early = MakeRecord(QStringLiteral("/early"), 2);
    late.file_hash = early.file_hash = QStringLiteral("abcdef0123");
    late.ctime = 2000;
    early.ctime = 1000;
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(late));
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(early));

    FILE_INFO read;
    ASSERT_TRUE(QCSyncDB::GetFileInfoByHash(QStringLiteral("abcdef0123"), read));
    EXPECT_EQ(read.path, QStringLiteral("/early"));
    EXPECT_FALSE(QCSyncDB::GetFileInfoByHash(QStringLiteral("ABCDEF0123"), read));
}

// For the folder "/A", only "/a/x" and "/A/B/y" lie below it. "/A" itself is excluded, and so is
// "/AB/x", whose path begins with the same letters but has no separator after them.
TEST_F(SyncDBTest, GetAllPathListsOnlyWhatLiesBelowTheFolder) {
    Open();
    for (const char* path : {"/a/x", "/A/B/y", "/A", "/AB/x", "/b/z"})
        ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QString::fromLatin1(path))));

    std::vector<QString> below;
    ASSERT_TRUE(QCSyncDB::GetAllPath(below, QStringLiteral("/A")));
    // The vector comparison also checks the order, which here is the order in which the rows were
    // written.
    EXPECT_EQ(below, (std::vector<QString>{QStringLiteral("/a/x"), QStringLiteral("/A/B/y")}));

    std::vector<QString> withSlash;
    // A trailing slash on the folder gives the same list.
    ASSERT_TRUE(QCSyncDB::GetAllPath(withSlash, QStringLiteral("/A/")));
    EXPECT_EQ(withSlash, below);

    std::vector<QString> all;
    ASSERT_TRUE(QCSyncDB::GetAllPath(all, QString()));
    ASSERT_TRUE(QCSyncDB::GetAllPath(all, QString()));
    // The empty folder lists all 5 rows, and calling it twice appends them twice: 5 + 5 = 10.
    EXPECT_EQ(all.size(), 10u) << "the list is appended to, never emptied";
}

// The count the hold of mass deletions takes: files only, at any depth, letter case ignored, in
// one read for several folders.
TEST_F(SyncDBTest, FileCountCountsTheFilesBelowEachFolder) {
    Open();
    for (const char* path : {"/a/x", "/A/B/y", "/a/b/C/z", "/AB/x", "/b/z"})
        ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QString::fromLatin1(path))));
    // These four folder rows are not files, so no count below includes them.
    for (const char* path : {"/A", "/a/b", "/A/B/c", "/AB"}) {
        FILE_INFO folder = MakeRecord(QString::fromLatin1(path));
        folder.is_dir = true;
        ASSERT_TRUE(QCSyncDB::UpdateFileInfo(folder));
    }
    // With no folders given, the count covers the whole journal: the 5 files, with the 4 folders
    // left out.
    EXPECT_EQ(QCSyncDB::FileCount(), 5);
    std::vector<qint64> below;
    // Worked per folder: "/a" has /a/x, /A/B/y and /a/b/C/z, so 3. "/A/b/" has /A/B/y and
    // /a/b/C/z, so 2. The file "/a/x" has nothing below it, so 0. "/none" has 0. "/" has all 5.
    // The call returns 5, as the call with no folders did.
    EXPECT_EQ(QCSyncDB::FileCount({QStringLiteral("/a"), QStringLiteral("/A/b/"), QStringLiteral("/a/x"),
                                   QStringLiteral("/none"), QStringLiteral("/")},
                                  &below),
              5);
    EXPECT_EQ(below, (std::vector<qint64>{3, 2, 0, 0, 5}));
    ASSERT_TRUE(QCSyncDB::Close());
    // A closed database gives -1 and leaves the output vector untouched, still holding its 5
    // entries.
    EXPECT_EQ(QCSyncDB::FileCount({QStringLiteral("/a")}, &below), -1);
    EXPECT_EQ(below.size(), 5u) << "left as it was";
}

TEST_F(SyncDBTest, GetAllKeysByLowerCasePathWithDefaultsElsewhere) {
    Open();
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/Music/Song.MP3"), 2)));
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/notes"), 3)));
    // The stale entry must disappear: GetAll first empties the map, then fills it with one entry
    // per row.
    std::map<QString, FILE_INFO> map{{QStringLiteral("/stale"), FILE_INFO()}};
    ASSERT_TRUE(QCSyncDB::GetAll(map));
    ASSERT_EQ(map.size(), 2u);
    ASSERT_EQ(map.count(QStringLiteral("/music/song.mp3")), 1u);
    const FILE_INFO& song = map[QStringLiteral("/music/song.mp3")];
    // The key is the lower-cased path, while the record inside keeps "/Music/Song.MP3" exactly as
    // it was written.
    EXPECT_EQ(Journalled(MakeRecord(QStringLiteral("/Music/Song.MP3"), 2)), Journalled(song));
    // Fields that are not journalled come back with their defaults: pid is null and file_status is
    // 0.
    EXPECT_TRUE(song.pid.isNull());
    EXPECT_EQ(song.file_status, 0u);
}

TEST_F(SyncDBTest, UsedSpaceSumsSizesBeyondFourGiB) {
    Open();
    EXPECT_EQ(QCSyncDB::GetUsedSpace(), 0u) << "empty table";
    FILE_INFO big = MakeRecord(QStringLiteral("/big"));
    big.size = 5ULL << 30;
    FILE_INFO small = MakeRecord(QStringLiteral("/small"));
    small.size = 3;
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(big));
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(small));
    // The total is (5 << 30) + 3 = 5368709123, which would be wrong if the sum were taken in 32
    // bits.
    EXPECT_EQ(QCSyncDB::GetUsedSpace(), (5ULL << 30) + 3);
}

// --- Version ---

TEST_F(SyncDBTest, LastVersionPersistsInOneRow) {
    // Two stores leave a single 'ver' row holding the last value. Close resets the value in memory
    // to 0, and the next open reads 7 back from the file.
    Open();
    ASSERT_TRUE(QCSyncDB::SetLastVer(3));
    ASSERT_TRUE(QCSyncDB::SetLastVer(7));
    EXPECT_EQ(QCSyncDB::GetLastVer(), 7u);
    ASSERT_TRUE(QCSyncDB::Close());
    EXPECT_EQ(QCSyncDB::GetLastVer(), 0u);
    Open();
    EXPECT_EQ(QCSyncDB::GetLastVer(), 7u);
    RawDb raw(DbPath());
    EXPECT_EQ(raw.Column(QStringLiteral("select name || '=' || value from global")),
              QStringList{QStringLiteral("ver=7")});
}

// The sync folder's mark lives beside the version, and may be stored before it: the version is
// still read by its name, and each value keeps one row.
TEST_F(SyncDBTest, NamedValuesLiveBesideTheVersion) {
    // Named values go into the same global table as the version. They are stored here before the
    // first SetLastVer, and the version is still found by its name afterwards.
    Open();
    ASSERT_TRUE(QCSyncDB::SetGlobals({{QStringLiteral("folder_id"), QStringLiteral("one")},
                                      {QStringLiteral("folder_inode"), QStringLiteral("12")}}));
    ASSERT_TRUE(QCSyncDB::SetLastVer(9));
    // Storing folder_id again replaces its value without adding a row, which is why the count
    // below stays 3.
    ASSERT_TRUE(QCSyncDB::SetGlobals({{QStringLiteral("folder_id"), QStringLiteral("two")}}));
    // SetGlobals refuses the name 'ver', so the version can only be set through SetLastVer.
    EXPECT_FALSE(QCSyncDB::SetGlobals({{QStringLiteral("ver"), QStringLiteral("1")}}));
    ASSERT_TRUE(QCSyncDB::Close());
    Open();
    EXPECT_EQ(QCSyncDB::GetLastVer(), 9u);
    std::map<QString, QString> values;
    ASSERT_TRUE(QCSyncDB::GetGlobals(values));
    // GetGlobals returns the two named values but not the version row.
    EXPECT_EQ(values, (std::map<QString, QString>{{QStringLiteral("folder_id"), QStringLiteral("two")},
                                                  {QStringLiteral("folder_inode"), QStringLiteral("12")}}));
    RawDb raw(DbPath());
    EXPECT_EQ(raw.Column(QStringLiteral("select count(*) from global")), QStringList{QStringLiteral("3")});
}

// When the store fails, SetLastVer still sets 6 in memory, while the file keeps 5; the reopen
// reads 5.
TEST_F(SyncDBTest, FailedVersionStoreStillSetsTheVersionInMemory) {
    Open();
    ASSERT_TRUE(QCSyncDB::SetLastVer(5));
    QCSyncDB::FailStepForTests(1);
    EXPECT_FALSE(QCSyncDB::SetLastVer(6));
    EXPECT_EQ(QCSyncDB::GetLastVer(), 6u);
    ASSERT_TRUE(QCSyncDB::Close());
    Open();
    EXPECT_EQ(QCSyncDB::GetLastVer(), 5u);
}

// --- Failures reach the caller ---

TEST_F(SyncDBTest, FailedWritesAndReadsAreReported) {
    Open();
    // Each armed failure is used up by a single call: the failed write leaves no row, and the
    // write right after it succeeds.
    QCSyncDB::FailStepForTests(1);
    EXPECT_FALSE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/lost"))));
    EXPECT_EQ(JournalRows(), 0);
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/kept"))));

    QCSyncDB::FailStepForTests(1);
    EXPECT_FALSE(QCSyncDB::DeleteByPath(QStringLiteral("/kept")));
    EXPECT_EQ(JournalRows(), 1);

    std::map<QString, FILE_INFO> map{{QStringLiteral("/old"), FILE_INFO()}};
    QCSyncDB::FailStepForTests(1);
    EXPECT_FALSE(QCSyncDB::GetAll(map));
    EXPECT_TRUE(map.empty()) << "the map is emptied even when the select fails";

    std::vector<QString> list{QStringLiteral("/x")};
    QCSyncDB::FailStepForTests(1);
    EXPECT_FALSE(QCSyncDB::GetAllPath(list, QString()));
    // A failed listing leaves the caller's vector as it was, still holding its one entry, unlike
    // GetAll above.
    EXPECT_EQ(list.size(), 1u);
}

// --- Transactions ---

TEST_F(SyncDBTest, WritesOutsideATransactionAreStoredAtOnce) {
    Open();
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/now"))));
    // JournalRows counts what another connection can see, so the row is already in the file.
    EXPECT_EQ(JournalRows(), 1);
}

TEST_F(SyncDBTest, TransactionHoldsWritesUntilCommit) {
    Open();
    ASSERT_TRUE(QCSyncDB::BeginTransaction());
    EXPECT_TRUE(QCSyncDB::IsTransacting());
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/batched"))));
    // The other connection sees nothing until Commit, while QCSyncDB's own read on the next line
    // does see the row.
    EXPECT_EQ(JournalRows(), 0) << "not yet committed";
    FILE_INFO read;
    EXPECT_TRUE(QCSyncDB::GetFileInfo(QStringLiteral("/batched"), read)) << "our own reads see it";
    ASSERT_TRUE(QCSyncDB::Commit());
    EXPECT_FALSE(QCSyncDB::IsTransacting());
    EXPECT_EQ(JournalRows(), 1);
}

TEST_F(SyncDBTest, RollbackDropsTheTransactionsWrites) {
    Open();
    ASSERT_TRUE(QCSyncDB::BeginTransaction());
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/undone"))));
    // The rollback ends the transaction, and the row written inside it is gone from the database's
    // own view too.
    EXPECT_TRUE(QCSyncDB::Rollback());
    EXPECT_FALSE(QCSyncDB::IsTransacting());
    FILE_INFO read;
    EXPECT_FALSE(QCSyncDB::GetFileInfo(QStringLiteral("/undone"), read));
}

TEST_F(SyncDBTest, CloseCommitsTheOpenTransaction) {
    Open();
    ASSERT_TRUE(QCSyncDB::BeginTransaction());
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/at/close"))));
    // Close commits the open transaction before closing, so the row reaches the file.
    EXPECT_TRUE(QCSyncDB::Close());
    EXPECT_FALSE(QCSyncDB::IsTransacting());
    EXPECT_EQ(JournalRows(), 1);
}

TEST_F(SyncDBTest, FailedCommitKeepsTheTransactionAndItsWrites) {
    Open();
    ASSERT_TRUE(QCSyncDB::BeginTransaction());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/f%1").arg(i))));
    QCSyncDB::FailStepForTests(1);
    // After the armed failure, the transaction and its three rows stay pending, so a plain Commit
    // afterwards writes all of them.
    EXPECT_FALSE(QCSyncDB::Commit());
    EXPECT_TRUE(QCSyncDB::IsTransacting()) << "the connection still holds the transaction";
    EXPECT_TRUE(QCSyncDB::Commit()) << "the retry commits it";
    ASSERT_TRUE(QCSyncDB::Close());
    Open();
    std::map<QString, FILE_INFO> map;
    ASSERT_TRUE(QCSyncDB::GetAll(map));
    EXPECT_EQ(map.size(), 3u);
}

TEST_F(SyncDBTest, CloseThatCannotCommitSaysSo) {
    Open();
    ASSERT_TRUE(QCSyncDB::BeginTransaction());
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/doomed"))));
    // With the failure armed at 2, Close returns false; no transaction remains afterwards and no
    // row reached the file.
    QCSyncDB::FailStepForTests(2);
    EXPECT_FALSE(QCSyncDB::Close());
    EXPECT_FALSE(QCSyncDB::IsTransacting());
    EXPECT_EQ(JournalRows(), 0);
}

TEST_F(SyncDBTest, FailedBeginLeavesWritesStoredOneByOne) {
    Open();
    QCSyncDB::FailStepForTests(1);
    // After a failed begin, writes go to the file one at a time, and a later begin still works.
    EXPECT_FALSE(QCSyncDB::BeginTransaction());
    EXPECT_FALSE(QCSyncDB::IsTransacting());
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/alone"))));
    EXPECT_EQ(JournalRows(), 1);
    EXPECT_TRUE(QCSyncDB::BeginTransaction());
}

// A reader of our own holds the file's shared lock, so SQLite itself refuses the commit (after
// its busy wait of a few seconds).
TEST_F(SyncDBTest, CommitRefusedByABusyFileIsRetriedLater) {
    Open();
    ASSERT_TRUE(QCSyncDB::BeginTransaction());
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/busy"))));
    // The reader's open transaction holds a shared lock, so the commit cannot write to the file.
    RawDb reader(DbPath());
    ASSERT_TRUE(reader.Exec(QStringLiteral("begin; select count(*) from file_journal;")))
        << reader.error().toStdString();

    EXPECT_FALSE(QCSyncDB::Commit());
    // The refused commit keeps the transaction open, and after the reader ends, the same Commit
    // succeeds.
    EXPECT_TRUE(QCSyncDB::IsTransacting());

    ASSERT_TRUE(reader.Exec(QStringLiteral("commit;"))) << reader.error().toStdString();
    EXPECT_TRUE(QCSyncDB::Commit());
    EXPECT_EQ(JournalRows(), 1);
}

// A disk that fills up during the long transaction: its commit fails, the rows are lost with it, and
// the failure is a full disk, on a real full file system as under a file size limit.
class JournalFullDiskTest : public SyncDBTest, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override {
        // The base teardown runs first. The unmount happens only if this test did the mount, and
        // MNT_DETACH detaches the mount even while something still uses it.
        SyncDBTest::TearDown();
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }

    // Fills the file system of the journal until a write finds no room.
    void FillTheDisk() {
        // The filler lives on the same file system as the journal and is written in 4096-byte
        // pieces until a write fails; the test requires that failure to be ENOSPC.
        const int fd = ::open(QFile::encodeName(m_dir.filePath(QStringLiteral("filler"))).constData(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        const QByteArray piece(4096, 'f');
        while (::write(fd, piece.constData(), size_t(piece.size())) > 0) {
        }
        const int error = errno;
        ::close(fd);
        ASSERT_EQ(error, ENOSPC) << strerror(error);
    }

    // This flag is set only after a successful mount, so TearDown never unmounts a folder it did
    // not mount.
    bool m_mounted = false;
};

TEST_P(JournalFullDiskTest, ACommitThatFindsNoRoomIsAFullDisk) {
    // true uses a 1 MiB tmpfs that really fills up; false caps the size of files this process may
    // write.
    const bool realDisk = GetParam();
    if (realDisk) {
        // Mounting needs privileges, so the real-disk case is skipped where the mount is refused.
        if (::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here (it needs root and a kernel that allows it): "
                         << strerror(errno);
        m_mounted = true;
    }
    Open();
    // TakeWriteFailure returns the recorded write failure and clears it; the call on the next line
    // with 0 shows the ten writes recorded none.
    QCSyncDB::TakeWriteFailure(); // what earlier tests left
    ASSERT_TRUE(QCSyncDB::BeginTransaction());
    // Held in SQLite's page cache until the commit, which has to grow the file.
    for (int i = 0; i < 10; ++i) {
        FILE_INFO record = MakeRecord(QStringLiteral("/f%1").arg(i), quint32(i));
        // Ten rows of 10000 characters each, about 100 KB in all, are more than the file's present
        // size, so the commit has to grow the file.
        record.local_path = QString(10000, QLatin1Char('p'));
        ASSERT_TRUE(QCSyncDB::UpdateFileInfo(record));
    }
    ASSERT_EQ(QCSyncDB::TakeWriteFailure(), 0);
    bool committed = true;
    if (realDisk) {
        ASSERT_NO_FATAL_FAILURE(FillTheDisk());
        committed = QCSyncDB::Commit();
    } else {
        // The limit is the file's present size in bytes, so any write that would make the file
        // larger is refused during this commit.
        FileSizeLimit limit(rlim_t(QFileInfo(DbPath()).size()));
        ASSERT_TRUE(limit.ok()) << strerror(errno);
        committed = QCSyncDB::Commit();
    }
    EXPECT_FALSE(committed);
    EXPECT_FALSE(QCSyncDB::IsTransacting()) << "SQLite ends the transaction itself";
    // Both branches must report the failure as DiskFull, and no row may reach the file.
    EXPECT_EQ(QCSyncDB::TakeWriteFailure(), SYNC_ERROR::DiskFull);
    EXPECT_EQ(JournalRows(), 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, JournalFullDiskTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The parameter names the case: true is the real file system, false
                             // the size limit.
                             return std::string(info.param ? "FullFileSystem" : "FileSizeLimit");
                         });

// The timed commit counts on the core's clock. The database thread looks at it after each job: of
// two operations, the second runs after the look that followed the first.
TEST_F(SyncDBTest, OpenTransactionIsCommittedEveryAutoSaveInterval) {
    // Switches the core clock to manual time for this test and back to system time at scope exit,
    // including when an assertion returns early.
    struct ManualClock {
        ManualClock() { QCClock::UseManualForTests(); }
        ~ManualClock() { QCClock::UseSystemForTests(); }
    } clock;
    // Two reads, not one: the database thread looks at the clock after each job, so the second
    // read runs only after the look that followed the first.
    const auto afterTheTick = [] {
        FILE_INFO read;
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(QCSyncDB::GetFileInfo(QStringLiteral("/timed"), read));
    };
    // With auto_save_db set to 1, an advance of 999 gives no commit and the next advance of 1
    // gives one, so the setting counts 1000 clock units.
    g_Config.auto_save_db = 1;
    Open();
    ASSERT_TRUE(QCSyncDB::BeginTransaction());
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/timed"))));
    QCClock::AdvanceForTests(999);
    afterTheTick();
    EXPECT_EQ(JournalRows(), 0) << "committed before the interval";
    QCClock::AdvanceForTests(1);
    afterTheTick();
    EXPECT_EQ(JournalRows(), 1) << "not committed after the interval";
    EXPECT_TRUE(QCSyncDB::IsTransacting()) << "a new transaction was begun";
    // The next interval counts from the new begin.
    ASSERT_TRUE(QCSyncDB::UpdateFileInfo(MakeRecord(QStringLiteral("/later"))));
    // A new transaction began at the timed commit. 999 units after it, the row "/later" is still
    // pending; one more unit commits it, making 2 rows.
    QCClock::AdvanceForTests(999);
    afterTheTick();
    EXPECT_EQ(JournalRows(), 1);
    QCClock::AdvanceForTests(1);
    afterTheTick();
    EXPECT_EQ(JournalRows(), 2);
}

} // namespace
