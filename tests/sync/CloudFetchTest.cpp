// The cloud fetch and comparison against the stand-in's cloud tree, through a real login.
#include "support/EngineTestSupport.h"

#include "support/DebugCapture.h"
#include "support/TransferDoubles.h"

#include "Database/QCGlobalConfig.h"
#include "Database/QCSyncDB.h"
#include "cache/QCFileSystemWatcher.h"
#include "common/CommonDef.h"
#include "common/QCClock.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/VUZeroz.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// Whole comparisons of thousands of nodes take long in the sanitizer builds on a loaded machine.
constexpr int kLongMs = 180000;

class CloudFetchTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        AddAccount();
        ServeTree();
    }
    void TearDown() override {
        OnEngine([] { g_LocalStoreMgr.SetDownloadFactory(nullptr); });
        EngineTest::TearDown();
    }

    // Logs in and waits for the end of the first comparison.
    void Compared() {
        LogIn();
        ASSERT_TRUE(WaitStatus(4, kLongMs));
        base = g_LocalStoreMgr.GetRootPath();
    }
    // A refresh request, and the end of the cycle it starts (status 4 after a comparison, else 6).
    void Refresh(int ui = 4) {
        // Past the download phase the offline comparison would have led to status 7, where a
        // refresh asks for the cloud's version.
        SetStatus(LOCAL_STATUS_OK);
        receiver.Take();
        VUZeroz::GetInstance()->Request(REQUEST_REFRESH);
        ASSERT_TRUE(WaitStatus(ui, kLongMs));
    }
    size_t Methods(const std::string& method) const { return api->calls(method).size(); }
    size_t Indexed() {
        size_t count = 0;
        OnEngine([&count] { count = g_LocalStoreMgr.Cache().CountForTests(); });
        return count;
    }
    // /m/<i>.txt for i below `files`, synced here, then the first `deleted` deleted in the cloud.
    void SyncedThenDeletedInTheCloud(int files, int deleted) {
        StandInTree& tree = api->tree();
        tree.addFolder("/m");
        for (int i = 0; i < files; ++i) {
            const std::string path = "/m/" + std::to_string(i) + ".txt";
            tree.addFileBytes(path, std::to_string(i));
            ASSERT_NO_FATAL_FAILURE(PutLocal(path, std::to_string(i), root + QStringLiteral("/E1")));
        }
        Compared();
        for (int i = 0; i < deleted; ++i)
            ASSERT_TRUE(tree.remove("/m/" + std::to_string(i) + ".txt"));
    }
    static bool HasRow(const QString& path) {
        FILE_INFO row;
        return QCSyncDB::GetFileInfo(path, row);
    }
    // The files below the trash, relative to their stamp folder.
    QStringList Trashed() const {
        QStringList files;
        const QString trash = g_LocalStoreMgr.GetPrivateRoot() + QStringLiteral("/trash");
        QDirIterator it(trash, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString rel = it.next().mid(trash.size() + 1);
            files << rel.mid(rel.indexOf(QLatin1Char('/')));
        }
        files.sort();
        return files;
    }

    QString base;
};

