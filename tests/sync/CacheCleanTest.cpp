// The cache clean against the stand-in: /proj is downloaded into the mirror, then the user's clean
// (request 5) or the clean of Uninit(true) removes what is in step with the cloud and keeps what
// work concerns.
#include "support/EngineTestSupport.h"

#include "support/DebugCapture.h"
#include "support/StandInDownloads.h"

#include "Database/QCSyncDB.h"
#include "common/QCEventBase.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/VUZeroz.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <map>

namespace {

// Two minutes: the longest wait for the login step, the download of /proj and each CacheClean
// event.
constexpr int kLongMs = 120000;

const std::map<std::string, std::string>& Cloud() {
    static const std::map<std::string, std::string> files = {
        {"/proj/a.txt", "content of a"},
        {"/proj/m.txt", "content of m"},
        {"/proj/sub/b.bin", std::string(600 * 1024, 'b')},
        {"/proj/sub/c.txt", "content of c"},
        {"/proj/d.bin", BigBytes('d')},
    };
    return files;
}

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

bool Write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Files below the private folder `folder` but the sync folder's marker, which a clean keeps.
int FilesBelow(const QString& folder) {
    int count = 0;
    // Counts regular and hidden files at any depth; a file named folder.id is skipped wherever it
    // lies, not only at the top.
    for (QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        if (QFileInfo(it.next()).fileName() != QLatin1String("folder.id"))
            ++count;
    }
    return count;
}

class CacheCleanTest : public EngineTest {
protected:
    // The cloud tree is filled before LogIn so the first listing sees it, then /proj is downloaded
    // and every file must reach FILE_STATUS_SYNCED with no download left before a test starts.
    void SetUp() override {
        EngineTest::SetUp();
        AddAccount();
        ServeTree();
        api->tree().addFolder("/proj");
        api->tree().addFolder("/proj/sub");
        for (const auto& file : Cloud())
            api->tree().addFileBytes(file.first, file.second);
        LogIn();
        ASSERT_TRUE(WaitStatus(5, kLongMs));
        mirror = g_LocalStoreMgr.GetRootPath();
        SetStatus(LOCAL_STATUS_OK);
        ASSERT_TRUE(VUZeroz::GetInstance()->DownloadStart(QStringLiteral("/proj"), QString()));
        ASSERT_TRUE(WaitUntil([&] {
            for (const auto& file : Cloud())
                if (Status(file.first) != FILE_STATUS_SYNCED)
                    return false;
            return g_LocalStoreMgr.DownloadCount() == 0;
        }));
        SetStatus(LOCAL_STATUS_OK);
        // Drops the events recorded during setup, so that WaitClean sees only what the clean
        // sends.
        receiver.Take();
    }
    void TearDown() override {
        // Faults are cleared and held requests released before the base teardown, so no held
        // upload or download blocks the engine while it stops.
        standIn.clearFaults();
        standIn.releaseHeld();
        EngineTest::TearDown();
    }
    quint32 Status(const std::string& cloud) {
        FileInfo info;
        // 0 when the cache has no entry for the mirror path.
        return g_LocalStoreMgr.Cache().GetBaseInfo(mirror + Q(cloud), info) ? info.status : 0;
    }
    bool Gone(const std::string& cloud) {
        FILE_INFO row;
        // Gone needs all three: no file on disk, no journal row, and a cache status of not
        // downloaded.
        return !QFile::exists(mirror + Q(cloud)) && !QCSyncDB::GetFileInfo(Q(cloud), row) &&
               Status(cloud) == FILE_STATUS_NOT_DOWN;
    }
    CACHE_CLEAN_NOTIFY WaitClean() {
        EXPECT_TRUE(receiver.WaitFor(QCEventBase::CacheClean, kLongMs));
        CACHE_CLEAN_NOTIFY clean;
        // Takes every recorded event and keeps the payload of the last CacheClean; if none came,
        // the default value is returned and the EXPECT above has already failed.
        for (const RecordedEvent& e : receiver.Take())
            clean = e.type == QCEventBase::CacheClean ? e.clean : clean;
        return clean;
    }
    void Hold(const char* method) {
        FaultRule hold;
        hold.path = "/intf.php";
        hold.apiMethod = method;
        hold.fault.kind = FaultKind::Hold;
        // Held requests stay unanswered until TearDown releases them.
        standIn.addFault(hold);
    }
    // The upload of a new file, held by the stand-in at its first step.
    void HoldAnUpload() {
        Hold("Sync.getAddr");
        ASSERT_TRUE(Write(mirror + QStringLiteral("/proj/sub/u.txt"), "made here"));
        ASSERT_TRUE(WaitUntil([&] { return standIn.heldCount() >= 1; }, 1000));
    }
    // A new version of d.bin on its way in, its blocks held.
    void HoldADownload() {
        Hold(StandInDownloads::kBlockMethod);
        const std::string bytes = BigBytes('e');
        // The cloud's d.bin gets new bytes and a later mtime, so the engine has a newer version to
        // fetch.
        ASSERT_TRUE(api->tree().editFileBytes("/proj/d.bin", bytes, kStandInTime + 10));
        FILE_INFO record;
        record.path = QStringLiteral("/proj/d.bin");
        record.size = bytes.size();
        record.file_hash = QString::fromStdString(StandInTree::ContentHash(bytes));
        record.mtime = kStandInTime + 10;
        record.local_path = mirror + record.path;
        // The download is queued and started on the engine thread under LOCAL_STATUS_CHECK_CLOUD;
        // its blocks are then held, which leaves exactly one temporary file in the drop path.
        OnEngine([&] {
            g_LocalStoreMgr.ChangeStatus(LOCAL_STATUS_CHECK_CLOUD, false);
            ASSERT_TRUE(g_LocalStoreMgr.AddDownloadTask(record));
            g_LocalStoreMgr.ExecDownloadTask();
        });
        ASSERT_TRUE(WaitUntil([&] { return FilesBelow(g_LocalStoreMgr.GetDropPath()) == 1; }));
    }

