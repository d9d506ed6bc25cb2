// Whether a mirror file is still what its last sync left: the one rule the engine asks everywhere,
// then a save within the same second as the upload before it, which must go up as well.
#include "support/EngineTestSupport.h"

#include "Database/QCSyncDB.h"
#include "common/LocalScan.h"
#include "support/StandInTree.h"
#include "sync/QCLocalStoreMgr.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr time_t kSecond = 1700000000;

QString Write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    EXPECT_EQ(file.write(bytes), bytes.size());
    return path;
}

// Sets the modification time to the nanosecond, as a program may leave it.
void SetMtime(const QString& path, long nanoseconds, time_t second = kSecond) {
    const timespec times[2] = {{second, 0}, {second, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0) << strerror(errno);
}

// What happened to the synced file "version 1" (its time kSecond + 0.5 s) since its sync.
struct Since {
    const char* name;
    bool rowKeepsStat; // the row holds the synced file's stat (else: a row of an older build)
    bool rowHash;      // the row holds the synced content's hash
    void (*edit)(const QString& path);
    bool unchanged;
    int hashes; // contents read to tell
};

void PrintTo(const Since& since, std::ostream* out) {
    *out << since.name;
}

void Untouched(const QString&) {}
void SavedAgainInTheSameSecond(const QString& path) {
    Write(path, "version 2");
    SetMtime(path, 500000001);
}
void SavedAgainWithTheSameBytes(const QString& path) {
    Write(path, "version 1");
    SetMtime(path, 600000000);
}
void SavedByRenameKeepingItsTimes(const QString& path) {
    SetMtime(Write(path + QStringLiteral(".new"), "version 2"), 500000000);
    ASSERT_EQ(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                       QFile::encodeName(path).constData()),
              0);
}
void SavedInAnotherSecond(const QString& path) {
    Write(path, "version 2");
    SetMtime(path, 0, kSecond + 1);
}

class UnchangedRuleTest : public EngineTest, public ::testing::WithParamInterface<Since> {};

TEST_P(UnchangedRuleTest, TellsTheSyncedFileFromASave) {
    const Since& since = GetParam();
    MakeReady();
    const QString path = Write(g_LocalStoreMgr.GetRootPath() + QStringLiteral("/f.txt"), "version 1");
    SetMtime(path, 500000000);
    FILE_INFO row;
    row.path = QStringLiteral("/f.txt");
    row.size = 9;
    row.mtime = quint32(kSecond);
    if (since.rowKeepsStat)
        KeepStat(row, g_LocalStoreMgr.StampOf(path));
    if (since.rowHash)
        row.file_hash = QString::fromStdString(StandInTree::ContentHash("version 1"));
    since.edit(path);

    const int hashes = g_LocalStoreMgr.ConflictHashesForTests();
    FILE_INFO restamped;
    EXPECT_EQ(g_LocalStoreMgr.UnchangedSinceSync(path, g_LocalStoreMgr.StampOf(path), row, &restamped),
              since.unchanged);
    EXPECT_EQ(g_LocalStoreMgr.ConflictHashesForTests() - hashes, since.hashes);
    // What the content confirmed needs no second reading.
    EXPECT_EQ(!restamped.path.isEmpty(), since.unchanged && since.hashes != 0);
    if (!restamped.path.isEmpty()) {
        EXPECT_TRUE(g_LocalStoreMgr.UnchangedSinceSync(path, g_LocalStoreMgr.StampOf(path), restamped));
        EXPECT_EQ(g_LocalStoreMgr.ConflictHashesForTests() - hashes, since.hashes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Saves, UnchangedRuleTest,
    ::testing::Values(
        Since{"TheSyncedFile", true, true, Untouched, true, 0},
        Since{"SavedAgainInTheSameSecond", true, true, SavedAgainInTheSameSecond, false, 1},
        Since{"SavedAgainWithTheSameBytes", true, true, SavedAgainWithTheSameBytes, true, 1},
        Since{"SavedByRenameKeepingItsTimes", true, true, SavedByRenameKeepingItsTimes, false, 1},
        Since{"SavedInAnotherSecond", true, true, SavedInAnotherSecond, false, 0},
        Since{"AnOlderRowAndTheSyncedFile", false, true, Untouched, true, 1},
        Since{"AnOlderRowAndASaveInTheSameSecond", false, true, SavedAgainInTheSameSecond, false, 1},
        Since{"AnOlderRowWithoutAHash", false, false, Untouched, false, 0}),
    [](const ::testing::TestParamInfo<Since>& info) { return std::string(info.param.name); });

// A program writes a small file of a fixed size twice within one second: the second version goes
// up although its size and its modification second are those of the first one's upload.
TEST_F(EngineTest, ASecondSaveWithinTheSecondOfTheFirstGoesUpToo) {
    LogInAndSettle();
    const QString path = Write(g_LocalStoreMgr.GetRootPath() + QStringLiteral("/doc.txt"), "first save");
    SetMtime(path, 100000000);
    const auto inCloud = [this](const char* bytes) {
        const std::optional<StandInNode> node = api->tree().node("/doc.txt");
        FileInfo entry;
        return node && node->bytes == bytes && g_LocalStoreMgr.UploadCount() == 0 &&
               g_LocalStoreMgr.Cache().GetBaseInfo(g_LocalStoreMgr.GetRootPath() + QStringLiteral("/doc.txt"),
                                                   entry) &&
               entry.status == FILE_STATUS_SYNCED;
    };
    ASSERT_TRUE(WaitUntil([&] { return inCloud("first save"); }, 1000, 30000));
    // The second save, reported once it is complete (the watcher could report the write before
    // the time is set).
    g_LocalStoreMgr.Watcher().clearAll();
    Write(path, "other save");
    SetMtime(path, 100000001);
    g_LocalStoreMgr.NotifyFileChange(path, SYNC_CHANGE_MOD, QString(), false);
    EXPECT_TRUE(WaitUntil([&] { return inCloud("other save"); }, 1000, 30000));
}

} // namespace
