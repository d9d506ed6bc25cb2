// Two devices of one user, each a coredrv process with its own home, against one stand-in: what
// the user renames, moves and deletes on one device reaches the other device's mirror with the
// same bytes, and neither device puts anything of the user's into its private trash but what the
// user deleted. Device A asks for the cloud's version only when a test says so (its polls would
// decide whether it saw the other device's latest change).
#include "support/DriverTestSupport.h"

#include "support/CoreDriverProcess.h"
#include "support/StandInLogin.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include <cstdio>

namespace {

using Tree = FileTree;

const std::string& kDir = kTreeDir;

class TwoDeviceTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(LookOnlyWhenAsked(work.path()));
        ASSERT_TRUE(homeB.isValid() && workB.isValid());
        WriteSyncIni(standIn, workB.path());
        mirrorB = QDir(homeB.path()).filePath(QStringLiteral("mirror"));
        syncA = QDir(mirror).filePath(QStringLiteral("E1"));
        syncB = QDir(mirrorB).filePath(QStringLiteral("E1"));
        ASSERT_NO_FATAL_FAILURE(LogInDriver(deviceA, home.path(), work.path(), mirror, 6));
        ASSERT_NO_FATAL_FAILURE(LogInDriver(deviceB, homeB.path(), workB.path(), mirrorB, 6));
    }

    Tree Cloud() { return CloudTree(api); }
    // Reads both drivers' output (so neither blocks on a full pipe) until `done` holds.
    bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
        return WaitReading({&deviceA, &deviceB}, done, timeoutMs);
    }
    // B looks at the cloud's version now and then, as its polls do (a request that comes while it
    // is busy is not kept), until `done` holds.
    bool BLooksUntil(const std::function<bool()>& done) {
        QElapsedTimer poll;
        poll.start();
        deviceB.Send(QStringLiteral("Request 4"));
        return WaitUntil([&] {
            if (poll.elapsed() > 1000) {
                deviceB.Send(QStringLiteral("Request 4"));
                poll.restart();
            }
            return done();
        });
    }
    // The user's changes on device A reach the cloud, then device B, asked to look, mirrors them
    // (with `fetch`, B first asks for each item: a device holds only what it downloaded).
    // `trashedB`: the files B is to put into its trash, deleted on A.
    void ExpectEverywhere(const Tree& expected, bool fetch = false, const QStringList& trashedB = {}) {
        EXPECT_TRUE(WaitUntil([&] { return Cloud() == expected; })) << ::testing::PrintToString(Cloud());
        for (const auto& item : expected) {
            if (fetch)
                deviceB.Send(QStringLiteral("DownloadStart \"%1\" \"\"").arg(QString::fromStdString(item.first)));
        }
        EXPECT_TRUE(BLooksUntil([&] { return MirrorTree(syncB) == expected; }))
            << ::testing::PrintToString(MirrorTree(syncB)) << qPrintable(deviceB.Output());
        EXPECT_TRUE(WaitUntil([&] { return MirrorTree(syncA) == expected; }))
            << ::testing::PrintToString(MirrorTree(syncA)) << qPrintable(deviceA.Output());
        EXPECT_EQ(TrashedFiles(syncA).join(QLatin1Char(',')), QString());
        EXPECT_EQ(TrashedFiles(syncB).join(QLatin1Char(',')), trashedB.join(QLatin1Char(',')));
    }
    // A makes "旧资料" with a file and a folder holding one; B asks for the files alone, and their
    // folders come down with them.
    void StartWithOldFolder() {
        Write(QStringLiteral("/旧资料/a.txt"), "alpha");
        Write(QStringLiteral("/旧资料/inner/b.txt"), "beta");
        const Tree start{
            {"/旧资料", kDir}, {"/旧资料/a.txt", "alpha"}, {"/旧资料/inner", kDir}, {"/旧资料/inner/b.txt", "beta"}};
        ASSERT_TRUE(WaitUntil([&] { return Cloud() == start; })) << ::testing::PrintToString(Cloud());
        for (const char* file : {"/旧资料/a.txt", "/旧资料/inner/b.txt"})
            deviceB.Send(QStringLiteral("DownloadStart \"%1\" \"\"").arg(QString::fromUtf8(file)));
        ASSERT_NO_FATAL_FAILURE(ExpectEverywhere(start));
    }
    bool IndexOfAHolds(const QString& path) {
        deviceA.Send(QStringLiteral("Index"));
        const QJsonValue index = WaitForResult(deviceA, "Index", 30000).value(QStringLiteral("result"));
        return index.toObject().contains(syncA + path);
    }
    bool InCloud(const char* path) { return api.tree().byPath().count(path) != 0; }
    void Write(const QString& path, const QByteArray& bytes) { WriteFileBytes(syncA + path, bytes); }
    void Move(const QString& from, const QString& to) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(syncA + to).absolutePath()));
        ASSERT_TRUE(QFile::rename(syncA + from, syncA + to)) << qPrintable(from) << " -> " << qPrintable(to);
    }

    QTemporaryDir homeB;
    QTemporaryDir workB;
    QString mirrorB;
    QString syncA;
    QString syncB;
    CoreDriverProcess deviceA;
    CoreDriverProcess deviceB;
};

