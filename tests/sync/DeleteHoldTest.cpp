// The hold of a mass deletion made in the mirror: the user's two answers, the hold kept over a
// logout and a restart, and what the status says of it while the rest of the sync goes on.
#include "support/EngineTestSupport.h"

#include "support/DebugCapture.h"
#include "support/DriverTestSupport.h"

#include "common/CommonDef.h"
#include "common/QCEventBase.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/VUZeroz.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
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

std::string BytesOf(const std::string& cloudPath) {
    return "the content of " + cloudPath;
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
        for (const std::string& path : more) {
            for (int cut = int(path.find('/', 1)); cut != int(std::string::npos);
                 cut = int(path.find('/', cut + 1)))
                api->tree().addFolder(path.substr(0, size_t(cut))); // refused when it is there already
            ASSERT_FALSE(api->tree().addFileBytes(path, BytesOf(path)).empty()) << path;
            if (!moreNotDown || path == more.front()) {
                ASSERT_NO_FATAL_FAILURE(PutLocal(path, BytesOf(path), folder));
            }
        }
        ASSERT_NO_FATAL_FAILURE(LogInAndSettle());
        base = g_LocalStoreMgr.GetRootPath();
        ASSERT_EQ(base, folder);
    }
    QString Local(int i) const { return base + QString::fromStdString(CloudPath(i)); }
    QString Local(const std::string& cloudPath) const { return base + QString::fromStdString(cloudPath); }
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
    // Of the further files, those in the mirror with the cloud's content.
    size_t MoreBack() const {
        size_t back = 0;
        for (const std::string& path : more) {
            QFile file(Local(path));
            back += file.open(QIODevice::ReadOnly) && file.readAll().toStdString() == BytesOf(path) ? 1 : 0;
        }
        return back;
    }
    // The changes waiting, as the engine holds them.
    std::vector<CHANGE_ITEM> Waiting() {
        std::vector<CHANGE_ITEM> items;
        g_LocalStoreMgr.CallForTests([&] {
            items.assign(g_LocalStoreMgr.PendingForTests().begin(), g_LocalStoreMgr.PendingForTests().end());
        });
        return items;
    }
    // The user deletes the first `count` files: the engine holds the deletes and stops.
    void DeleteAndHold(int count = kDeleted) {
        HoldAfter(
            [&] {
                for (int i = 0; i < count; ++i)
                    ASSERT_TRUE(QFile::remove(Local(i)));
            },
            [&] { return Pending() == size_t(count); });
    }
    static bool Held() { return VUZeroz::GetInstance()->Status().error_type == SYNC_ERROR::MassDelete; }
    // The user deletes (`remove`); once the deletes are taken in (`takenIn`), the engine holds
    // them, sending none, and goes on with the rest.
    void HoldAfter(const std::function<void()>& remove, const std::function<bool()>& takenIn) {
        receiver.Pump();
        receiver.Take();
        const size_t recycled = Recycled();
        ASSERT_NO_FATAL_FAILURE(remove());
        // Every delete taken in before the clock moves on; then the first to settle counts them all.
        ASSERT_TRUE(WaitUntil(takenIn, 0, 20000)) << Pending();
        // Sent instead, they are seen at once.
        ASSERT_TRUE(WaitUntil([&] { return Held() || Recycled() != recycled; }, 1000, kLongMs));
        ASSERT_EQ(Recycled(), recycled) << "sent without a question";
        EXPECT_EQ(g_LocalStoreMgr.LocalStatus(), LOCAL_STATUS_MONITOR);
        const SYNC_INFO info = VUZeroz::GetInstance()->Status();
        EXPECT_EQ(info.status, UI_STATUS_ERROR);
        EXPECT_EQ(info.error_code, MASS_DELETE::Here);
        // The question comes with a status event, never after a plain stop: its resume would
        // confirm the deletes.
        receiver.Pump();
        int asked = 0;
        for (const RecordedEvent& e : receiver.Take()) {
            if (e.type != QCEventBase::StatusChanged)
                continue;
            EXPECT_NE(e.info.status, UI_STATUS_STOPPED);
            asked += e.info.error_type == SYNC_ERROR::MassDelete ? 1 : 0;
        }
        EXPECT_GE(asked, 1);
    }
    // Runs the engine until nothing waits and it is idle again.
    bool Idle() {
        return WaitUntil(
            [this] { return g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_OK && Pending() == 0; }, 1000,
            kLongMs);
    }
    // Logged out and in again (as an account switch and back does), or the core ended and started
    // again; the hold is shown again.
    void AgainAfter(bool logout) {
        if (logout) {
            VUZeroz::GetInstance()->Request(REQUEST_LOGOUT);
            ASSERT_TRUE(g_LocalStoreMgr.Wait(5000));
        } else {
            ASSERT_TRUE(VUZeroz::GetInstance()->Uninit(false));
        }
        StartEngine(base);
        ASSERT_NO_FATAL_FAILURE(LogIn());
        ASSERT_TRUE(
            WaitUntil([] { return VUZeroz::GetInstance()->Status().error_type == SYNC_ERROR::MassDelete; },
                      1000, kLongMs));
    }

    void TearDown() override {
        if (HasFailure())
            std::cerr << debugLines->lines(QString()).join(QLatin1Char('\n')).toStdString() << std::endl;
        EngineTest::TearDown();
    }
    std::unique_ptr<DebugCapture> debugLines; // the engine's lines, shown when the test fails
    QString base;                             // the enterprise's folder in the mirror
    std::vector<std::string> more;            // further synced files (cloud paths), set before SetUp
    bool moreNotDown = false;                 // of those only the first is in the mirror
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
    // Only the deletes held wait for the answer: a new file, a save, a rename and a delete made
    // meanwhile go to the cloud, another device's edit comes down, and so does its new file when
    // the user asks for it.
    ASSERT_TRUE(api->tree().editFileBytes(CloudPath(kFiles - 4), "edited elsewhere", kStandInTime + 60));
    ASSERT_FALSE(api->tree().addFileBytes("/elsewhere.txt", "made elsewhere").empty());
    ASSERT_TRUE(VUZeroz::GetInstance()->DownloadStart(QStringLiteral("/elsewhere.txt"), QString()));
    WriteFileBytes(base + QStringLiteral("/during.txt"), "made during the question");
    WriteFileBytes(Local(kFiles - 1), "saved during the question");
    ASSERT_TRUE(QFile::rename(Local(kFiles - 2), base + QStringLiteral("/m/renamed.txt")));
    ASSERT_TRUE(QFile::remove(Local(kFiles - 3)));
    const auto up = [this](const std::string& path, const std::string& bytes) {
        const auto node = api->tree().node(path);
        return node && node->bytes == bytes;
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            return up("/during.txt", "made during the question") &&
                   up(CloudPath(kFiles - 1), "saved during the question") &&
                   up("/m/renamed.txt", Bytes(kFiles - 2)) && Recycled() == 1 &&
                   ReadFileBytes(Local(kFiles - 4)) == "edited elsewhere" &&
                   ReadFileBytes(base + QStringLiteral("/elsewhere.txt")) == "made elsewhere";
        },
        1000, kLongMs))
        << Recycled();
    EXPECT_TRUE(Held());
    EXPECT_NE(g_LocalStoreMgr.LocalStatus(), LOCAL_STATUS_OK);
    VUZeroz::GetInstance()->Request(row.answer);
    ASSERT_TRUE(
        WaitUntil([&] { return Recycled() == row.recycled + 1 && Back() == row.back; }, 1000, kLongMs))
        << Recycled() << " recycled, " << Back() << " back";
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Recycled(), row.recycled + 1);
    EXPECT_EQ(Back(), row.back);
    EXPECT_EQ(bool(api->tree().node(CloudPath(0))), row.back != 0);
    EXPECT_EQ(ReadFileBytes(Local(kFiles - 1)), "saved during the question");
    EXPECT_EQ(VUZeroz::GetInstance()->Status().error_type, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, DeleteHoldAnswerTest,
                         ::testing::Values(AnswerRow{"Confirm", REQUEST_CONFIRM_DELETES, size_t(kDeleted), 0},
                                           AnswerRow{"Keep", REQUEST_KEEP_FILES, 0, kDeleted}),
                         [](const auto& info) { return std::string(info.param.name); });