TEST_F(CloudFetchTest, AFirstFetchListsTheTreeInPagesAndKeepsASnapshot) {
    StandInTree& tree = api->tree();
    for (int f = 0; f < 50; ++f) {
        const std::string folder = "/f" + std::to_string(f);
        tree.addFolder(folder);
        for (int i = 0; i < 89; ++i)
            tree.addFile(folder + "/n" + std::to_string(i) + ".txt", 10, std::string(40, 'a'));
    }
    ASSERT_EQ(tree.nodeCount(), 4500u);
    Compared();
    EXPECT_EQ(Methods("Incr.getBgsp"), 1u);
    EXPECT_EQ(Methods("Incr.getGlobalNodes"), 3u);
    EXPECT_EQ(Methods("Incr.getIncrGlobal"), 1u);
    EXPECT_EQ(Indexed(), 4500u);
    FileInfo info;
    ASSERT_TRUE(g_LocalStoreMgr.Cache().GetBaseInfo(base + QStringLiteral("/f7/n3.txt"), info));
    EXPECT_EQ(info.status, quint32(FILE_STATUS_NOT_DOWN));
    EXPECT_TRUE(QFileInfo(QDir(UserFolder()).filePath(QStringLiteral("nodes_page.dat"))).isFile());

    // Logged out and in again: the snapshot stands in for the listing; the tree is compared again.
    VUZeroz::GetInstance()->Request(REQUEST_LOGOUT);
    ASSERT_TRUE(g_LocalStoreMgr.Wait(5000));
    StartEngine(g_Config.GetSyncPath());
    Compared();
    EXPECT_EQ(Methods("Incr.getBgsp"), 1u);
    EXPECT_EQ(Methods("Incr.getGlobalNodes"), 3u);
    EXPECT_EQ(Methods("Incr.getIncrGlobal"), 2u);
    EXPECT_EQ(Indexed(), 4500u);

    // Nothing changed since: the cycle stores and compares nothing. It starts once the start's
    // cycle has ended in step, and leaves the status as it is, so its end is the handling of its
    // reply (on the engine's thread, before the barrier below runs).
    ASSERT_TRUE(WaitStatus(6, kLongMs));
    DebugCapture debug;
    g_LocalStoreMgr.FetchForTests();
    ASSERT_TRUE(debug.waitFor(QStringLiteral("[resp] GetIncrNode"), kLongMs));
    OnEngine([] {});
    ASSERT_TRUE(WaitCalls("Incr.getIncrGlobal", 3)); // the stand-in may log the request after its reply
    EXPECT_EQ(Methods("Incr.getIncrGlobal"), 3u);
    EXPECT_EQ(g_LocalStoreMgr.LocalStatus(), LOCAL_STATUS_OK);
    EXPECT_TRUE(debug.lines(QStringLiteral("[compare]")).isEmpty());
    EXPECT_TRUE(debug.lines(QStringLiteral("[NodeStorage] save")).isEmpty());
}

// A file written while a fetch was under way (status 2 after a newer version was heard) is left to
// the offline comparison; a fetch that then brings no change still leads on to it.
TEST_F(CloudFetchTest, AFetchWithoutChangesStillComparesAFileWrittenMeanwhile) {
    api->tree().addFileBytes("/a.txt", "a", kStandInTime);
    Compared();
    ASSERT_TRUE(WaitStatus(6, kLongMs));  // past the start's own offline comparison
    g_LocalStoreMgr.Watcher().clearAll(); // the report below alone, in the status it is made in
    SetStatus(LOCAL_STATUS_LOGIN_OK);
    ASSERT_NO_FATAL_FAILURE(PutLocal("/late.txt", "late", base));
    const QString late = base + QStringLiteral("/late.txt");
    OnEngine([&] { g_LocalStoreMgr.NotifyFileChange(late, SYNC_CHANGE_ADD, QString(), false); });
    DebugCapture debug;
    g_LocalStoreMgr.FetchForTests();
    const auto compared = [&] { return !debug.lines(QStringLiteral("[CompareOffline] finish")).isEmpty(); };
    ASSERT_TRUE(WaitUntil(compared, 0, 60000))
        << qPrintable(debug.lines(QStringLiteral("status")).join(QLatin1Char('\n')));
    EXPECT_TRUE(debug.lines(QStringLiteral("[compare]")).isEmpty()) // nothing came from the cloud
        << qPrintable(debug.lines(QStringLiteral("[compare]")).join(QLatin1Char('\n')));
    const QStringList queued = debug.lines(QStringLiteral("[CompareOffline] [Queue:"));
    EXPECT_EQ(queued.filter(QStringLiteral("/late.txt")).size(), 1)
        << qPrintable(queued.join(QLatin1Char('\n')));
}

