// Cloud changes followed on this device (coredrv) while it is killed at a step of following them.
//
// A folder that another device renames in the cloud while this device is between two looks at the
// cloud: killed at each step from fetching the tree that holds the rename to storing it (the tree
// merged, the local folder moved with the journal not yet committed, the journal committed with the
// snapshot not yet stored), or closed right after uploading the folder, before its next look. At the
// next start the device follows the rename: its files under the new name, nothing in its private
// trash, its offline edit uploaded under the new name, and the old name not made again in the
// cloud. A device that uploaded the folder and runs on follows at its next look.
//
// Two files, or two folders, that another device swaps through a temporary name: this device puts
// one aside under a parked name, moves the other into its place and moves the first on. Killed at
// each of those steps (or once the first is recorded, before it is made), the next start ends with
// both swapped as in the cloud: no content under the other's name, nothing parked on disk or in the
// cloud, nothing in the private trash. So does a folder renamed with a file moved out of it, the
// device killed once the folder moved (its rows stored, the tree not).
//
// A folder this device's user renamed, the rename not sent yet, that another device renames in the
// cloud: its rows go to the cloud's name to wait for the rename, the device killed once that is
// committed. The next start sends the rename as it was: nothing uploaded twice, nothing "not down".
#include "support/DriverTestSupport.h"

#include "support/CoreDriverProcess.h"

#include "common/PathUtils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr int kLongMs = 120000;

struct MoveKillRow {
    const char* name;
    const char* killAt; // the step the second start is killed at; null: no such start
    bool ownUpload;     // the folder is this device's own upload, the next look never came
    bool running;       // the device runs on and is asked to look again
};

const MoveKillRow kMoveKillRows[] = {
    {"KilledOnceTheTreeIsFetched", "tree fetched", false, false},
    {"KilledOnceTheLocalFolderMoved", "local moved", false, false},
    {"KilledOnceTheJournalIsCommitted", "journal committed", false, false},
    {"ClosedRightAfterUploadingTheFolder", nullptr, true, false},
    {"LookingAgainAfterUploadingTheFolder", nullptr, true, true},
};

void PrintTo(const MoveKillRow& row, std::ostream* out) {
    *out << row.name;
}

const FileTree kBefore{{"/proj", kTreeDir}, {"/proj/a.txt", "alpha"}, {"/proj/b.txt", "beta"}, {"/proj/c.txt", "gamma"}};
const char kEdited[] = "beta, edited while the device was off";

class MoveKillBase : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(LookOnlyWhenAsked(work.path()));
        sync = QDir(mirror).filePath(QStringLiteral("E1"));
    }

    FileTree Cloud() { return CloudTree(api); }
    bool Until(CoreDriverProcess& driver, const std::function<bool()>& done) {
        return WaitReading({&driver}, done, kLongMs);
    }
    // The cloud holds `after` and the device `here`; nothing went to the trash.
    void ExpectTrees(CoreDriverProcess& device, const FileTree& after, const FileTree& here,
                     const std::function<void()>& poke = {}) {
        EXPECT_TRUE(Until(device, [&] {
            if (poke)
                poke();
            return Cloud() == after && MirrorTree(sync) == here;
        })) << "cloud " << ::testing::PrintToString(Cloud()) << "\nmirror "
            << ::testing::PrintToString(MirrorTree(sync)) << qPrintable(device.Output());
        EXPECT_EQ(TrashedFiles(sync).join(QLatin1Char(',')).toStdString(), "");
    }
    // `tree` both in the cloud and on the disk, as this device synced it.
    void WriteBoth(const FileTree& tree) {
        for (const auto& [path, bytes] : tree) {
            if (bytes == kTreeDir)
                api.tree().addFolder(path);
            else
                api.tree().addFileBytes(path, bytes);
        }
        ASSERT_NO_FATAL_FAILURE(WriteLocal(tree));
    }
    void WriteLocal(const FileTree& tree) {
        for (const auto& [path, bytes] : tree) {
            const QString local = sync + QString::fromStdString(path);
            if (bytes == kTreeDir) {
                ASSERT_TRUE(QDir().mkpath(local));
            } else {
                WriteFileBytes(local, QByteArray::fromStdString(bytes));
                ASSERT_TRUE(MyChangeFileTime(local, kStandInTime, kStandInTime));
            }
        }
    }
    // A start of the device that is killed at `step`.
    void StartKilledAt(const char* step) {
        CoreDriverProcess second;
        ASSERT_NO_FATAL_FAILURE(LogInDriver(second, home.path(), work.path(), mirror, 0,
                                            QStringLiteral("KillAt \"%1\"").arg(QLatin1String(step))));
        ASSERT_TRUE(second.WaitForExit(kLongMs) && second.Crashed()) << qPrintable(second.Output());
    }

    QString sync;
};