TEST_F(TwoDeviceTest, RenamesAndMovesReachTheOtherDevice) {
    Write(QStringLiteral("/a.txt"), "alpha");
    Write(QStringLiteral("/docs/x.json"), "{\"x\":1}");
    Write(QStringLiteral("/F/y.txt"), "why");
    ASSERT_TRUE(QDir().mkpath(syncA + QStringLiteral("/archive/2023")));
    ASSERT_NO_FATAL_FAILURE(ExpectEverywhere({{"/a.txt", "alpha"},
                                              {"/docs", kDir},
                                              {"/docs/x.json", "{\"x\":1}"},
                                              {"/F", kDir},
                                              {"/F/y.txt", "why"},
                                              {"/archive", kDir},
                                              {"/archive/2023", kDir}},
                                             true));

    Move(QStringLiteral("/a.txt"), QStringLiteral("/b.txt"));
    Move(QStringLiteral("/docs/x.json"), QStringLiteral("/archive/2023/moved x.json"));
    Move(QStringLiteral("/F"), QStringLiteral("/G"));
    ExpectEverywhere({{"/b.txt", "alpha"},
                      {"/docs", kDir},
                      {"/archive", kDir},
                      {"/archive/2023", kDir},
                      {"/archive/2023/moved x.json", "{\"x\":1}"},
                      {"/G", kDir},
                      {"/G/y.txt", "why"}});
}

// Folders that came down with their files are the cloud's: when the cloud deletes the folder,
// the device that downloaded them keeps nothing of it, and no later comparison sends it back.
TEST_F(TwoDeviceTest, AFolderDeletedInTheCloudLeavesNoEmptyFoldersBehind) {
    ASSERT_NO_FATAL_FAILURE(StartWithOldFolder());

    ASSERT_TRUE(QDir(syncA + QStringLiteral("/旧资料")).removeRecursively());
    // (An empty folder left on B would go back up with B's next offline comparison.)
    ExpectEverywhere({}, false, {QStringLiteral("/旧资料/a.txt"), QStringLiteral("/旧资料/inner/b.txt")});
}

// A deletes a folder into which B has just put a file that A never saw: A recycles only what it
// knew (also its own upload of a moment ago, which its tree has not caught up with), the folder
// stays in the cloud with B's file, and the file comes down to A.
TEST_F(TwoDeviceTest, AFolderDeletedWhileTheOtherDeviceAddsToItKeepsTheAddition) {
    ASSERT_NO_FATAL_FAILURE(StartWithOldFolder());

    WriteFileBytes(syncB + QStringLiteral("/旧资料/inner/added.txt"), "from B");
    Write(QStringLiteral("/旧资料/mine.txt"), "from A");
    ASSERT_TRUE(WaitUntil([&] { return InCloud("/旧资料/inner/added.txt") && InCloud("/旧资料/mine.txt"); }));
    ASSERT_FALSE(IndexOfAHolds(QStringLiteral("/旧资料/inner/added.txt"))) << "A has seen the addition";
    ASSERT_TRUE(QDir(syncA + QStringLiteral("/旧资料")).removeRecursively());
    ExpectEverywhere({{"/旧资料", kDir}, {"/旧资料/inner", kDir}, {"/旧资料/inner/added.txt", "from B"}}, false,
                     {QStringLiteral("/旧资料/a.txt"), QStringLiteral("/旧资料/inner/b.txt")});
}