TEST_F(CloudFetchTest, CloudDeletionsGoToTheTrashAndLocalCopiesFollowMoves) {
    StandInTree& tree = api->tree();
    tree.addFolder("/a");
    tree.addFolder("/c");
    tree.addFileBytes("/a/b.txt", "bee", kStandInTime);
    tree.addFileBytes("/a/edited.txt", "one", kStandInTime);
    tree.addFileBytes("/c/x.txt", "ex", kStandInTime);
    tree.addFileBytes("/c/y.txt", "why", kStandInTime);
    // The first login makes the enterprise's folder below the mapped one.
    const QString folder = root + QStringLiteral("/E1");
    PutLocal("/a/b.txt", "bee", folder);
    PutLocal("/a/edited.txt", "one", folder);
    PutLocal("/c/x.txt", "ex", folder);
    PutLocal("/c/y.txt", "why", folder);
    Compared();
    ASSERT_EQ(base, folder);
    ASSERT_TRUE(HasRow(QStringLiteral("/a/b.txt")));
    ASSERT_TRUE(HasRow(QStringLiteral("/c/y.txt")));

    ASSERT_TRUE(tree.remove("/a/b.txt"));
    ASSERT_TRUE(tree.remove("/a/edited.txt"));
    ASSERT_TRUE(tree.rename("/c", "c2"));
    PutLocal("/a/edited.txt", "changed here", folder);
    const size_t before = api->calls("User.getVersion").size();
    Refresh();
    EXPECT_GT(api->calls("User.getVersion").size(), before);
    EXPECT_EQ(Trashed(), QStringList{QStringLiteral("/a/b.txt")});
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/a/b.txt")));
    EXPECT_FALSE(HasRow(QStringLiteral("/a/b.txt")));
    EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral("/a/edited.txt")));
    EXPECT_FALSE(HasRow(QStringLiteral("/a/edited.txt")));
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/c")));
    EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral("/c2/x.txt")));
    EXPECT_TRUE(HasRow(QStringLiteral("/c2/y.txt")));
    EXPECT_FALSE(HasRow(QStringLiteral("/c/y.txt")));
    FileInfo info;
    ASSERT_TRUE(g_LocalStoreMgr.Cache().GetBaseInfo(base + QStringLiteral("/c2/y.txt"), info));
    EXPECT_EQ(info.status, quint32(FILE_STATUS_SYNCED));
    EXPECT_FALSE(g_LocalStoreMgr.Cache().GetBaseInfo(base + QStringLiteral("/c/y.txt"), info));
}

// Names that merely contain the share folder's are names like any other: they outlive a restart
// (the snapshot keeps them), and a cloud deletion elsewhere still takes effect.
TEST_F(CloudFetchTest, NamesThatOnlyContainTheShareFolderNameSurviveARestart) {
    StandInTree& tree = api->tree();
    const QString folder = root + QStringLiteral("/E1");
    tree.addFolder("/x.Nimboshare");
    for (const char* path : {"/a.Nimboshare.txt", "/x.Nimboshare/f.txt", "/gone.txt"}) {
        tree.addFileBytes(path, path);
        PutLocal(path, path, folder);
    }
    Compared();
    ASSERT_TRUE(HasRow(QStringLiteral("/x.Nimboshare/f.txt")));

    VUZeroz::GetInstance()->Request(REQUEST_LOGOUT);
    ASSERT_TRUE(g_LocalStoreMgr.Wait(5000));
    ASSERT_TRUE(tree.remove("/gone.txt"));
    StartEngine(g_Config.GetSyncPath());
    Compared();
    EXPECT_EQ(Methods("Incr.getBgsp"), 1u) << "the snapshot stands in for the listing";
    EXPECT_EQ(Trashed(), QStringList{QStringLiteral("/gone.txt")});
    for (const char* path : {"/a.Nimboshare.txt", "/x.Nimboshare/f.txt"}) {
        EXPECT_TRUE(QFileInfo(base + QString::fromUtf8(path)).isFile()) << path;
        EXPECT_TRUE(HasRow(QString::fromUtf8(path))) << path;
    }
}