    QString mirror;
};

TEST_F(CacheCleanTest, EveryFileInStepGoesAndTheFoldersAboveStay) {
    const QString priv = g_LocalStoreMgr.GetPrivateRoot();
    // A trash file, a block file and a stale temporary file are planted; FilesBelow(priv) being 0
    // afterwards shows the clean removed them too.
    ASSERT_TRUE(QDir().mkpath(priv + QStringLiteral("/trash/20260101-000000/proj")));
    ASSERT_TRUE(Write(priv + QStringLiteral("/trash/20260101-000000/proj/old.txt"), "recycled"));
    ASSERT_TRUE(QDir().mkpath(g_LocalStoreMgr.GetBlockPath()));
    ASSERT_TRUE(Write(g_LocalStoreMgr.GetBlockPath() + QStringLiteral("/blk"), "block"));
    ASSERT_TRUE(Write(g_LocalStoreMgr.GetDropPath() + QStringLiteral("/left_1.tmp"), "stale"));

    ASSERT_TRUE(VUZeroz::GetInstance()->Request(REQUEST_CACHE_CLEAN));
    const CACHE_CLEAN_NOTIFY clean = WaitClean();
    quint64 bytes = 0;
    for (const auto& file : Cloud()) {
        bytes += file.second.size();
        EXPECT_TRUE(Gone(file.first)) << file.first;
    }
    // All five files were in step, so cleaned_files is 5 and cleaned_bytes the sum of their sizes.
    EXPECT_EQ(clean.cleaned_files, Cloud().size());
    EXPECT_EQ(clean.cleaned_bytes, bytes);
    EXPECT_EQ(clean.kept_files, 0u);
    EXPECT_FALSE(QFileInfo::exists(mirror + QStringLiteral("/proj")));
    EXPECT_TRUE(QFileInfo(mirror).isDir());
    EXPECT_TRUE(QFileInfo(priv).isDir());
    // The folder holding the mirror stays, as do the mirror and the private root.
    EXPECT_TRUE(QFileInfo(QFileInfo(mirror).path()).isDir());
    EXPECT_EQ(FilesBelow(priv), 0);

    // The removals are the engine's own: none reaches the service. A file made afterwards is
    // reported after them.
    ASSERT_TRUE(Write(mirror + QStringLiteral("/after.txt"), "new"));
    // Once the new file has a cache entry, the engine has passed the clean's removals, so checking
    // the service now sees whatever they would have sent.
    ASSERT_TRUE(WaitUntil([&] { return Status("/after.txt") != 0; }));
    Pass();
    EXPECT_EQ(Status("/proj/a.txt"), quint32(FILE_STATUS_NOT_DOWN));
    EXPECT_TRUE(api->calls("File.recycle").empty());
    for (const auto& file : Cloud())
        EXPECT_TRUE(api->tree().node(file.first, false)) << file.first;
}

TEST_F(CacheCleanTest, WorkInProgressAndFilesChangedAtTheLastMomentStay) {
    HoldAnUpload();
    ASSERT_TRUE(Write(mirror + QStringLiteral("/proj/m.txt"), "edited here"));
    HoldADownload();
    // The name of the held download's temporary file, checked after the clean.
    const QString temp = QDir(g_LocalStoreMgr.GetDropPath()).entryList(QDir::Files).value(0);
    const QString late = mirror + QStringLiteral("/proj/sub/c.txt");
    // Rewrites c.txt just before the engine replaces it, so the file changes between the clean's
    // check and its removal.
    g_LocalStoreMgr.SetBeforeReplaceHookForTests([&](const QString& path) {
        if (path == late)
            Write(late, "changed at the last moment");
    });

    ASSERT_TRUE(VUZeroz::GetInstance()->Request(REQUEST_CACHE_CLEAN));
    const CACHE_CLEAN_NOTIFY clean = WaitClean();
    g_LocalStoreMgr.SetBeforeReplaceHookForTests(nullptr);
    // Only a.txt and b.bin go: m.txt was edited here, u.txt is uploading, c.txt changed at the
    // last moment and d.bin is downloading.
    EXPECT_EQ(clean.cleaned_files, 2u);
    EXPECT_EQ(clean.cleaned_bytes, Cloud().at("/proj/a.txt").size() + Cloud().at("/proj/sub/b.bin").size());
    EXPECT_TRUE(Gone("/proj/a.txt"));
    EXPECT_TRUE(Gone("/proj/sub/b.bin"));
    for (const char* kept : {"/proj/m.txt", "/proj/sub/u.txt", "/proj/sub/c.txt", "/proj/d.bin"})
        EXPECT_TRUE(QFile::exists(mirror + QString::fromUtf8(kept))) << kept;
    EXPECT_TRUE(QFile::exists(g_LocalStoreMgr.GetDropPath() + QLatin1Char('/') + temp));
    // The held download is still registered, so its temporary file must stay.
    EXPECT_TRUE(g_LocalStoreMgr.IsFileDownloading(QStringLiteral("/proj/d.bin")));
}

// Uninit(true) while an upload and a download run: the clean is the engine thread's last work,
// after the transfers ended, so the download's temporary file goes too.
TEST_F(CacheCleanTest, UninitCleansOnTheEngineThreadAfterTheTransfersEnded) {
    HoldAnUpload();
    HoldADownload();
    const QString priv = g_LocalStoreMgr.GetPrivateRoot();
    DebugCapture debug;
    ASSERT_TRUE(VUZeroz::GetInstance()->Uninit(true));
    const CACHE_CLEAN_NOTIFY clean = WaitClean();
    // At least the four files in step; the held transfers have ended by then, so more may count.
    EXPECT_GE(clean.cleaned_files, 4u);
    for (const char* gone : {"/proj/a.txt", "/proj/m.txt", "/proj/sub/b.bin", "/proj/sub/c.txt"})
        EXPECT_FALSE(QFile::exists(mirror + QString::fromUtf8(gone))) << gone;
    EXPECT_TRUE(QFile::exists(mirror + QStringLiteral("/proj/sub/u.txt")));
    // Nothing is left below the private root, the download's temporary file included.
    EXPECT_EQ(FilesBelow(priv), 0);
    const QStringList lines = debug.lines(QStringLiteral("[CacheClean] total"));
    // One total line: the clean ran once, not once more for the uninit.
    EXPECT_EQ(lines.size(), 1);
}

} // namespace
