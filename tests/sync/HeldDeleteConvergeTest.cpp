// A mass deletion held for the user's answer while another device changes what it would take, and
// while the user goes on working: the answer takes only what this device saw, and everything else
// syncs during the question. Against the stand-in with the real watcher; every case ends with the
// stand-in and the mirror holding the same items, the engine in status 7 and nothing of the user's
// in the private trash.
#include "ConvergeFixture.h"

#include "support/DriverTestSupport.h"
#include "support/StandInDownloads.h"

#include "Database/QCGlobalConfig.h"
#include "Database/QCSyncDB.h"
#include "common/CommonDef.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/VUZeroz.h"

#include <QDir>

#include <functional>
#include <string>
#include <vector>

namespace {

using Tree = FileTree;

const std::string& kDir = kTreeDir;
constexpr int kFolderFiles = 150;

// A folder of many files, each at a depth given by `nested`.
Tree ManyFiles(const std::string& folder, bool nested) {
    Tree tree{{folder, kDir}};
    for (int i = 0; i < kFolderFiles; ++i) {
        std::string at = folder;
        if (nested && i % 2 != 0) {
            at += "/s" + std::to_string(i % 3);
            tree[at] = kDir;
        }
        tree[at + "/f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
    }
    return tree;
}

// At most `down` downloads at once for the scope (0: the default).
struct DownloadBudget {
    explicit DownloadBudget(int down) { Set(down); }
    ~DownloadBudget() { Set(0); }
    static void Set(int down) {
        std::unique_lock<std::shared_mutex> lock(g_Config.settingsLock);
        g_Config.tasks_down = down;
    }
};

class HeldDeleteTest : public ConvergeTest {
protected:
    bool Held() { return VUZeroz::GetInstance()->Status().error_type == SYNC_ERROR::MassDelete; }
    // Runs until the engine holds a mass deletion (`refresh`: asking for the cloud's version);
    // nothing of it has left the cloud.
    void WaitHeld(bool refresh = false) {
        ASSERT_TRUE(RoundsUntil([this] { return Held(); }, refresh));
        ASSERT_EQ(api->fileOps().recycleBin().size(), 0u) << "sent without a question";
    }
    // Removes /F here, folder and all or (`oneByOne`) each file, as one burst: the core's clock
    // stands still until the engine has taken in the last deletion, as a user's burst ends within
    // the settle time however slowly the watcher reports it.
    void RemoveF(bool oneByOne = false) {
        std::string last = "/F";
        if (oneByOne) {
            for (int i = 0; i < kFolderFiles; ++i) {
                last = "/F/f" + std::to_string(i) + ".txt";
                ASSERT_NO_FATAL_FAILURE(Remove(last));
            }
        } else {
            ASSERT_TRUE(QDir(Local("/F")).removeRecursively());
        }
        const QString at = QDir::cleanPath(Local(last));
        const auto takenIn = [&] {
            bool found = false;
            g_LocalStoreMgr.CallForTests([&] {
                for (const CHANGE_ITEM& item : g_LocalStoreMgr.PendingForTests())
                    found = found || (item.type == SYNC_CHANGE_DEL && QDir::cleanPath(item.path) == at);
            });
            return found;
        };
        ASSERT_TRUE(WaitUntil(takenIn, 0, 60000)) << last;
    }
    // Starts on a synced folder /F of many files (and `start`'s items), removes /F here and runs
    // until its deletion is held.
    void StartAndRemoveF(Tree& start) {
        for (const auto& item : ManyFiles("/F", false))
            start.insert(item);
        ASSERT_NO_FATAL_FAILURE(Start(start));
        ASSERT_NO_FATAL_FAILURE(RemoveF());
        ASSERT_NO_FATAL_FAILURE(WaitHeld());
    }
    // The core started again on the same mirror, as at the next run of the program.
    void StartAgain() {
        StartEngine(g_Config.GetSyncPath());
        ASSERT_NO_FATAL_FAILURE(LogIn());
    }
};

std::string AnswerName(const ::testing::TestParamInfo<REQUEST_TYPE>& info) {
    return info.param == REQUEST_KEEP_FILES ? "Keep" : "Confirm";
}

// --- What a confirmed deletion takes ---------------------------------------------------------------

struct ElsewhereRow {
    const char* name;
    std::function<void(StandInTree&)> elsewhere; // what another device does during the question
    Tree kept;                                   // what stays of the folder
    bool restart = false;                        // the core is started again before the answer
    bool oneByOne = false;                       // the files are deleted, not the folder
};

void PrintTo(const ElsewhereRow& row, std::ostream* out) {
    *out << row.name;
}

class HeldFolderTest : public HeldDeleteTest, public ::testing::WithParamInterface<ElsewhereRow> {};

TEST_P(HeldFolderTest, TheConfirmationKeepsWhatThisDeviceNeverSaw) {
    const ElsewhereRow& row = GetParam();
    Tree start = ManyFiles("/F", false);
    start["/keep.txt"] = "keep";
    ASSERT_NO_FATAL_FAILURE(Start(start));
    ASSERT_NO_FATAL_FAILURE(RemoveF(row.oneByOne));
    ASSERT_NO_FATAL_FAILURE(WaitHeld());
    row.elsewhere(api->tree());
    if (row.restart) {
        ASSERT_TRUE(VUZeroz::GetInstance()->Uninit(false));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        ASSERT_NO_FATAL_FAILURE(WaitHeld());
    }
    VUZeroz::GetInstance()->Request(REQUEST_CONFIRM_DELETES);
    Tree end = row.kept;
    end["/keep.txt"] = "keep";
    if (row.oneByOne)
        end["/F"] = kDir;
    ExpectConverged(end);
}

void EditThree(StandInTree& tree) {
    for (int i = 0; i < 3; ++i)
        tree.editFileBytes("/F/f" + std::to_string(i) + ".txt", "edited", kStandInTime + 60);
}

const Tree kEditedThree{
    {"/F", kDir}, {"/F/f0.txt", "edited"}, {"/F/f1.txt", "edited"}, {"/F/f2.txt", "edited"}};

INSTANTIATE_TEST_SUITE_P(
    Elsewhere, HeldFolderTest,
    ::testing::Values(ElsewhereRow{"Nothing", [](StandInTree&) {}, {}},
                      ElsewhereRow{"EditedFiles", EditThree, kEditedThree},
                      ElsewhereRow{
                          "AddedFiles",
                          [](StandInTree& tree) {
                              tree.addFileBytes("/F/new.txt", "new");
                              tree.addFolder("/F/sub");
                              tree.addFileBytes("/F/sub/x.txt", "x");
                          },
                          {{"/F", kDir}, {"/F/new.txt", "new"}, {"/F/sub", kDir}, {"/F/sub/x.txt", "x"}}},
                      ElsewhereRow{"EditedFilesOverARestart", EditThree, kEditedThree, true},
                      ElsewhereRow{"FilesEditedOverARestart", EditThree, kEditedThree, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Another device moves files out of the folder and renames one in it while the question is open:
// the keep brings back what stayed and follows what moved, also once a newer cloud version comes
// while the kept files are coming down.
TEST_F(HeldDeleteTest, AKeepFollowsWhatAnotherDeviceMoved) {
    Tree start{{"/y", kDir}};
    ASSERT_NO_FATAL_FAILURE(StartAndRemoveF(start));
    ASSERT_TRUE(api->tree().move("/F/f0.txt", "/y"));
    ASSERT_TRUE(api->tree().rename("/F/f1.txt", "r1.txt"));
    // The kept files' blocks are held: some downloads run, the others wait to start. (A budget of
    // one keeps the held requests below the stand-in's workers, which the version check needs.)
    const DownloadBudget budget(1);
    standIn.addFault(FaultRule{"/intf.php", StandInDownloads::kBlockMethod, true, Listener::Primary, 1, -1,
                               Fault{FaultKind::Hold}});
    VUZeroz::GetInstance()->Request(REQUEST_KEEP_FILES);
    ASSERT_TRUE(RoundsUntil([&] { return standIn.heldCount() != 0; }, true));
    // The next fetch waits for them, in status 2.
    api->tree().addFileBytes("/F/later.txt", "later");
    QCClock::AdvanceForTests(2001); // the version is asked at most every two seconds
    VUZeroz::GetInstance()->Request(REQUEST_REFRESH);
    ASSERT_TRUE(WaitUntil([] { return g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_LOGIN_OK; }, 0, 30000));
    standIn.clearFaults();
    standIn.releaseHeld();
    Tree end = start;
    end.erase("/F/f0.txt");
    end.erase("/F/f1.txt");
    end["/y/f0.txt"] = "file 0";
    end["/F/r1.txt"] = "file 1";
    end["/F/later.txt"] = "later";
    ExpectConverged(end);
    EXPECT_FALSE(Held());
}

// The user keeps a mass deletion, deletes the folder again before the kept files are back, and
// quits before that deletion is counted: as any deletion made while the client is down, nothing
// of it is sent and nothing comes back down (the files show not down).
TEST_F(HeldDeleteTest, AKeptFolderDeletedAgainStaysDeletedOverAQuit) {
    Tree start;
    ASSERT_NO_FATAL_FAILURE(StartAndRemoveF(start));
    standIn.addFault(FaultRule{"/intf.php", StandInDownloads::kBlockMethod, true, Listener::Primary, 1, -1,
                               Fault{FaultKind::Hold}});
    VUZeroz::GetInstance()->Request(REQUEST_KEEP_FILES);
    ASSERT_TRUE(RoundsUntil([&] { return standIn.heldCount() != 0; }));
    ASSERT_TRUE(QDir(Local("/F")).removeRecursively());
    ASSERT_TRUE(WaitUntil(
        [&] {
            FileInfo entry;
            return !g_LocalStoreMgr.Cache().GetBaseInfo(Local("/F"), entry);
        },
        0, 30000));
    ASSERT_TRUE(VUZeroz::GetInstance()->Uninit(false));
    standIn.clearFaults();
    standIn.releaseHeld();
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    EXPECT_TRUE(RunUntil([] { return true; }));
    for (int i = 0; i < 5; ++i)
        Round(true);
    EXPECT_EQ(Mirror(), Tree());
    EXPECT_EQ(Cloud(), start);
}

// The user quits (or the client is killed) before all the kept files are back, and deletes one
// that came back and renames another while the client is down: as any deletion or rename made
// while down, neither is sent, the old names stay not down, and the next start brings back only
// what was not back yet.
class CameBackTest : public HeldDeleteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CameBackTest, WhatCameBackForAKeepAndWentWhileDownStaysAway) {
    Tree start;
    ASSERT_NO_FATAL_FAILURE(StartAndRemoveF(start));
    std::vector<std::string> back;
    {
        const DownloadBudget budget(1); // two files come back, one after the other; the rest wait
        standIn.addFault(FaultRule{"/intf.php", StandInDownloads::kBlockMethod, true, Listener::Primary, 3, -1,
                                   Fault{FaultKind::Hold}});
        VUZeroz::GetInstance()->Request(REQUEST_KEEP_FILES);
        ASSERT_TRUE(RoundsUntil([&] {
            back.clear();
            for (const auto& [path, bytes] : Mirror()) {
                FileInfo info;
                if (bytes != kDir && VUZeroz::GetInstance()->GetFileInfo(Local(path), info) &&
                    info.status == FILE_STATUS_SYNCED)
                    back.push_back(path);
            }
            return back.size() == 2 && standIn.heldCount() != 0;
        })) << back.size() << " back";
        if (GetParam()) // a kill takes what the journal has not committed
            OnEngine([] { QCSyncDB::Rollback(); });
        ASSERT_TRUE(VUZeroz::GetInstance()->Uninit(false));
    }
    standIn.clearFaults();
    standIn.releaseHeld();
    Remove(back[0]);
    ASSERT_TRUE(QFile::rename(Local(back[1]), Local("/moved.txt")));
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    Tree cloud = start;
    cloud["/moved.txt"] = start.at(back[1]);
    Tree mirror = cloud;
    mirror.erase(back[0]);
    mirror.erase(back[1]);
    EXPECT_TRUE(RunUntil([&] { return Mirror() == mirror && Cloud() == cloud; }))
        << "mirror " << ::testing::PrintToString(Mirror()) << "\ncloud " << ::testing::PrintToString(Cloud());
    EXPECT_FALSE(Held());
}

INSTANTIATE_TEST_SUITE_P(Ends, CameBackTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Killed" : "Quit"; });

// Another device moves files out of the folder and this device fetches the moves before the user
// answers (while running, or at its next start, over a quit): the keep brings them back where they
// are now.
class HeldMovedOutTest : public HeldDeleteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldMovedOutTest, AKeepBringsBackWhatMovedBeforeTheAnswer) {
    Tree start{{"/y", kDir}};
    ASSERT_NO_FATAL_FAILURE(StartAndRemoveF(start));
    ASSERT_TRUE(api->tree().move("/F/f0.txt", "/y"));
    ASSERT_TRUE(api->tree().move("/F/f1.txt", "/y"));
    ASSERT_TRUE(api->tree().rename("/y/f1.txt", "r1.txt")); // moved on: the keep asks for it there
    if (GetParam()) {
        ASSERT_TRUE(VUZeroz::GetInstance()->Uninit(false));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
    }
    ASSERT_TRUE(RoundsUntil([&] { return Fetched() == api->tree().version(); }, true));
    ASSERT_NO_FATAL_FAILURE(WaitHeld());
    if (GetParam()) { // the moves are in the hold's file: a quit before the answer keeps them
        ASSERT_TRUE(VUZeroz::GetInstance()->Uninit(false));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        ASSERT_NO_FATAL_FAILURE(WaitHeld());
    }
    VUZeroz::GetInstance()->Request(REQUEST_KEEP_FILES);
    Tree end = start;
    end.erase("/F/f0.txt");
    end.erase("/F/f1.txt");
    end["/y/f0.txt"] = "file 0";
    end["/y/r1.txt"] = "file 1";
    ExpectConverged(end);
    EXPECT_FALSE(Held());
}

INSTANTIATE_TEST_SUITE_P(Fetched, HeldMovedOutTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AtAStart" : "WhileRunning"; });

// A delete reported of a file that is still there (as a rescan of a remounted folder reports
// one) waits while the fetch compares the cloud's newer version, which cannot come down then:
// once the delete is dropped, it comes down.
TEST_F(HeldDeleteTest, ADeleteOfAFileStillThereLetsTheNewerVersionDown) {
    ASSERT_NO_FATAL_FAILURE(Start({{"/f.txt", "eff"}}));
    ASSERT_TRUE(api->tree().editFileBytes("/f.txt", "edited elsewhere", kStandInTime + 60));
    standIn.addFault(
        FaultRule{"/intf.php", "Incr.getIncrGlobal", true, Listener::Primary, 1, 1, Fault{FaultKind::Hold}});
    QCClock::AdvanceForTests(2001); // the version is asked at most every two seconds
    VUZeroz::GetInstance()->Request(REQUEST_REFRESH);
    ASSERT_TRUE(standIn.waitForHeld(1, 30000));
    g_LocalStoreMgr.NotifyFileChange(Local("/f.txt"), SYNC_CHANGE_DEL, QString(), false);
    Pass();
    size_t waiting = 0;
    OnEngine([&] { waiting = g_LocalStoreMgr.PendingForTests().size(); });
    ASSERT_EQ(waiting, 1u);
    standIn.releaseHeld();
    ExpectConverged({{"/f.txt", "edited elsewhere"}});
}

// A file's delete looked at by a folder delete's look just as a mass deletion is held: another
// device saves the file during the question, and the confirmation leaves its version.
TEST_F(HeldDeleteTest, AFileDeleteLookedAtBeforeTheQuestionLooksAgainAtTheConfirmation) {
    Tree start = ManyFiles("/F", false);
    start["/y"] = kDir;
    start["/y/h.txt"] = "aitch";
    ASSERT_NO_FATAL_FAILURE(Start(start));
    standIn.addFault(
        FaultRule{"/intf.php", "Incr.getIncrGlobal", true, Listener::Primary, 1, 1, Fault{FaultKind::Hold}});
    ASSERT_TRUE(QDir(Local("/y")).removeRecursively());
    ASSERT_TRUE(RoundsUntil([&] { return standIn.heldCount() == 1; }));
    api->tree().addFileBytes("/y/other.txt", "from elsewhere"); // the folder stays
    ASSERT_NO_FATAL_FAILURE(RemoveF());
    standIn.releaseHeld();
    ASSERT_NO_FATAL_FAILURE(WaitHeld());
    ASSERT_TRUE(api->tree().editFileBytes("/y/h.txt", "saved elsewhere", kStandInTime + 60));
    VUZeroz::GetInstance()->Request(REQUEST_CONFIRM_DELETES);
    // The new file below the folder deleted here stays in the cloud; it comes down or shows not
    // down, as the folder's look met it before or after the deletion of the folder here.
    const Tree mirror{{"/y", kDir}, {"/y/h.txt", "saved elsewhere"}};
    Tree cloud = mirror;
    cloud["/y/other.txt"] = "from elsewhere";
    const auto here = [&] {
        Tree seen = Mirror();
        seen.erase("/y/other.txt");
        return seen;
    };
    EXPECT_TRUE(RunUntil([&] { return Cloud() == cloud && here() == mirror && Checking() == 0; }))
        << ::testing::PrintToString(Cloud()) << ::testing::PrintToString(Mirror());
}

// --- What goes on during the question -----------------------------------------------------------------

// Another device deletes a folder of many files: its deletion waits for this device's answer, the
// local copies and their rows stay meanwhile, and the user's work here goes up. The engine is
// never in step while the question is open.
class CloudHeldTest : public HeldDeleteTest, public ::testing::WithParamInterface<REQUEST_TYPE> {};

TEST_P(CloudHeldTest, OnlyTheDeletionWaitsForTheAnswer) {
    const bool confirm = GetParam() == REQUEST_CONFIRM_DELETES;
    Tree start = ManyFiles("/F", true);
    start["/keep.txt"] = "keep";
    ASSERT_NO_FATAL_FAILURE(Start(start));
    ASSERT_FALSE(api->tree().removeSubtree("/F").empty());
    ASSERT_NO_FATAL_FAILURE(WaitHeld(true));
    EXPECT_EQ(VUZeroz::GetInstance()->Status().error_code, MASS_DELETE::InCloud);
    const Tree work{{"/during.txt", "made during the question"}, {"/keep.txt", "edited during the question"}};
    for (const auto& [path, bytes] : work)
        Write(path, bytes);
    for (int i = 0; i < 60 && Cloud() != work; ++i) {
        Round(i % 5 == 4);
        EXPECT_NE(g_LocalStoreMgr.LocalStatus(), LOCAL_STATUS_OK);
    }
    EXPECT_EQ(Cloud(), work);
    EXPECT_EQ(Mirror().count("/F/s2/f149.txt"), 1u);
    EXPECT_EQ(Trashed(), QStringList());
    EXPECT_TRUE(Held());

    VUZeroz::GetInstance()->Request(GetParam());
    Tree end = confirm ? Tree() : start;
    end.insert(work.begin(), work.end());
    end["/keep.txt"] = work.at("/keep.txt");
    EXPECT_TRUE(RunUntil([&] { return Mirror() == end && Cloud() == end; }))
        << "mirror " << ::testing::PrintToString(Mirror()) << "\ncloud " << ::testing::PrintToString(Cloud());
    EXPECT_EQ(Trashed().size(), confirm ? size_t(kFolderFiles) : 0u);
    EXPECT_FALSE(Held());
}

INSTANTIATE_TEST_SUITE_P(Answers, CloudHeldTest,
                         ::testing::Values(REQUEST_CONFIRM_DELETES, REQUEST_KEEP_FILES), AnswerName);

// The user answers and quits before the answer is carried out (the first recycle fails, or only
// a few kept files are back): the next start carries it out whole.
class AnsweredHoldTest : public HeldDeleteTest, public ::testing::WithParamInterface<REQUEST_TYPE> {};

TEST_P(AnsweredHoldTest, TheAnswerOutlivesAQuit) {
    const bool confirm = GetParam() == REQUEST_CONFIRM_DELETES;
    const Tree start = ManyFiles("/F", true);
    ASSERT_NO_FATAL_FAILURE(Start(start));
    ASSERT_NO_FATAL_FAILURE(RemoveF());
    ASSERT_NO_FATAL_FAILURE(WaitHeld());
    standIn.addFault(confirm ? FaultRule{"/intf.php", "File.recycle", true, Listener::Primary, 1, -1,
                                         Fault{FaultKind::Status, 503}}
                             : FaultRule{"/intf.php", StandInDownloads::kBlockMethod, true, Listener::Primary,
                                         4, -1, Fault{FaultKind::Hold}});
    VUZeroz::GetInstance()->Request(GetParam());
    const auto cutShort = [&] {
        return confirm ? !api->calls("File.recycle").empty() : standIn.heldCount() != 0;
    };
    ASSERT_TRUE(RoundsUntil(cutShort));
    ASSERT_TRUE(VUZeroz::GetInstance()->Uninit(false));
    standIn.clearFaults();
    standIn.releaseHeld();
    const Tree end = confirm ? Tree() : start;
    ASSERT_NE(confirm ? Cloud() : Mirror(), end);
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    ExpectConverged(end);
    EXPECT_FALSE(Held());
}

INSTANTIATE_TEST_SUITE_P(Answers, AnsweredHoldTest,
                         ::testing::Values(REQUEST_CONFIRM_DELETES, REQUEST_KEEP_FILES), AnswerName);

} // namespace