TEST_F(CloudFetchTest, AMassDeletionWaitsForTheUsersStart) {
    // More than 100 files and more than half of the journal's.
    ASSERT_NO_FATAL_FAILURE(SyncedThenDeletedInTheCloud(400, 240));
    SetStatus(LOCAL_STATUS_OK); // as after the offline comparison
    receiver.Take();
    DebugCapture debug;
    VUZeroz::GetInstance()->Request(REQUEST_REFRESH);
    ASSERT_TRUE(receiver.WaitFor(QCEventBase::GlobalError, kLongMs))
        << qPrintable(debug.lines(QStringLiteral("[compare")).join(QLatin1Char('\n')));
    OnEngine([] {}); // the comparison goes on after the error: only the deletions wait
    const auto errors = receiver.Take();
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const RecordedEvent& e) {
                                return e.type == QCEventBase::GlobalError && e.kind == SYNC_ERROR::MassDelete;
                            }),
              1);
    EXPECT_NE(g_LocalStoreMgr.LocalStatus(), LOCAL_STATUS_STOP);
    EXPECT_TRUE(Trashed().isEmpty());
    EXPECT_TRUE(HasRow(QStringLiteral("/m/5.txt")));

    VUZeroz::GetInstance()->Request(REQUEST_START_SYNC);
    ASSERT_TRUE(WaitStatus(4, kLongMs));
    EXPECT_EQ(Trashed().size(), 240);
    EXPECT_FALSE(HasRow(QStringLiteral("/m/5.txt")));
    EXPECT_TRUE(HasRow(QStringLiteral("/m/305.txt")));
}

// The same hold answered from its panel: confirmed, the local copies go to the trash; kept, they
// stay and go up again, and nothing is trashed.
class CloudHoldAnswerTest : public CloudFetchTest, public ::testing::WithParamInterface<REQUEST_TYPE> {};

TEST_P(CloudHoldAnswerTest, EndsTheHold) {
    const bool confirm = GetParam() == REQUEST_CONFIRM_DELETES;
    StandInTree& tree = api->tree();
    ASSERT_NO_FATAL_FAILURE(SyncedThenDeletedInTheCloud(150, 120));
    Refresh(8); // the hold shows its error
    const SYNC_INFO held = VUZeroz::GetInstance()->Status();
    ASSERT_EQ(held.error_type, SYNC_ERROR::MassDelete);
    EXPECT_EQ(held.error_code, MASS_DELETE::InCloud);
    EXPECT_EQ(held.error_type_text, QStringLiteral("删除已暂停\n云端删除了大量文件，请确认删除或保留文件"));

    VUZeroz::GetInstance()->Request(GetParam());
    ASSERT_TRUE(WaitUntil(
        [&] {
            return confirm ? Trashed().size() == 120
                           : tree.node("/m/5.txt", false) && tree.node("/m/119.txt", false) &&
                                 g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_OK;
        },
        1000, kLongMs));
    EXPECT_EQ(Trashed().size(), confirm ? 120 : 0);
    EXPECT_EQ(QFileInfo::exists(base + QStringLiteral("/m/5.txt")), !confirm);
    EXPECT_TRUE(HasRow(QStringLiteral("/m/130.txt")));
    EXPECT_EQ(VUZeroz::GetInstance()->Status().error_type, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, CloudHoldAnswerTest,
                         ::testing::Values(REQUEST_CONFIRM_DELETES, REQUEST_KEEP_FILES),
                         [](const auto& info) {
                             return std::string(info.param == REQUEST_KEEP_FILES ? "Keep" : "Confirm");
                         });

// A confirmation covers the cloud's deletions held when the user gave it: more of them made
// before the answer are counted afresh and asked about again, while what was confirmed goes to the
// trash.
TEST_F(CloudFetchTest, AConfirmationCoversOnlyTheCloudDeletionsHeldThen) {
    // The fixture's user, with a limit of the account: any deletion of more than 100.
    StandInUser user = TestStandInUser();
    user.maxDelCount = 50;
    api->accounts().add(user);
    StandInTree& tree = api->tree();
    ASSERT_NO_FATAL_FAILURE(SyncedThenDeletedInTheCloud(400, 110));
    Refresh(8);
    ASSERT_EQ(VUZeroz::GetInstance()->Status().error_type, SYNC_ERROR::MassDelete);
    for (int i = 110; i < 220; ++i)
        ASSERT_TRUE(tree.remove("/m/" + std::to_string(i) + ".txt"));

    // Each answer is handled before the test looks (a status event of the hold may still be on
    // its way): they are queued at the head.
    DebugCapture debug;
    VUZeroz::GetInstance()->Request(REQUEST_CONFIRM_DELETES);
    OnEngine([] {}, true);
    ASSERT_TRUE(WaitUntil(
        [this] {
            return VUZeroz::GetInstance()->Status().error_type == SYNC_ERROR::MassDelete &&
                   Trashed().size() == 110;
        },
        0, kLongMs))
        << Trashed().size();
    EXPECT_EQ(VUZeroz::GetInstance()->Status().error_code, MASS_DELETE::InCloud);
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/m/5.txt")));
    EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral("/m/115.txt")));
    // The watcher reports the moves to the trash before the clock moves on: they are the engine's own.
    QCClock::AdvanceForTests(QCFileSystemWatcher::kSettleMs);
    ASSERT_TRUE(debug.waitFor(QStringLiteral("[monitor] report 3"), kLongMs, 110));
    Pass();

    VUZeroz::GetInstance()->Request(REQUEST_KEEP_FILES);
    OnEngine([] {}, true);
    ASSERT_TRUE(WaitUntil(
        [&] { return tree.node("/m/219.txt", false) && g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_OK; },
        1000, kLongMs));
    EXPECT_EQ(Trashed().size(), 110);
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/m/5.txt")));
    EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral("/m/115.txt")));
    EXPECT_TRUE(tree.node("/m/115.txt", false));
    EXPECT_EQ(VUZeroz::GetInstance()->Status().error_type, 0);
}

