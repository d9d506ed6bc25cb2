#pragma once
// The fixture of the tests where this device and another one change the same items: the fixture's
// user logged in and settled against the stand-in with the real watcher of the mirror, rounds of a
// second of the core's clock, and the check that ends every case: the stand-in and the mirror hold
// the same items with the same bytes, the engine is in status 7, no index entry waits in 8
// (checking), and nothing of the user's is in the private trash.

#include "support/DebugCapture.h"
#include "support/DriverTestSupport.h"
#include "support/EngineTestSupport.h"

#include "common/CommonDef.h"
#include "common/QCClock.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/VUZeroz.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>

// The tree with every conflict copy's tag, "(冲突-<user>-<time>-<date>)", shortened to "(冲突)".
inline FileTree WithoutConflictTags(const FileTree& tree) {
    static const std::regex tag("\\(冲突-[^)]*\\)");
    FileTree out;
    for (const auto& [path, bytes] : tree)
        out[std::regex_replace(path, tag, "(冲突)")] = bytes;
    return out;
}

class ConvergeTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        LogInAndSettle();
        root = g_LocalStoreMgr.GetRootPath();
        receiver.Pump();
        receiver.Take();
    }
    void TearDown() override {
        if (HasFailure() || qEnvironmentVariableIsSet("PIPELINE_TEST_LOG"))
            std::cerr << debugLines->lines(QString()).join(QLatin1Char('\n')).toStdString() << std::endl;
        EngineTest::TearDown();
    }

    QString Local(const std::string& path) const { return root + QString::fromStdString(path); }
    void Write(const std::string& path, const std::string& bytes) {
        WriteFileBytes(Local(path), QByteArray::fromStdString(bytes));
    }
    void Rename(const std::string& from, const std::string& to) {
        QDir().mkpath(QFileInfo(Local(to)).absolutePath());
        ASSERT_TRUE(QFile::rename(Local(from), Local(to))) << from << " -> " << to;
    }

    FileTree Mirror() const { return MirrorTree(root); }
    FileTree Cloud() { return CloudTree(*api); }
    size_t Checking() {
        std::vector<FileInfo> entries;
        OnEngine([&] { g_LocalStoreMgr.Cache().QueryExt(root, true, entries); });
        size_t checking = 0;
        for (const FileInfo& entry : entries)
            checking += entry.status == FILE_STATUS_CHECKING ? 1 : 0;
        return checking;
    }
    QStringList Trashed() const { return TrashedFiles(root); }
    bool Idle() {
        size_t pending = 1;
        g_LocalStoreMgr.CallForTests([&] { pending = g_LocalStoreMgr.PendingForTests().size(); });
        return pending == 0 && g_LocalStoreMgr.UploadCount() == 0 && g_LocalStoreMgr.DownloadCount() == 0 &&
               g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_OK;
    }
    // Runs the engine a second of the core's clock per round (asking for the cloud's version now
    // and then, as the polls do) until it is idle with `done` holding.
    bool RunUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
        QElapsedTimer timer;
        timer.start();
        for (int round = 0; !(Idle() && done()); ++round) {
            if (timer.elapsed() > timeoutMs)
                return false;
            Round(round % 5 == 4);
        }
        return true;
    }
    // Rounds until `done` holds. Bound by time, not by a count of rounds: a round ends early on
    // any request, and transfers move on the pool's threads at the machine's pace.
    bool RoundsUntil(const std::function<bool()>& done, bool refresh = false, int timeoutMs = 60000) {
        const QDeadlineTimer deadline(timeoutMs);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            Round(refresh);
        }
        return true;
    }
    // One second of the core's clock and a turn of the engine; `refresh` asks for the cloud's
    // version first when the engine is in step.
    void Round(bool refresh = false) {
        QCClock::AdvanceForTests(1000);
        if (refresh && g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_OK)
            VUZeroz::GetInstance()->Request(REQUEST_REFRESH);
        Pass();
        standIn.waitForRequests(standIn.requestCount() + 1, 20);
    }
    // Makes `start` in the mirror and runs until the cloud holds it and nothing is being checked.
    void Start(const FileTree& start) {
        for (const auto& [path, bytes] : start) {
            if (bytes == kTreeDir)
                QDir().mkpath(Local(path));
            else
                Write(path, bytes);
        }
        ASSERT_TRUE(Uploaded(start)) << ::testing::PrintToString(Cloud());
        ASSERT_TRUE(RunUntil([&] { return Checking() == 0; }));
    }
    // The cloud holds `expected` and the engine has fetched the tree since.
    bool Uploaded(const FileTree& expected) {
        return RunUntil([&] { return Cloud() == expected && Fetched() == api->tree().version(); });
    }
    // The cloud version the engine's fetch reached.
    quint32 Fetched() {
        quint32 fetched = 0;
        OnEngine([&] { fetched = g_LocalStoreMgr.FetchedVersionForTests(); });
        return fetched;
    }
    void Remove(const std::string& path) { ASSERT_TRUE(QFile::remove(Local(path))) << path; }
    // Shown held back: status 4 with the error of a name the service holds in another case.
    bool HeldBack(const std::string& path) {
        FileInfo info;
        return VUZeroz::GetInstance()->GetFileInfo(Local(path), info) && info.status == FILE_STATUS_ERR &&
               info.error_type == SYNC_ERROR::SameNameNode;
    }
    void WaitHeldBack(const std::string& path) {
        ASSERT_TRUE(RunUntil([&] { return HeldBack(path); })) << path;
    }
    static FileTree AsIs(const FileTree& tree) { return tree; }
    // `seen` maps the mirror and the cloud before they are compared with `expected`. Status 7 and no
    // entry checking hold together with them once (RunUntil's idle): a version check still on its
    // way may start a fetch right after, which leaves status 7 for a while.
    void ExpectConverged(const FileTree& expected, FileTree (*seen)(const FileTree&) = AsIs) {
        EXPECT_TRUE(RunUntil([&] {
            return seen(Mirror()) == expected && seen(Cloud()) == expected && Checking() == 0;
        })) << "mirror "
            << ::testing::PrintToString(Mirror()) << "\ncloud " << ::testing::PrintToString(Cloud())
            << "\nstatus " << int(g_LocalStoreMgr.LocalStatus()) << ", checking " << Checking();
        EXPECT_EQ(seen(Mirror()), expected);
        EXPECT_EQ(seen(Cloud()), expected);
        EXPECT_EQ(Trashed(), QStringList());
    }

    std::unique_ptr<DebugCapture> debugLines = std::make_unique<DebugCapture>();
};
