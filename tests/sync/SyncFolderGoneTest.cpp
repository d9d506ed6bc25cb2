// A sync folder that is gone (its disk unmounted, leaving an empty mount point, or no folder at
// all) at the start or while the engine runs: the state says so, nothing of the journal or the
// folder is touched (nor made) meanwhile, and once the same folder is back every change made to it
// reaches the cloud as made; or the user starts over in a new folder at its path, which takes the
// cloud's tree as a first sync does. The unmount is played by moving the folder away.
#include "support/EngineTestSupport.h"

#include "support/DebugCapture.h"

#include "Database/QCGlobalConfig.h"
#include "Database/QCSyncDB.h"
#include "common/CommonDef.h"
#include "common/QCClock.h"
#include "common/QCEventBase.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/SyncFolderMark.h"
#include "sync/VUZeroz.h"

#include <QDir>
#include <QFile>

#include <iostream>
#include <memory>

namespace {

constexpr int kLongMs = 120000;
const char* const kGoneText = "同步文件夹不可用：请检查磁盘是否已连接\n"
                              "放回原处即自动继续同步，或重新开始同步到新的空文件夹";

QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

void Write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(path);
    file.write(bytes);
}

// Whether anything below `folder` (or in the cloud tree) is a conflict copy.
bool HasConflictCopy(const QStringList& names) {
    for (const QString& name : names) {
        if (name.contains(QStringLiteral("冲突")))
            return true;
    }
    return false;
}

class SyncFolderGoneTest : public EngineTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        debugLines = std::make_unique<DebugCapture>();
        EngineTest::SetUp();
        const QString folder = root + QStringLiteral("/E1");
        ASSERT_FALSE(api->tree().addFolder("/docs").empty());
        for (const char* path : {"/docs/a.txt", "/docs/b.txt", "/c.txt", "/d.txt"}) {
            ASSERT_FALSE(api->tree().addFileBytes(path, path).empty());
            ASSERT_NO_FATAL_FAILURE(PutLocal(path, path, folder));
        }
        ASSERT_NO_FATAL_FAILURE(LogInAndSettle());
        base = g_LocalStoreMgr.GetRootPath();
        ASSERT_EQ(base, folder);
        away = base + QStringLiteral(".away");
        rows = QCSyncDB::RowCount();
        ASSERT_EQ(rows, 5);
    }
    void TearDown() override {
        if (HasFailure())
            std::cerr << debugLines->lines(QString()).join(QLatin1Char('\n')).toStdString() << std::endl;
        EngineTest::TearDown();
    }
    // The disk goes: an empty folder (its mount point) stays in its place, or nothing does.
    void Unmount() {
        ASSERT_TRUE(QDir().rename(base, away));
        if (GetParam()) {
            ASSERT_TRUE(QDir().mkdir(base));
        }
    }
    // A plain `mv` back: into a folder made in its place meanwhile it would go below it.
    void Remount() {
        if (GetParam()) {
            ASSERT_TRUE(QDir().rmdir(base)) << "something was written into the mount point";
        }
        ASSERT_FALSE(QFileInfo::exists(base)) << "a folder was made in the sync folder's place";
        ASSERT_TRUE(QDir().rename(away, base));
    }
    bool WaitGone() {
        return WaitUntil(
            [] {
                return g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_STOP &&
                       VUZeroz::GetInstance()->Status().error_type == SYNC_ERROR::FolderGone;
            },
            1000, kLongMs);
    }
    // Nothing happened in the folder's place or to the journal while it was gone, for a while of
    // the core's clock (fetch and version timers included).
    void ExpectUntouched() {
        for (int i = 0; i < 20; ++i) {
            QCClock::AdvanceForTests(30000);
            Pass();
        }
        const SYNC_INFO info = VUZeroz::GetInstance()->Status();
        EXPECT_EQ(info.status, UI_STATUS_ERROR);
        EXPECT_EQ(info.error_type_text, QString::fromUtf8(kGoneText));
        EXPECT_EQ(g_LocalStoreMgr.LocalStatus(), LOCAL_STATUS_STOP);
        if (GetParam())
            EXPECT_TRUE(QDir(base).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        else
            EXPECT_FALSE(QFileInfo::exists(base));
        EXPECT_EQ(QCSyncDB::RowCount(), rows);
        EXPECT_EQ(Read(away + QStringLiteral("/c.txt")), "/c.txt");
        EXPECT_TRUE(api->fileOps().recycleBin().empty());
        receiver.Pump();
        EXPECT_EQ(receiver.Count(QCEventBase::GlobalError), 1);
    }
    // Back and in step: the cloud's edit of c.txt is down, and with `work` the edit of d.txt,
    // the delete of docs/b.txt and the new file are in the cloud, all without a conflict copy.
    void ExpectInStep(bool work) {
        const auto done = [&] {
            const auto d = api->tree().node("/d.txt");
            return g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_OK &&
                   Read(base + QStringLiteral("/c.txt")) == "edited in the cloud" &&
                   (!work || (d && d->bytes == "edited here" && !api->tree().node("/docs/b.txt") &&
                              api->tree().node("/new.txt")));
        };
        ASSERT_TRUE(WaitUntil(done, 1000, kLongMs));
        EXPECT_EQ(VUZeroz::GetInstance()->Status().error_type, 0);
        EXPECT_EQ(Read(base + QStringLiteral("/d.txt")), work ? "edited here" : "/d.txt");
        EXPECT_EQ(Read(base + QStringLiteral("/docs/a.txt")), "/docs/a.txt");
        QStringList names = QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        names += QDir(base + QStringLiteral("/docs")).entryList(QDir::Files);
        for (const auto& node : api->tree().byPath())
            names << QString::fromStdString(node.first);
        EXPECT_FALSE(HasConflictCopy(names)) << qPrintable(names.join(QLatin1Char(' ')));
    }
    // The core started again as at the next run of the program, up to its login.
    void StartAgain() {
        StartEngine(base);
        VUZeroz::GetInstance()->Login();
    }
    // The user's work in the folder: an edit, a delete, an addition.
    void Work(const QString& folder) {
        Write(folder + QStringLiteral("/d.txt"), "edited here");
        ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/docs/b.txt")));
        Write(folder + QStringLiteral("/new.txt"), "new here");
    }

    std::unique_ptr<DebugCapture> debugLines; // the engine's lines, shown when the test fails
    QString base;                             // the synced folder
    QString away;                             // where it is while its disk is away
    qint64 rows = 0;                          // the journal's rows when it went
};