TEST_F(CloudFetchTest, AFailingPageIsAskedAgainWithGrowingPauses) {
    StandInTree& tree = api->tree();
    for (int i = 0; i < 4500; ++i)
        tree.addFile("/n" + std::to_string(i), 1, std::string(40, 'b'));
    tree.failPage("Incr.getGlobalNodes", 2);
    DebugCapture debug;
    LogIn();
    ASSERT_TRUE(debug.waitFor(QStringLiteral("[fetch] step 16 failed"), 10000))
        << qPrintable(debug.lines(QString()).join(QLatin1Char('\n')));
    for (const qint64 pause : {1000, 2000, 4000}) {
        if (pause == 4000)
            tree.liftFault("Incr.getGlobalNodes", 2);
        const int sent = debug.lines(QStringLiteral("[fetch] step 16 sent again")).size();
        QCClock::AdvanceForTests(pause - 1);
        Pass();
        EXPECT_EQ(debug.lines(QStringLiteral("[fetch] step 16 sent again")).size(), sent) << pause;
        QCClock::AdvanceForTests(1);
        Pass();
        ASSERT_TRUE(debug.waitFor(QStringLiteral("[fetch] step 16 sent again"), 10000, sent + 1)) << pause;
        if (pause < 4000) {
            ASSERT_TRUE(debug.waitFor(QStringLiteral("[fetch] step 16 failed"), 10000, sent + 2)) << pause;
        }
    }
    const bool compared = WaitStatus(4, kLongMs);
    QStringList statuses;
    for (const RecordedEvent& e : receiver.Take())
        statuses << QString::number(e.type) + QLatin1Char(':') + QString::number(int(e.info.status));
    ASSERT_TRUE(compared) << qPrintable(statuses.join(QLatin1Char(' '))) << int(g_LocalStoreMgr.LocalStatus())
                          << qPrintable(debug.lines(QStringLiteral("[fetch")).join(QLatin1Char('\n')));
    EXPECT_EQ(Indexed(), 4500u);
}

