// A block download cut short by SIGKILL: the core in its own process (coredrv) against the
// stand-in in the test's process, which outlives the kill. The restarted core takes the blocks
// already in the temporary file from it and fetches only the rest; the user's file is the old or
// the new content at every look.
#include "support/DriverTestSupport.h"
#include "support/EngineTestSupport.h"

#include "support/CloudStandIn.h"
#include "support/CoreDriverProcess.h"
#include "support/StandInApi.h"
#include "support/StandInDownloads.h"

#include "common/Hash.h"
#include "common/PathUtils.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

namespace {

constexpr int kLongMs = 120000;
constexpr unsigned kBlocks = 7; // six full blocks and a tail


QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class DownloadKillTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        target = QDir(mirror).filePath(QStringLiteral("E1/big.bin"));
    }

    // A driver logged in with the mirror; waits until its first comparison is done. As the login
    // window does, the enterprise's folder is mapped once the core knows the enterprise (the first
    // login appends it by itself).
    void LogIn(CoreDriverProcess& driver) {
        LogInDriver(driver, home.path(), work.path(), mirror, 4);
    }

    // Looks until `done`, each time checking that the user's file is whole: `before` or `after`.
    bool WaitWhole(const std::string& before, const std::string& after, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
        while (!done()) {
            const QByteArray now = ReadAll(target);
            EXPECT_TRUE(now == QByteArray::fromStdString(before) || now == QByteArray::fromStdString(after))
                << "a torn file of " << now.size() << " bytes";
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            standIn.waitForRequests(standIn.requestCount() + 1, 50);
        }
        return true;
    }

    QString TempFile() const {
        QDirIterator it(mirror, {QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

    // The download tokens of the block requests so far: the killed core's.
    std::set<std::string> TokensSoFar() const {
        std::set<std::string> tokens;
        for (const RecordedRequest& request : api.calls(StandInDownloads::kBlockMethod))
            tokens.insert(request.cookie("dt"));
        return tokens;
    }

    // The block requests of the restarted core: those with a token it was handed. Requests the
    // killed core sent just before the kill can reach the stand-in after it; they carry its token.
    size_t FetchedSince(const std::set<std::string>& killedTokens) const {
        size_t fetched = 0;
        for (const RecordedRequest& request : api.calls(StandInDownloads::kBlockMethod))
            fetched += killedTokens.count(request.cookie("dt")) == 0 ? 1 : 0;
        return fetched;
    }

    QString target;
};

TEST_F(DownloadKillTest, ARestartTakesTheFetchedBlocksFromTheTemporaryFile) {
    const std::string before = BigBytes('p');
    const std::string after = BigBytes('q');
    api.downloads().setCompress(false);
    api.tree().addFileBytes("/big.bin", before);
    // Synced: the first comparison finds the content in place and records it.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(target).absolutePath()));
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(before.data(), qint64(before.size()));
    }
    ASSERT_TRUE(MyChangeFileTime(target, kStandInTime, kStandInTime));
    {
        CoreDriverProcess first;
        LogIn(first);
        first.Send(QStringLiteral("Uninit 0"));
        ASSERT_TRUE(first.WaitForExit(kLongMs)) << qPrintable(first.Output());
    }

    // The cloud changes; four blocks are served, the rest held until the core is killed.
    ASSERT_TRUE(api.tree().editFileBytes("/big.bin", after, kStandInTime + 500));
    standIn.addFault(FaultRule{"/intf.php", StandInDownloads::kBlockMethod, true, Listener::Primary, 5, -1,
                               Fault{FaultKind::Hold}});
    {
        CoreDriverProcess second;
        LogIn(second);
        ASSERT_TRUE(WaitWhole(before, after, [&] {
            const QString temp = TempFile();
            return !temp.isEmpty() && BlocksHeld(temp, after) == 4;
        })) << qPrintable(second.Output());
        second.Kill();
    }
    EXPECT_TRUE(ReadAll(target) == QByteArray::fromStdString(before));
    standIn.clearFaults();
    standIn.releaseHeld();
    const std::set<std::string> killedTokens = TokensSoFar();

    CoreDriverProcess third;
    LogIn(third);
    ASSERT_TRUE(WaitWhole(before, after, [&] { return ReadAll(target) == QByteArray::fromStdString(after); }))
        << qPrintable(third.Output());
    EXPECT_EQ(FetchedSince(killedTokens), kBlocks - 4);
    third.Send(QStringLiteral("Uninit 0"));
    EXPECT_TRUE(third.WaitForExit(kLongMs)) << qPrintable(third.Output());
}

// A copy into a folder outside killed midway: its temporary file lies in the user's folder. The
// restarted core takes the copy up again from the list written before it began, goes on from the
// blocks already there and leaves nothing but the finished file.
TEST_F(DownloadKillTest, ACopyOutsideKilledMidwayFinishesAtTheRestart) {
    const std::string bytes = BigBytes('c');
    api.downloads().setCompress(false);
    api.tree().addFileBytes("/big.bin", bytes);
    const QString outside = QDir(work.path()).filePath(QStringLiteral("copies"));
    ASSERT_TRUE(QDir().mkpath(outside));
    const QString copy = outside + QStringLiteral("/big.bin");
    const QString temp = copy + QStringLiteral(".draveltmp");
    standIn.addFault(FaultRule{"/intf.php", StandInDownloads::kBlockMethod, true, Listener::Primary, 5, -1,
                               Fault{FaultKind::Hold}});
    // (The waits also check that the mirror gains no file of it.)
    {
        CoreDriverProcess first;
        LogIn(first);
        first.Send(QStringLiteral("DownloadStart /big.bin \"%1\"").arg(outside));
        ASSERT_TRUE(WaitWhole(std::string(), std::string(), [&] { return BlocksHeld(temp, bytes) == 4; }))
            << qPrintable(first.Output());
        first.Kill();
    }
    standIn.clearFaults();
    standIn.releaseHeld();
    const std::set<std::string> killedTokens = TokensSoFar();

    CoreDriverProcess second;
    LogIn(second);
    ASSERT_TRUE(WaitWhole(std::string(), std::string(), [&] {
        return ReadAll(copy) == QByteArray::fromStdString(bytes) && !QFileInfo::exists(temp);
    })) << qPrintable(second.Output());
    EXPECT_EQ(FetchedSince(killedTokens), kBlocks - 4);
    EXPECT_EQ(QDir(outside).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("big.bin")});
    second.Send(QStringLiteral("Uninit 0"));
    EXPECT_TRUE(second.WaitForExit(kLongMs)) << qPrintable(second.Output());
}

} // namespace