// A save here that lands right after another device's version while the question is shown: the
// notice that the other version is in the file's history waits for the answer, never dropped.
TEST_F(DeleteHoldTest, ASaveOverAnotherVersionIsToldAfterTheAnswer) {
    ASSERT_NO_FATAL_FAILURE(DeleteAndHold());
    api->uploads().hold("Upload.uploadFile");
    WriteFileBytes(Local(kFiles - 1), "saved during the question");
    ASSERT_TRUE(WaitUntil([&] { return api->uploads().waitForHeld(1, 0); }, 1000, kLongMs));
    ASSERT_TRUE(api->tree().editFileBytes(CloudPath(kFiles - 1), "edited elsewhere", kStandInTime + 60));
    api->uploads().releaseHeld();
    ASSERT_TRUE(debugLines->waitFor(QStringLiteral("[error] kind %1 ").arg(SYNC_ERROR::Overwritten), kLongMs));
    EXPECT_TRUE(Held());
    const auto told = [&] {
        receiver.Pump();
        return receiver.WaitFor(
            QCEventBase::GlobalError,
            [](const RecordedEvent& e) {
                return e.kind == SYNC_ERROR::Overwritten && e.text.contains(QStringLiteral("“f119.txt”"));
            },
            0);
    };
    EXPECT_FALSE(told());
    VUZeroz::GetInstance()->Request(REQUEST_KEEP_FILES);
    EXPECT_TRUE(WaitUntil(told, 1000, kLongMs));
}