TEST_F(CloudFetchTest, ComparingTheChangesAloneEqualsComparingTheWholeTree) {
    StandInTree& tree = api->tree();
    const QString folder = root + QStringLiteral("/E1");
    for (int f = 0; f < 100; ++f) {
        const std::string dir = "/f" + std::to_string(f);
        tree.addFolder(dir);
        for (int i = 0; i < 199; ++i) {
            const std::string path = dir + "/" + std::to_string(i) + ".txt";
            if (f < 10) { // these have synced local copies
                tree.addFileBytes(path, path);
                PutLocal(path, path, folder);
            } else {
                tree.addFile(path, 7, std::string(40, 'c'));
            }
        }
    }
    ASSERT_EQ(tree.nodeCount(), 20000u);
    Compared();
    // The downloads the changes lead to wait in the queue, so that both comparisons see one state.
    OnEngine([] {
        g_LocalStoreMgr.SetDownloadFactory([](const FILE_INFO& record) {
            return std::make_shared<TaskDouble>(g_LocalStoreMgr, record, true);
        });
    });
    int changes = 0;
    for (int i = 0; i < 60; ++i, ++changes) // edits, a third of them over local copies
        ASSERT_TRUE(tree.editFileBytes("/f" + std::to_string(i % 3 == 0 ? 2 : 50 + i % 40) + "/" +
                                           std::to_string(i) + ".txt",
                                       "edited " + std::to_string(i), kStandInTime + 100));
    for (int i = 100; i < 160; ++i, ++changes) // deletions, a third of them of local copies
        ASSERT_TRUE(tree.remove("/f" + std::to_string(i % 3 == 0 ? 3 : 60 + i % 30) + "/" + std::to_string(i) + ".txt"));
    ASSERT_FALSE(tree.addFolder("/moved").empty());
    ++changes;
    for (int i = 0; i < 69; ++i, ++changes) // moves, half of them of local copies
        ASSERT_TRUE(tree.move("/f" + std::to_string(i % 2 == 0 ? 4 : 70) + "/" + std::to_string(i + 120) + ".txt",
                              "/moved"));
    for (const char* name : {"f6", "f80"}) { // folder renames, one over local copies
        ASSERT_TRUE(tree.rename(std::string("/") + name, std::string("r") + name));
        ++changes;
    }
    for (int i = 0; i < 8; ++i, ++changes)
        ASSERT_TRUE(tree.remove("/f9" + std::to_string(i) + "/0.txt"));
    ASSERT_EQ(changes, 200);

    DebugCapture debug;
    Refresh();
    ASSERT_EQ(debug.lines(QStringLiteral("[compare] changes")).size(), 1)
        << qPrintable(debug.lines(QStringLiteral("[compare]")).join(QLatin1Char('\n')));
    const auto snapshot = [this](std::vector<QString>& index, std::map<QString, FILE_INFO>& journal) {
        std::vector<FileInfo> items;
        OnEngine([this, &items] { g_LocalStoreMgr.Cache().ListAll(base, items); });
        for (const FileInfo& item : items)
            index.push_back(item.path + QLatin1Char('|') + QString::number(item.status) + QLatin1Char('|') +
                            QString::number(item.size) + QLatin1Char('|') + QString::number(item.mtime));
        ASSERT_TRUE(QCSyncDB::GetAll(journal));
    };
    std::vector<QString> indexAfterChanges, indexAfterWhole;
    std::map<QString, FILE_INFO> journalAfterChanges, journalAfterWhole;
    snapshot(indexAfterChanges, journalAfterChanges);
    ASSERT_TRUE(g_LocalStoreMgr.CompareAllForTests());
    snapshot(indexAfterWhole, journalAfterWhole);
    EXPECT_EQ(indexAfterChanges.size(), 19933u); // 20,000 - 68 deleted + 1 folder
    EXPECT_EQ(indexAfterChanges, indexAfterWhole);
    ASSERT_EQ(journalAfterChanges.size(), journalAfterWhole.size());
    for (const auto& row : journalAfterWhole) {
        const auto other = journalAfterChanges.find(row.first);
        ASSERT_NE(other, journalAfterChanges.end()) << row.first.toStdString();
        EXPECT_EQ(other->second.path, row.second.path);
        EXPECT_EQ(other->second.mtime, row.second.mtime);
        EXPECT_EQ(other->second.size, row.second.size);
        EXPECT_EQ(other->second.version, row.second.version);
        EXPECT_EQ(other->second.file_hash, row.second.file_hash);
    }
    EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral("/rf6/0.txt")));
    EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral("/moved/120.txt")));
}

