// The hold of a mass deletion made in the mirror: the user's two answers, the hold kept over a
// logout and a restart, and what the status says of it while the rest of the sync goes on.
#include "support/EngineTestSupport.h"

#include "support/DebugCapture.h"

#include "common/CommonDef.h"
#include "common/QCEventBase.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/VUZeroz.h"

#include <QFile>

#include <iostream>
#include <memory>

namespace {

constexpr int kFiles = 120;
constexpr int kDeleted = 110; // more than 100, and more than half of the journal's files
constexpr int kLongMs = 120000;

std::string CloudPath(int i) {
    return "/m/f" + std::to_string(i) + ".txt";
}

std::string Bytes(int i) {
    return "the content of file " + std::to_string(i);
}

class DeleteHoldTest : public EngineTest {
protected:
    void SetUp() override {
        debugLines = std::make_unique<DebugCapture>();
        EngineTest::SetUp();
        // Synced already: the same files in the cloud and in the enterprise's folder of the mirror.
        const QString folder = root + QStringLiteral("/E1");
        ASSERT_FALSE(api->tree().addFolder("/m").empty());
        for (int i = 0; i < kFiles; ++i) {
            ASSERT_FALSE(api->tree().addFileBytes(CloudPath(i), Bytes(i)).empty());
            ASSERT_NO_FATAL_FAILURE(PutLocal(CloudPath(i), Bytes(i), folder));
        }
        ASSERT_NO_FATAL_FAILURE(LogInAndSettle());
        base = g_LocalStoreMgr.GetRootPath();
        ASSERT_EQ(base, folder);
    }
    QString Local(int i) const { return base + QString::fromStdString(CloudPath(i)); }
    size_t Pending() {
        size_t count = 0;
        g_LocalStoreMgr.CallForTests([&] { count = g_LocalStoreMgr.PendingForTests().size(); });
        return count;
    }
    size_t Recycled() const { return api->fileOps().recycleBin().size(); }
    // The deleted files that are back in the mirror with the cloud's content.
    int Back() const {
        int back = 0;
        for (int i = 0; i < kDeleted; ++i) {
            QFile file(Local(i));
            back += file.open(QIODevice::ReadOnly) && file.readAll().toStdString() == Bytes(i) ? 1 : 0;
        }
        return back;
    }
    // The user deletes the first kDeleted files: the engine holds the deletes and stops.
    void DeleteAndHold() {
        receiver.Pump();
        receiver.Take();
        for (int i = 0; i < kDeleted; ++i)
            ASSERT_TRUE(QFile::remove(Local(i)));
        // Every delete taken in before the clock moves on; then the first to settle counts them all.
        ASSERT_TRUE(WaitUntil([this] { return Pending() == size_t(kDeleted); }, 0, 20000)) << Pending();
        ASSERT_TRUE(
            WaitUntil([] { return g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_STOP; }, 1000, kLongMs));
        const SYNC_INFO info = VUZeroz::GetInstance()->Status();
        EXPECT_EQ(info.error_type, SYNC_ERROR::MassDelete);
        EXPECT_EQ(info.error_code, MASS_DELETE::Here);
        EXPECT_EQ(Recycled(), 0u);
        // Never a plain stop on the way: its resume would confirm the deletes.
        receiver.Pump();
        for (const RecordedEvent& e : receiver.Take())
            EXPECT_FALSE(e.type == QCEventBase::StatusChanged && e.info.status == UI_STATUS_STOPPED);
    }
    // Runs the engine until nothing waits and it is idle again.
    bool Idle() {
        return WaitUntil(
            [this] { return g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_OK && Pending() == 0; }, 1000,
            kLongMs);
    }