class MoveKillTest : public MoveKillBase, public ::testing::WithParamInterface<MoveKillRow> {
protected:
    int FileStatus(CoreDriverProcess& driver, const QString& path) {
        driver.Send(QStringLiteral("FileStatus \"%1\"").arg(sync + path));
        return WaitForResult(driver, "FileStatus").value(QStringLiteral("result")).toInt(-1);
    }
    // The device holds proj2/ with b.txt as `b`, and so does the cloud; nothing went to the trash.
    void ExpectFollowed(CoreDriverProcess& device, const char* b, const std::function<void()>& poke = {}) {
        const FileTree after{{"/proj2", kTreeDir},
                             {"/proj2/a.txt", "alpha"},
                             {"/proj2/b.txt", b},
                             {"/proj2/c.txt", "gamma"},
                             {"/readme.txt", "read me"}};
        FileTree here = after;
        here.erase("/readme.txt"); // never downloaded: the device holds what it had
        ExpectTrees(device, after, here, poke);
    }
};

TEST_P(MoveKillTest, TheNextStartFollowsTheRename) {
    const MoveKillRow& row = GetParam();
    api.tree().addFileBytes("/readme.txt", "read me"); // the device's stored tree is never empty
    FileTree before = kBefore;
    before["/readme.txt"] = "read me";
    CoreDriverProcess first;
    if (row.ownUpload) {
        ASSERT_NO_FATAL_FAILURE(LogInDriver(first, home.path(), work.path(), mirror, 6));
        // The device never hears of a newer cloud version: its tree never holds the folder's
        // files (the uploads' own looks at the cloud read the changes without taking them in).
        standIn.addFault(FaultRule{"/intf.php", "User.getVersion", true, Listener::Primary, 1, -1,
                                   Fault{FaultKind::Status, 503}});
        ASSERT_NO_FATAL_FAILURE(WriteLocal(kBefore));
        ASSERT_TRUE(Until(first, [&] {
            return Cloud() == before && FileStatus(first, QStringLiteral("/proj/a.txt")) == 2 &&
                   FileStatus(first, QStringLiteral("/proj/b.txt")) == 2 &&
                   FileStatus(first, QStringLiteral("/proj/c.txt")) == 2;
        })) << ::testing::PrintToString(Cloud()) << qPrintable(first.Output());
    } else {
        ASSERT_NO_FATAL_FAILURE(WriteBoth(kBefore));
        ASSERT_NO_FATAL_FAILURE(LogInDriver(first, home.path(), work.path(), mirror, 6));
    }
    if (!row.running) {
        first.Send(QStringLiteral("Uninit 0"));
        ASSERT_TRUE(first.WaitForExit(kLongMs)) << qPrintable(first.Output());
    }
    standIn.clearFaults();

    ASSERT_TRUE(api.tree().rename("/proj", "proj2")); // on the other device
    if (row.running) {
        QElapsedTimer poll; // asked to look now and then, as its polls do
        ExpectFollowed(first, "beta", [&] {
            if (!poll.isValid() || poll.elapsed() > 1000) {
                first.Send(QStringLiteral("Request 4"));
                poll.start();
            }
        });
        return;
    }
    if (row.killAt) {
        ASSERT_NO_FATAL_FAILURE(StartKilledAt(row.killAt));
    }
    // The user edits the file wherever it is now.
    const QString folder = QFileInfo(sync + QStringLiteral("/proj2")).isDir() ? QStringLiteral("/proj2")
                                                                                : QStringLiteral("/proj");
    WriteFileBytes(sync + folder + QStringLiteral("/b.txt"), kEdited);
    CoreDriverProcess third;
    ASSERT_NO_FATAL_FAILURE(LogInDriver(third, home.path(), work.path(), mirror, 6));
    ExpectFollowed(third, kEdited);
}