// A type change made in the cloud on another device: the file /x1 replaced by a folder, the
// folder /y1 by a file. This device asked for both before. What it still had as the last sync
// left it goes to the trash as a cloud deletion does; only what changed here comes back, once, as
// a conflict copy; the local side takes the cloud's kinds.
struct TypeChangeRow {
    const char* name;
    bool whileRunning;     // seen by a refresh; else the user stopped the sync and starts it again
    const char* localPath; // what the user wrote here meanwhile, nullptr nothing
    const char* localBytes;
    const char* trashed;
    std::map<std::string, std::string> kept; // conflict copies in the cloud, "(冲突)" for the stamp
};

void PrintTo(const TypeChangeRow& row, std::ostream* out) {
    *out << row.name;
}

// clang-format off
const TypeChangeRow kTypeChangeRows[] = {
    {"NothingChangedHere", true, nullptr, nullptr, "/x1,/y1/a.txt,/y1/b.txt", {}},
    {"NothingChangedHereWhileStopped", false, nullptr, nullptr, "/x1,/y1/a.txt,/y1/b.txt", {}},
    {"AFileOfTheFolderChangedHere", false, "/y1/a.txt", "alpha, edited here", "/x1,/y1/b.txt",
     {{"/y1(冲突)", "<dir>"}, {"/y1(冲突)/a.txt", "alpha, edited here"}}},
    {"AFileAddedToTheFolderHere", false, "/y1/new.txt", "new here", "/x1,/y1/a.txt,/y1/b.txt",
     {{"/y1(冲突)", "<dir>"}, {"/y1(冲突)/new.txt", "new here"}}},
    {"TheFileChangedHere", false, "/x1", "x, edited here", "/y1/a.txt,/y1/b.txt", {{"/x1(冲突)", "x, edited here"}}},
};
// clang-format on

class TypeChangeTest : public CloudFetchTest, public ::testing::WithParamInterface<TypeChangeRow> {
protected:
    // The cloud by path, "<dir>" for a folder, the stamp of a conflict copy cut to "(冲突)".
    std::map<std::string, std::string> CloudTree() {
        std::map<std::string, std::string> tree;
        for (const auto& [path, node] : api->tree().byPath()) {
            const QString plain = QString::fromStdString(path).replace(
                QRegularExpression(QStringLiteral("\\(冲突-[^)]*\\)")), QStringLiteral("(冲突)"));
            tree[plain.toStdString()] = node.isDir ? "<dir>" : node.bytes;
        }
        return tree;
    }
    // Nothing to do and the pass ended (a cycle between its steps has no work queued either).
    bool Idle() {
        bool idle = false;
        OnEngine([&idle] {
            idle = g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_OK &&
                   g_LocalStoreMgr.PendingForTests().empty() && g_LocalStoreMgr.DownloadCount() == 0 &&
                   g_LocalStoreMgr.UploadCount() == 0;
        });
        return idle;
    }
    void RefreshLater() {
        QCClock::AdvanceForTests(2001); // the version is asked at most every two seconds
        Refresh();
    }
};