// While the engine runs: the cloud changes meanwhile and the disk is changed elsewhere.
TEST_P(SyncFolderGoneTest, WorkDoneWhileGoneIsSentAsMade) {
    ASSERT_NO_FATAL_FAILURE(Unmount());
    ASSERT_TRUE(WaitGone());
    ASSERT_TRUE(api->tree().editFileBytes("/c.txt", "edited in the cloud", kStandInTime + 100));
    ASSERT_NO_FATAL_FAILURE(ExpectUntouched());
    ASSERT_NO_FATAL_FAILURE(Work(away));
    ASSERT_NO_FATAL_FAILURE(Remount());
    ASSERT_NO_FATAL_FAILURE(ExpectInStep(true));
}

// At the start, with the cloud changed meanwhile: the engine makes nothing in the folder's place
// and waits; the folder moved back (while it runs) is synced, with the user's work done to it
// meanwhile.
TEST_P(SyncFolderGoneTest, AStartWaitsForTheFolderAndThenSyncsIt) {
    ASSERT_TRUE(VUZeroz::GetInstance()->Uninit(false));
    ASSERT_NO_FATAL_FAILURE(Unmount());
    ASSERT_TRUE(api->tree().editFileBytes("/c.txt", "edited in the cloud", kStandInTime + 100));
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    ASSERT_TRUE(WaitGone());
    ASSERT_NO_FATAL_FAILURE(ExpectUntouched());
    VUZeroz::GetInstance()->Request(REQUEST_START_SYNC); // the user's resume changes nothing
    ASSERT_TRUE(WaitGone());
    ASSERT_NO_FATAL_FAILURE(Work(away));
    ASSERT_NO_FATAL_FAILURE(Remount());
    ASSERT_NO_FATAL_FAILURE(ExpectInStep(true));
}