// After a logout and a restart alike the hold is shown again, its deletes still wait for the user
// while the rest syncs, and the answer reaches them.
class DeleteHoldSurvivalTest : public DeleteHoldTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeleteHoldSurvivalTest, TheHoldComesBackWithTheLogin) {
    ASSERT_NO_FATAL_FAILURE(DeleteAndHold());
    ASSERT_NO_FATAL_FAILURE(AgainAfter(GetParam()));

    // What is held is said while a new file goes up and another device's edit comes down.
    QFile after(base + QStringLiteral("/after.txt"));
    ASSERT_TRUE(after.open(QIODevice::WriteOnly));
    after.write("made while held");
    after.close();
    ASSERT_TRUE(api->tree().editFileBytes(CloudPath(kFiles - 1), "edited elsewhere", kStandInTime + 60));
    ASSERT_TRUE(WaitUntil(
        [this] {
            return api->tree().node("/after.txt") && ReadFileBytes(Local(kFiles - 1)) == "edited elsewhere" &&
                   Pending() == size_t(kDeleted);
        },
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

// A confirmation covers the deletes held when the user gave it, whether by the answer or by a
// start of the sync: a mass deletion after it is held and asked about again.
class DeleteHoldAgainTest : public DeleteHoldTest, public ::testing::WithParamInterface<REQUEST_TYPE> {
protected:
    DeleteHoldAgainTest() {
        for (int i = 0; i < 110; ++i)
            more.push_back("/n/g" + std::to_string(i) + ".txt");
    }
};

TEST_P(DeleteHoldAgainTest, AConfirmationCoversOnlyTheDeletesHeldThen) {
    // All of /m: more than half of the journal's 230 files.
    ASSERT_NO_FATAL_FAILURE(DeleteAndHold(kFiles));
    VUZeroz::GetInstance()->Request(GetParam());
    ASSERT_TRUE(Idle());
    ASSERT_EQ(Recycled(), size_t(kFiles));

    // All of /n, one by one: more than half of the 110 files left.
    ASSERT_NO_FATAL_FAILURE(HoldAfter(
        [this] {
            for (const std::string& path : more)
                ASSERT_TRUE(QFile::remove(Local(path)));
        },
        [this] { return Pending() == more.size(); }));
    VUZeroz::GetInstance()->Request(REQUEST_KEEP_FILES);
    ASSERT_TRUE(WaitUntil([this] { return MoreBack() == more.size(); }, 1000, kLongMs)) << MoreBack();
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Recycled(), size_t(kFiles));
    EXPECT_TRUE(api->tree().node("/n/g0.txt"));
    EXPECT_EQ(VUZeroz::GetInstance()->Status().error_type, 0);
}

INSTANTIATE_TEST_SUITE_P(Confirmations, DeleteHoldAgainTest,
                         ::testing::Values(REQUEST_CONFIRM_DELETES, REQUEST_START_SYNC),
                         [](const auto& info) {
                             return std::string(info.param == REQUEST_START_SYNC ? "Start" : "Answer");
                         });

struct FolderRow {
    const char* name;
    bool nested; // the files lie in folders below the deleted one, at several depths
    REQUEST_TYPE answer;
    int ends = 0;             // 1: logged out before the answer, 2: the core ended and started again,
                              // 3: deleted at the next login, before its first look compares
    bool notDown = false;     // this device downloaded one file of the folder, the others are listed
    bool fileInPlace = false; // the user puts a file where the folder was
};

// A folder deleted whole (rm -rf) takes the place of the deletes of everything below it: the hold
// counts the cloud's files below it, downloaded or not, as if they were deleted one by one.
class DeleteHoldFolderTest : public DeleteHoldTest, public ::testing::WithParamInterface<FolderRow> {
protected:
    DeleteHoldFolderTest() {
        for (int i = 0; i < kFolderFiles; ++i) {
            const std::string below =
                GetParam().nested ? "/s" + std::to_string(i % 3) + (i % 2 ? "/t/u" : "") : std::string();
            more.push_back("/d" + below + "/f" + std::to_string(i) + ".txt");
        }
        moreNotDown = GetParam().notDown;
    }
    static constexpr int kFolderFiles = 150; // more than half of the journal's 270 files
};

TEST_P(DeleteHoldFolderTest, HoldsTheFolderAndTheAnswerReachesIt) {
    const FolderRow& row = GetParam();
    const bool confirm = row.answer == REQUEST_CONFIRM_DELETES;
    const auto folderWaits = [&] {
        const std::vector<CHANGE_ITEM> waiting = Waiting();
        return waiting.size() == (row.fileInPlace ? 2u : 1u) && waiting[0].local.is_dir &&
               waiting[0].local.path == QStringLiteral("/d");
    };
    if (row.ends == 3) {
        // After a logout (as after a kill) the index is empty until that look's comparison: the
        // journal tells the folder.
        VUZeroz::GetInstance()->Request(REQUEST_LOGOUT);
        ASSERT_TRUE(g_LocalStoreMgr.Wait(5000));
        FaultRule look;
        look.apiMethod = "Incr.getIncrGlobal";
        look.times = 1;
        look.fault.kind = FaultKind::Hold;
        standIn.addFault(look);
        StartEngine(base);
        ASSERT_NO_FATAL_FAILURE(LogIn());
        ASSERT_TRUE(standIn.waitForHeld(1, kLongMs));
        ASSERT_NO_FATAL_FAILURE(HoldAfter([&] { ASSERT_TRUE(QDir(Local("/d")).removeRecursively()); },
                                          [&] {
                                              const std::vector<CHANGE_ITEM> waiting = Waiting();
                                              const bool in = waiting.size() == 1 &&
                                                              waiting[0].local.path == QStringLiteral("/d");
                                              if (in)
                                                  standIn.releaseHeld();
                                              return in;
                                          }));
        EXPECT_TRUE(folderWaits());
    } else {
        ASSERT_NO_FATAL_FAILURE(HoldAfter(
            [&] {
                ASSERT_TRUE(QDir(Local("/d")).removeRecursively());
                if (row.fileInPlace)
                    WriteFileBytes(Local("/d"), "a file in its place");
            },
            folderWaits));
    }
    if (row.ends == 1 || row.ends == 2) {
        ASSERT_NO_FATAL_FAILURE(AgainAfter(row.ends == 1));
        // Still held, with its count.
        const std::vector<CHANGE_ITEM> waiting = Waiting();
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_TRUE(waiting[0].held);
        EXPECT_EQ(waiting[0].files_below, kFolderFiles);
        EXPECT_EQ(Recycled(), 0u);
    }
    VUZeroz::GetInstance()->Request(row.answer);
    ASSERT_TRUE(
        WaitUntil([&] { return confirm ? bool(api->fileOps().recycled("/d")) : MoreBack() == more.size(); },
                  1000, kLongMs))
        << Recycled() << " recycled, " << MoreBack() << " back";
    ASSERT_TRUE(Idle());
    EXPECT_EQ(bool(api->fileOps().recycled("/d")), confirm);
    EXPECT_EQ(bool(api->tree().node("/d")), !confirm);
    EXPECT_EQ(QFileInfo(Local("/d")).isDir(), !confirm);
    EXPECT_EQ(MoreBack(), confirm ? 0u : more.size());
    EXPECT_TRUE(QFile::exists(Local(0)));
    EXPECT_EQ(VUZeroz::GetInstance()->Status().error_type, 0);
    if (row.fileInPlace) { // kept, the folder takes the name back: the file goes up as a copy
        const auto cloud = api->tree().byPath();
        const auto copy = cloud.upper_bound("/d(");
        ASSERT_TRUE(copy != cloud.end() && copy->first.rfind("/d(冲突", 0) == 0);
        EXPECT_EQ(copy->second.bytes, "a file in its place");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DeleteHoldFolderTest,
    ::testing::Values(FolderRow{"FlatConfirm", false, REQUEST_CONFIRM_DELETES},
                      FolderRow{"FlatKeep", false, REQUEST_KEEP_FILES},
                      FolderRow{"NestedConfirm", true, REQUEST_CONFIRM_DELETES},
                      FolderRow{"NestedKeep", true, REQUEST_KEEP_FILES},
                      FolderRow{"NestedConfirmAfterLogout", true, REQUEST_CONFIRM_DELETES, 1},
                      FolderRow{"NestedKeepAfterRestart", true, REQUEST_KEEP_FILES, 2},
                      FolderRow{"NestedKeepDeletedAsItStarts", true, REQUEST_KEEP_FILES, 3},
                      FolderRow{"FlatNotDownConfirm", false, REQUEST_CONFIRM_DELETES, 0, true},
                      FolderRow{"NestedNotDownKeep", true, REQUEST_KEEP_FILES, 0, true},
                      FolderRow{"FlatKeepAFileInItsPlace", false, REQUEST_KEEP_FILES, 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