TEST_P(TypeChangeTest, WhatChangedHereAloneIsKept) {
    const TypeChangeRow& row = GetParam();
    StandInTree& tree = api->tree();
    tree.addFileBytes("/x1", "x");
    tree.addFolder("/y1");
    tree.addFileBytes("/y1/a.txt", "alpha");
    tree.addFileBytes("/y1/b.txt", "beta");
    Compared();
    VUZeroz& core = *VUZeroz::GetInstance();
    SetStatus(LOCAL_STATUS_OK);
    ASSERT_TRUE(core.DownloadStart(QStringLiteral("/x1"), QString()));
    ASSERT_TRUE(core.DownloadStart(QStringLiteral("/y1"), QString()));
    ASSERT_TRUE(WaitUntil([&] {
        return HasRow(QStringLiteral("/x1")) && HasRow(QStringLiteral("/y1/a.txt")) &&
               HasRow(QStringLiteral("/y1/b.txt"));
    }));
    // The watcher reports in real time, while the waits below move the core's clock on by leaps:
    // the engine's own trash moves would outlive their echoes. What the user changed here is found
    // by the offline comparison of the start instead.
    g_LocalStoreMgr.Watcher().clearAll();

    if (!row.whileRunning) {
        core.Request(REQUEST_STOP_SYNC);
        ASSERT_TRUE(WaitStatus(7, kLongMs));
    }
    if (row.localPath)
        PutLocal(row.localPath, row.localBytes, base);
    ASSERT_TRUE(tree.remove("/x1"));
    ASSERT_FALSE(tree.addFolder("/x1").empty());
    ASSERT_FALSE(tree.addFileBytes("/x1/in.txt", "inside").empty());
    ASSERT_TRUE(tree.remove("/y1"));
    ASSERT_FALSE(tree.addFileBytes("/y1", "why, one").empty());
    receiver.Take();
    if (row.whileRunning) {
        RefreshLater();
    } else {
        core.Request(REQUEST_START_SYNC);
        ASSERT_TRUE(WaitStatus(4, kLongMs));
    }

    std::map<std::string, std::string> cloud{{"/x1", "<dir>"}, {"/x1/in.txt", "inside"}, {"/y1", "why, one"}};
    cloud.insert(row.kept.begin(), row.kept.end());
    const QString y1 = base + QStringLiteral("/y1");
    const auto settled = [&] {
        QFile file(y1);
        return CloudTree() == cloud && file.open(QIODevice::ReadOnly) && file.readAll() == "why, one" &&
               QFileInfo(base + QStringLiteral("/x1/in.txt")).isFile() && Idle();
    };
    ASSERT_TRUE(WaitUntil(settled, 500)) << ::testing::PrintToString(CloudTree());
    EXPECT_EQ(Trashed().join(QLatin1Char(',')), QString::fromUtf8(row.trashed));
    FILE_INFO rowX;
    FILE_INFO rowY;
    EXPECT_TRUE(QCSyncDB::GetFileInfo(QStringLiteral("/x1"), rowX) && rowX.is_dir);
    EXPECT_TRUE(QCSyncDB::GetFileInfo(QStringLiteral("/y1"), rowY) && !rowY.is_dir);

    // Later cycles find nothing more to keep aside: no copy is made twice for one change.
    const size_t folders = api->calls("File.createDir").size();
    const size_t uploads = api->calls("Upload.request").size();
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_TRUE(tree.addFileBytes("/elsewhere" + std::to_string(cycle), "a change") != "");
        RefreshLater();
        ASSERT_TRUE(WaitUntil([&] { return Idle(); }, 500));
    }
    EXPECT_EQ(api->calls("File.createDir").size(), folders);
    EXPECT_EQ(api->calls("Upload.request").size(), uploads);
    cloud["/elsewhere0"] = cloud["/elsewhere1"] = cloud["/elsewhere2"] = "a change";
    EXPECT_EQ(CloudTree(), cloud);
}

INSTANTIATE_TEST_SUITE_P(Rows, TypeChangeTest, ::testing::ValuesIn(kTypeChangeRows),
                         [](const ::testing::TestParamInfo<TypeChangeRow>& info) { return info.param.name; });

} // namespace