// The user gives the folder up at a start while it is gone: a new folder at its path takes the
// cloud's tree as at a first sync (its items not down until asked for), and nothing of the old
// folder (its journal rows, the deletes a hold kept for it) reaches the cloud.
TEST_P(SyncFolderGoneTest, AStartOverTakesANewFolderAtItsPath) {
    const QString holdFile =
        QFileInfo(g_Config.db_path).absolutePath() + QStringLiteral("/held_deletes.json");
    ASSERT_TRUE(VUZeroz::GetInstance()->Uninit(false));
    ASSERT_NO_FATAL_FAILURE(Unmount());
    // A hold of the last run: the delete of c.txt waits for the user's answer.
    Write(holdFile, QStringLiteral("{\"root\":\"%1\",\"deletes\":[{\"path\":\"/c.txt\",\"dir\":false,"
                                   "\"size\":\"6\",\"mtime\":%2,\"ctime\":%2,\"version\":1,"
                                   "\"indexed\":true,\"user\":false}]}")
                        .arg(base)
                        .arg(kStandInTime)
                        .toUtf8());
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    ASSERT_TRUE(WaitGone());
    VUZeroz::GetInstance()->Request(REQUEST_START_OVER);
    FileInfo c;
    ASSERT_TRUE(WaitUntil(
        [&] {
            return g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_OK &&
                   VUZeroz::GetInstance()->Status().error_type == 0 &&
                   VUZeroz::GetInstance()->GetFileInfo(base + QStringLiteral("/c.txt"), c);
        },
        1000, kLongMs));
    EXPECT_EQ(c.status, quint32(FILE_STATUS_NOT_DOWN));
    // Marked anew: the old folder, were it back, would not be taken for the new one.
    EXPECT_NE(Read(SyncFolderMark::MarkerFile(base)), Read(SyncFolderMark::MarkerFile(away)));
    EXPECT_NE(Read(SyncFolderMark::MarkerFile(base)), "<none>");
    EXPECT_FALSE(QFile::exists(holdFile));
    EXPECT_EQ(QCSyncDB::RowCount(), 0);
    for (const char* path : {"/docs", "/docs/a.txt", "/docs/b.txt", "/c.txt", "/d.txt"})
        EXPECT_TRUE(api->tree().node(path)) << path;
    EXPECT_TRUE(api->fileOps().recycleBin().empty());
    EXPECT_EQ(Read(away + QStringLiteral("/c.txt")), "/c.txt");
    ASSERT_TRUE(VUZeroz::GetInstance()->DownloadStart(base + QStringLiteral("/c.txt"), QString()));
    ASSERT_TRUE(WaitUntil([&] { return Read(base + QStringLiteral("/c.txt")) == "/c.txt"; }, 1000, kLongMs));
}

// A start over never takes a folder that stands in the place with something in it (another disk
// mounted there): it is left as it is, nothing of it is sent, and the sync folder stays gone.
TEST_P(SyncFolderGoneTest, AStartOverNeverTakesAFolderWithSomethingInIt) {
    ASSERT_NO_FATAL_FAILURE(Unmount());
    ASSERT_TRUE(WaitGone());
    ASSERT_TRUE(QDir().mkpath(base));
    Write(base + QStringLiteral("/other.txt"), "another disk's");
    VUZeroz::GetInstance()->Request(REQUEST_START_OVER);
    for (int i = 0; i < 5; ++i) {
        QCClock::AdvanceForTests(30000);
        Pass();
    }
    EXPECT_TRUE(WaitGone());
    EXPECT_EQ(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("other.txt")});
    EXPECT_FALSE(api->tree().node("/other.txt"));
    EXPECT_EQ(QCSyncDB::RowCount(), rows);
}

// The program ends while the folder is gone; the folder is back at its next run, with the work
// done to it meanwhile.
TEST_P(SyncFolderGoneTest, AFolderBackAtTheNextRunSendsWhatWasDoneToIt) {
    ASSERT_NO_FATAL_FAILURE(Unmount());
    ASSERT_TRUE(WaitGone());
    ASSERT_TRUE(api->tree().editFileBytes("/c.txt", "edited in the cloud", kStandInTime + 100));
    ASSERT_NO_FATAL_FAILURE(Work(away));
    ASSERT_TRUE(VUZeroz::GetInstance()->Uninit(false));
    ASSERT_NO_FATAL_FAILURE(Remount());
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    ASSERT_NO_FATAL_FAILURE(ExpectInStep(true));
}

INSTANTIATE_TEST_SUITE_P(Disks, SyncFolderGoneTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "EmptyMountPoint" : "NoFolder");
});

// A first start on a new folder takes it and marks it, as before.
TEST_F(EngineTest, AFirstStartMarksItsFolder) {
    ASSERT_NO_FATAL_FAILURE(LogInAndSettle());
    const QString base = g_LocalStoreMgr.GetRootPath();
    ASSERT_FALSE(base.isEmpty());
    EXPECT_TRUE(QFile::exists(SyncFolderMark::MarkerFile(base)));
    EXPECT_EQ(VUZeroz::GetInstance()->Status().error_type, 0);
}

} // namespace