INSTANTIATE_TEST_SUITE_P(Steps, MoveKillTest, ::testing::ValuesIn(kMoveKillRows),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Followed { FilesSwapped, FoldersSwapped, MovedOutOfARenamedFolder };

struct FollowKillRow {
    const char* name;
    Followed change;
    const char* killAt; // the step the second start is killed at
};

const FollowKillRow kFollowKillRows[] = {
    {"FilesSwappedOnceRecorded", Followed::FilesSwapped, "move recorded"},
    {"FilesSwappedOnceParked", Followed::FilesSwapped, "move parked"},
    {"FilesSwappedOnceTheOtherMoved", Followed::FilesSwapped, "local moved"},
    {"FilesSwappedOnceUnparked", Followed::FilesSwapped, "move unparked"},
    {"FoldersSwappedOnceRecorded", Followed::FoldersSwapped, "move recorded"},
    {"FoldersSwappedOnceParked", Followed::FoldersSwapped, "move parked"},
    {"FoldersSwappedOnceTheOtherMoved", Followed::FoldersSwapped, "local moved"},
    {"FoldersSwappedOnceUnparked", Followed::FoldersSwapped, "move unparked"},
    {"MovedOutOfARenamedFolderOnceTheFolderMoved", Followed::MovedOutOfARenamedFolder, "local moved"},
};

void PrintTo(const FollowKillRow& row, std::ostream* out) {
    *out << row.name;
}

class FollowKillTest : public MoveKillBase, public ::testing::WithParamInterface<FollowKillRow> {};

TEST_P(FollowKillTest, TheNextStartEndsTheChange) {
    const FollowKillRow& row = GetParam();
    // Names that sort the parked one first: it is the item put aside.
    FileTree before{{"/a.txt", "va"}, {"/b.txt", "vb"}};
    FileTree after{{"/a.txt", "vb"}, {"/b.txt", "va"}};
    std::string one = "a.txt";
    std::string two = "b.txt";
    if (row.change == Followed::FoldersSwapped) {
        before = {{"/p", kTreeDir}, {"/p/x.txt", "px"}, {"/q", kTreeDir}, {"/q/y.txt", "qy"}};
        after = {{"/p", kTreeDir}, {"/p/y.txt", "qy"}, {"/q", kTreeDir}, {"/q/x.txt", "px"}};
        one = "p";
        two = "q";
    } else if (row.change == Followed::MovedOutOfARenamedFolder) {
        before = {{"/x", kTreeDir}, {"/x/f.txt", "xf"}, {"/x/g.txt", "xg"}};
        after = {{"/y", kTreeDir}, {"/y/f.txt", "xf"}, {"/g.txt", "xg"}};
    }
    ASSERT_NO_FATAL_FAILURE(WriteBoth(before));
    CoreDriverProcess first;
    ASSERT_NO_FATAL_FAILURE(LogInDriver(first, home.path(), work.path(), mirror, 6));
    first.Send(QStringLiteral("Uninit 0"));
    ASSERT_TRUE(first.WaitForExit(kLongMs)) << qPrintable(first.Output());

    // On the other device: names swapped through a temporary name, or a folder renamed and a file
    // moved out of it.
    if (row.change == Followed::MovedOutOfARenamedFolder) {
        ASSERT_TRUE(api.tree().rename("/x", "y") && api.tree().move("/y/g.txt", "/"));
    } else {
        ASSERT_TRUE(api.tree().rename("/" + one, "t.tmp") && api.tree().rename("/" + two, one) &&
                    api.tree().rename("/t.tmp", two));
    }
    ASSERT_NO_FATAL_FAILURE(StartKilledAt(row.killAt));
    CoreDriverProcess third;
    ASSERT_NO_FATAL_FAILURE(LogInDriver(third, home.path(), work.path(), mirror, 6));
    ExpectTrees(third, after, after);
}

INSTANTIATE_TEST_SUITE_P(Steps, FollowKillTest, ::testing::ValuesIn(kFollowKillRows),
                         [](const auto& info) { return std::string(info.param.name); });

using WaitingRenameKillTest = MoveKillBase;

TEST_F(WaitingRenameKillTest, TheNextStartSendsTheRename) {
    ASSERT_NO_FATAL_FAILURE(WriteBoth(kBefore));
    CoreDriverProcess first;
    ASSERT_NO_FATAL_FAILURE(LogInDriver(first, home.path(), work.path(), mirror, 6));
    ASSERT_TRUE(api.tree().rename("/proj", "proj2")); // on the other device
    // The user renames the folder while the device looks at the cloud: the rename waits for the
    // comparison, which carries the folder's rows to the cloud's name for it.
    first.Send(QStringLiteral("HoldAt \"tree fetched\""));
    QElapsedTimer poll; // asked until it looks (a look right after the last one is not made)
    ASSERT_TRUE(Until(first, [&] {
        if (!poll.isValid() || poll.elapsed() > 1000) {
            first.Send(QStringLiteral("Request 4"));
            poll.start();
        }
        return first.Output().contains(QLatin1String("\"heldAt\""));
    })) << qPrintable(first.Output());
    ASSERT_TRUE(QDir(sync).rename(QStringLiteral("proj"), QStringLiteral("mine")));
    first.Send(QStringLiteral("KillAt \"journal committed\""));
    first.Send(QStringLiteral("ReleaseStep"));
    ASSERT_TRUE(first.WaitForExit(kLongMs) && first.Crashed()) << qPrintable(first.Output());

    CoreDriverProcess second;
    ASSERT_NO_FATAL_FAILURE(LogInDriver(second, home.path(), work.path(), mirror, 6));
    const FileTree renamed{
        {"/mine", kTreeDir}, {"/mine/a.txt", "alpha"}, {"/mine/b.txt", "beta"}, {"/mine/c.txt", "gamma"}};
    ExpectTrees(second, renamed, renamed);
    for (const char* upload : {"Upload.request", "Upload.uploadFile"})
        EXPECT_TRUE(api.calls(upload).empty()) << upload << qPrintable(second.Output());
}


} // namespace