    void TearDown() override {
        if (HasFailure())
            std::cerr << debugLines->lines(QString()).join(QLatin1Char('\n')).toStdString() << std::endl;
        EngineTest::TearDown();
    }
    std::unique_ptr<DebugCapture> debugLines; // the engine's lines, shown when the test fails
    QString base;                             // the enterprise's folder in the mirror
};

struct AnswerRow {
    const char* name;
    REQUEST_TYPE answer;
    size_t recycled; // what reaches the cloud's recycle bin
    int back;        // deleted files that come back down
};

class DeleteHoldAnswerTest : public DeleteHoldTest, public ::testing::WithParamInterface<AnswerRow> {};

TEST_P(DeleteHoldAnswerTest, EndsTheHold) {
    const AnswerRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(DeleteAndHold());
    VUZeroz::GetInstance()->Request(row.answer);
    ASSERT_TRUE(WaitUntil([&] { return Recycled() == row.recycled && Back() == row.back; }, 1000, kLongMs))
        << Recycled() << " recycled, " << Back() << " back";
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Recycled(), row.recycled);
    EXPECT_EQ(Back(), row.back);
    EXPECT_EQ(bool(api->tree().node(CloudPath(0))), row.back != 0);
    EXPECT_TRUE(QFile::exists(Local(kFiles - 1)));
    EXPECT_EQ(VUZeroz::GetInstance()->Status().error_type, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, DeleteHoldAnswerTest,
                         ::testing::Values(AnswerRow{"Confirm", REQUEST_CONFIRM_DELETES, size_t(kDeleted), 0},
                                           AnswerRow{"Keep", REQUEST_KEEP_FILES, 0, kDeleted}),
                         [](const auto& info) { return std::string(info.param.name); });

// Logged out and in again (as an account switch and back does), or the core ended and started
// again: the hold is shown again, its deletes still wait for the user while the rest syncs, and
// the answer reaches them.
class DeleteHoldSurvivalTest : public DeleteHoldTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeleteHoldSurvivalTest, TheHoldComesBackWithTheLogin) {
    const bool logout = GetParam();
    ASSERT_NO_FATAL_FAILURE(DeleteAndHold());
    if (logout) {
        VUZeroz::GetInstance()->Request(REQUEST_LOGOUT);
        ASSERT_TRUE(g_LocalStoreMgr.Wait(5000));
    } else {
        ASSERT_TRUE(VUZeroz::GetInstance()->Uninit(false));
    }
    receiver.Take();
    InitEngine();
    VUZeroz::GetInstance()->SetUser(QStringLiteral("u1"), QStringLiteral("Q=a; T=b;"), false, QString());
    VUZeroz::GetInstance()->MapSyncPath(base, QStringLiteral("/"));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_TRUE(WaitUntil(
        [] { return VUZeroz::GetInstance()->Status().error_type == SYNC_ERROR::MassDelete; }, 1000, kLongMs));

    // What is held is said while a new file goes up.
    QFile after(base + QStringLiteral("/after.txt"));
    ASSERT_TRUE(after.open(QIODevice::WriteOnly));
    after.write("made while held");
    after.close();
    ASSERT_TRUE(WaitUntil([this] { return api->tree().node("/after.txt") && Pending() == size_t(kDeleted); },
                          1000, kLongMs));
    const SYNC_INFO held = VUZeroz::GetInstance()->Status();
    EXPECT_EQ(held.status, UI_STATUS_ERROR);
    EXPECT_EQ(held.error_type_text, QStringLiteral("删除已暂停\n本地删除了大量文件，请确认删除或保留文件"));
    EXPECT_EQ(Recycled(), 0u);
    EXPECT_EQ(Back(), 0);
    receiver.Pump();
    EXPECT_EQ(receiver.Count(QCEventBase::GlobalError), 1);

    VUZeroz::GetInstance()->Request(REQUEST_CONFIRM_DELETES);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Recycled(), size_t(kDeleted));
    EXPECT_EQ(VUZeroz::GetInstance()->Status().error_type, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, DeleteHoldSurvivalTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Logout" : "Restart"); });

} // namespace