// The same while A's user puts a file in the folder's place: the folder stays for B's file, and
// A's file, which cannot take its name, goes up as a conflict copy beside it.
TEST_F(TwoDeviceTest, AFolderReplacedByAFileWhileTheOtherDeviceAddsToItKeepsBoth) {
    ASSERT_NO_FATAL_FAILURE(StartWithOldFolder());

    WriteFileBytes(syncB + QStringLiteral("/旧资料/inner/added.txt"), "from B");
    ASSERT_TRUE(WaitUntil([&] { return InCloud("/旧资料/inner/added.txt"); }));
    ASSERT_FALSE(IndexOfAHolds(QStringLiteral("/旧资料/inner/added.txt"))) << "A has seen the addition";
    ASSERT_TRUE(QDir(syncA + QStringLiteral("/旧资料")).removeRecursively());
    Write(QStringLiteral("/旧资料"), "A's file");
    const auto settled = [&](Tree tree) {
        const auto copy = tree.upper_bound("/旧资料(");
        if (copy == tree.end() || copy->first.rfind("/旧资料(冲突", 0) != 0 || copy->second != "A's file")
            return false;
        tree.erase(copy);
        return tree ==
               Tree{{"/旧资料", kDir}, {"/旧资料/inner", kDir}, {"/旧资料/inner/added.txt", "from B"}};
    };
    EXPECT_TRUE(WaitUntil([&] { return settled(Cloud()) && MirrorTree(syncA) == Cloud(); }))
        << ::testing::PrintToString(Cloud()) << ::testing::PrintToString(MirrorTree(syncA))
        << qPrintable(deviceA.Output());
}

// B's editor saves by writing a new file and renaming it over the one B has just received from
// A: the engine's own rename of the download is not the user's, and the save goes up.
TEST_F(TwoDeviceTest, ASaveByRenameRightAfterADownloadReachesTheCloud) {
    Write(QStringLiteral("/doc.txt"), "from A, first");
    ASSERT_NO_FATAL_FAILURE(ExpectEverywhere({{"/doc.txt", "from A, first"}}, true));
    Write(QStringLiteral("/doc.txt"), "from A, second");
    ASSERT_TRUE(WaitUntil([&] { return Cloud() == Tree{{"/doc.txt", "from A, second"}}; }));
    const QString doc = syncB + QStringLiteral("/doc.txt");
    ASSERT_TRUE(BLooksUntil([&] { return ReadFileBytes(doc) == "from A, second"; }))
        << qPrintable(deviceB.Output());
    // Once B is idle again (a save it sees while it compares would be found by its next look at
    // the whole folder), and well within the time an echo of the download's rename may take.
    ASSERT_TRUE(WaitUntil([&] {
        deviceB.Send(QStringLiteral("Status"));
        const QJsonObject status =
            WaitForResult(deviceB, "Status", 5000).value(QStringLiteral("result")).toObject();
        return status.value(QStringLiteral("status")) == 6;
    })) << qPrintable(deviceB.Output());
    const QString saved = syncB + QStringLiteral("/.doc.txt.0.new");
    WriteFileBytes(saved, "B's save");
    ASSERT_EQ(::rename(QFile::encodeName(saved).constData(), QFile::encodeName(doc).constData()), 0);
    EXPECT_TRUE(WaitUntil([&] { return Cloud() == Tree{{"/doc.txt", "B's save"}}; }))
        << ::testing::PrintToString(Cloud()) << qPrintable(deviceB.Output());
    EXPECT_EQ(MirrorTree(syncB), (Tree{{"/doc.txt", "B's save"}}));
}

} // namespace
