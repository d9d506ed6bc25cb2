// Renames, names that differ only in letter case and folders deleted while another device changes
// them, against the stand-in with the real watcher:
// every case ends with the stand-in and the mirror holding the same items with the same bytes,
// the engine in status 7, no index entry waiting in 8 (checking), and nothing of the user's in
// the private trash.
#include "ConvergeFixture.h"

#include "support/DriverTestSupport.h"

#include "Database/QCSyncDB.h"
#include "common/CommonDef.h"
#include "common/QCClock.h"
#include "common/WorkPools.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/VUZeroz.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>

namespace {

using Tree = FileTree;

const std::string& kDir = kTreeDir;

// --- Rename shapes ---------------------------------------------------------------------------------

struct ShapeRow {
    const char* name;
    Tree start;                                     // made in the mirror and uploaded first
    std::function<void(ConvergeTest&)> change;      // what the user (or another device) does
    Tree end;
};

void PrintTo(const ShapeRow& row, std::ostream* out) {
    *out << row.name;
}

class RenameShapeTest : public ConvergeTest, public ::testing::WithParamInterface<ShapeRow> {
public:
    using ConvergeTest::Local;
    using ConvergeTest::Mirror;
    using ConvergeTest::Rename;
    using ConvergeTest::RunUntil;
    using ConvergeTest::Write;
    StandInTree& CloudTree() { return api->tree(); }
};

TEST_P(RenameShapeTest, Converges) {
    const ShapeRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(row.start));
    row.change(*this);
    ExpectConverged(row.end);
    // A rename carries the content along: nothing comes down for it, neither on the look that
    // fetches it nor on a look at the whole tree.
    ASSERT_TRUE(RunUntil([&] { return Fetched() == api->tree().version(); }));
    Round();
    EXPECT_EQ(api->calls("Sync.getDownloadInfo").size(), 0u);
    ASSERT_TRUE(g_LocalStoreMgr.CompareAllForTests());
    EXPECT_EQ(g_LocalStoreMgr.TakeCloudDownloadsForTests().size(), 0u);
    EXPECT_EQ(Mirror(), row.end);
}

// a.txt and b.txt swap their names through t.txt.
void SwapTwoFiles(ConvergeTest& t) {
    auto& test = static_cast<RenameShapeTest&>(t);
    test.Rename("/a.txt", "/t.txt");
    test.Rename("/b.txt", "/a.txt");
    test.Rename("/t.txt", "/b.txt");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RenameShapeTest,
    ::testing::Values(
        ShapeRow{"TwoFilesSwapped",
                 {{"/a.txt", "first"}, {"/b.txt", "second"}},
                 SwapTwoFiles,
                 {{"/a.txt", "second"}, {"/b.txt", "first"}}},
        // The cloud has the first rename already (its reply was lost, say): the rename to the
        // name it left keeps that name.
        ShapeRow{"TwoFilesSwappedTheFirstRenameInTheCloudAlready",
                 {{"/a.txt", "first"}, {"/b.txt", "second"}},
                 [](ConvergeTest& t) {
                     SwapTwoFiles(t);
                     ASSERT_TRUE(static_cast<RenameShapeTest&>(t).CloudTree().rename("/a.txt", "t.txt"));
                 },
                 {{"/a.txt", "second"}, {"/b.txt", "first"}}},
        // Another device swapped them; the user renames the name this device's engine has just
        // given to the other file: the rename is of the file there now.
        ShapeRow{"TwoFilesSwappedInTheCloudThenOneRenamed",
                 {{"/a.txt", "first"}, {"/b.txt", "second"}},
                 [](ConvergeTest& t) {
                     auto& test = static_cast<RenameShapeTest&>(t);
                     StandInTree& tree = test.CloudTree();
                     ASSERT_TRUE(tree.rename("/a.txt", "t.txt") && tree.rename("/b.txt", "a.txt") &&
                                 tree.rename("/t.txt", "b.txt"));
                     const Tree swapped{{"/a.txt", "second"}, {"/b.txt", "first"}};
                     ASSERT_TRUE(test.RunUntil([&] { return test.Mirror() == swapped; }));
                     test.Rename("/a.txt", "/c.txt");
                 },
                 {{"/b.txt", "first"}, {"/c.txt", "second"}}},
        ShapeRow{"TwoFoldersSwapped",
                 {{"/A", kDir}, {"/A/x.txt", "ax"}, {"/B", kDir}, {"/B/y.txt", "by"}},
                 [](ConvergeTest& t) {
                     auto& test = static_cast<RenameShapeTest&>(t);
                     test.Rename("/A", "/T");
                     test.Rename("/B", "/A");
                     test.Rename("/T", "/B");
                 },
                 {{"/A", kDir}, {"/A/y.txt", "by"}, {"/B", kDir}, {"/B/x.txt", "ax"}}},
        ShapeRow{"ThreeWayRotation",
                 {{"/a.txt", "one"}, {"/b.txt", "two"}, {"/c.txt", "three"}},
                 [](ConvergeTest& t) {
                     auto& test = static_cast<RenameShapeTest&>(t);
                     test.Rename("/a.txt", "/t.txt");
                     test.Rename("/b.txt", "/a.txt");
                     test.Rename("/c.txt", "/b.txt");
                     test.Rename("/t.txt", "/c.txt");
                 },
                 {{"/a.txt", "two"}, {"/b.txt", "three"}, {"/c.txt", "one"}}},
        ShapeRow{"CaseChangedThroughATemporaryName",
                 {{"/a.txt", "alpha"}, {"/Dir", kDir}, {"/Dir/x.txt", "ex"}},
                 [](ConvergeTest& t) {
                     auto& test = static_cast<RenameShapeTest&>(t);
                     test.Rename("/a.txt", "/t.txt");
                     test.Rename("/t.txt", "/A.txt");
                     test.Rename("/Dir", "/T");
                     test.Rename("/T", "/DIR");
                 },
                 {{"/A.txt", "alpha"}, {"/DIR", kDir}, {"/DIR/x.txt", "ex"}}},
        ShapeRow{"CloudFileMovedOutOfAMovedFolder",
                 {{"/a", kDir}, {"/a/x.txt", "ex"}, {"/a/y.txt", "why"}, {"/b", kDir}},
                 [](ConvergeTest& t) {
                     StandInTree& tree = static_cast<RenameShapeTest&>(t).CloudTree();
                     ASSERT_TRUE(tree.rename("/a", "c"));
                     ASSERT_TRUE(tree.move("/c/x.txt", "/b"));
                 },
                 {{"/b", kDir}, {"/b/x.txt", "ex"}, {"/c", kDir}, {"/c/y.txt", "why"}}},
        ShapeRow{"MovedIntoAFolderDeletedAndReplacedByAFileMovedOn",
                 {{"/x", kDir}, {"/x/f.txt", "eff"}, {"/docs", kDir}, {"/docs/a.txt", "alpha"}},
                 [](ConvergeTest& t) {
                     auto& test = static_cast<RenameShapeTest&>(t);
                     test.Rename("/x/f.txt", "/docs/f.txt");
                     ASSERT_TRUE(QDir(test.Local("/docs")).removeRecursively());
                     test.Write("/docs", "a file");
                     test.Rename("/docs", "/x/docs");
                 },
                 {{"/x", kDir}, {"/x/docs", "a file"}}},
        // The move goes up before the save, which follows it into the node.
        ShapeRow{"SavedThenMovedBeforeTheSaveWentUp",
                 {{"/x", kDir}, {"/x/doc.txt", "first"}},
                 [](ConvergeTest& t) {
                     auto& test = static_cast<RenameShapeTest&>(t);
                     test.Write("/x/doc.txt", "second, longer");
                     test.Rename("/x/doc.txt", "/doc.txt");
                 },
                 {{"/x", kDir}, {"/doc.txt", "second, longer"}}},
        ShapeRow{"LocalMoveWithANewName",
                 {{"/docs", kDir}, {"/docs/x.json", "{}"}, {"/archive", kDir}, {"/archive/2023", kDir}},
                 [](ConvergeTest& t) {
                     static_cast<RenameShapeTest&>(t).Rename("/docs/x.json", "/archive/2023/moved x.json");
                 },
                 {{"/docs", kDir}, {"/archive", kDir}, {"/archive/2023", kDir},
                  {"/archive/2023/moved x.json", "{}"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Letter case -----------------------------------------------------------------------------------

struct CaseRow;
class LetterCaseTest;

struct CaseRow {
    const char* name;
    Tree start;
    std::function<void(StandInTree&)> cloud; // what another device (or a crafted reply) does
    Tree end;                                // the mirror, and the cloud's usable items but `held`
    std::set<std::string> held;              // local names that differ only in case from a synced one
    std::function<void(LetterCaseTest&)> local = nullptr; // what the user does in the mirror
};

void PrintTo(const CaseRow& row, std::ostream* out) {
    *out << row.name;
}

class LetterCaseTest : public ConvergeTest, public ::testing::WithParamInterface<CaseRow> {
public:
    using ConvergeTest::Remove;
    using ConvergeTest::Rename;
    using ConvergeTest::WaitHeldBack;
    using ConvergeTest::Write;
};

TEST_P(LetterCaseTest, Converges) {
    const CaseRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(row.start));
    row.cloud(api->tree());
    // Where the mirror is to stay as it started, its look proves nothing: the wait also needs the
    // engine to have fetched the cloud's change (which holds at once where the cloud did not change).
    const quint32 changed = api->tree().version();
    if (row.local) {
        ASSERT_NO_FATAL_FAILURE(row.local(*this));
    }
    Tree synced = row.end;
    for (const std::string& path : row.held)
        synced.erase(path);
    // A node left out stays in the cloud, not in the mirror; a name held back is in neither.
    const auto cloudEnd = [&] {
        Tree cloud = Cloud();
        for (auto it = cloud.begin(); it != cloud.end();)
            it = row.end.count(it->first) ? std::next(it) : cloud.erase(it);
        return cloud;
    };
    const auto heldBack = [&] {
        for (const std::string& path : row.held) {
            if (!HeldBack(path))
                return false;
        }
        return true;
    };
    const auto done = [&] {
        return Fetched() >= changed && Mirror() == row.end && cloudEnd() == synced && heldBack();
    };
    EXPECT_TRUE(RunUntil(done)) << ::testing::PrintToString(Mirror()) << "\ncloud "
                                << ::testing::PrintToString(Cloud());
    EXPECT_EQ(Mirror(), row.end);
    EXPECT_EQ(cloudEnd(), synced);
    EXPECT_TRUE(heldBack());
    EXPECT_EQ(Checking(), 0u);
    EXPECT_EQ(Trashed(), QStringList());
    // The journal follows the cloud's letter case.
    for (const auto& [path, bytes] : synced) {
        FILE_INFO journal;
        EXPECT_TRUE(QCSyncDB::GetFileInfo(QString::fromStdString(path), journal)) << path;
        EXPECT_EQ(journal.path.toStdString(), path);
    }
}

const auto kNoCloudChange = [](StandInTree&) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, LetterCaseTest,
    ::testing::Values(
        CaseRow{"CloudFolderRenamedInCaseOnly",
                {{"/Docs", kDir}, {"/Docs/a.txt", "alpha"}},
                [](StandInTree& tree) { ASSERT_TRUE(tree.rename("/Docs", "docs")); },
                {{"/docs", kDir}, {"/docs/a.txt", "alpha"}},
                {}},
        CaseRow{"CloudFileRenamedInCaseOnly",
                {{"/Doc.txt", "alpha"}},
                [](StandInTree& tree) { ASSERT_TRUE(tree.rename("/Doc.txt", "doc.TXT")); },
                {{"/doc.TXT", "alpha"}},
                {}},
        CaseRow{"CloudTwinsInOneFolder",
                {{"/Docs", kDir}, {"/Docs/a.txt", "alpha"}},
                [](StandInTree& tree) {
                    // What the service never sends: a second folder of the name in another case.
                    ASSERT_FALSE(tree.addUnchecked("/", "DOCS", true).empty());
                    ASSERT_FALSE(tree.addUnchecked("/DOCS", "a.txt", false).empty());
                    ASSERT_FALSE(tree.addUnchecked("/DOCS", "b.txt", false).empty());
                },
                {{"/Docs", kDir}, {"/Docs/a.txt", "alpha"}},
                {}},
        CaseRow{"LocalTwinOfASyncedFile",
                {{"/Doc.txt", "alpha"}},
                kNoCloudChange,
                {{"/Doc.txt", "alpha"}, {"/doc.txt", "beta"}},
                {"/doc.txt"},
                [](LetterCaseTest& t) { t.Write("/doc.txt", "beta"); }},
        CaseRow{"LocalTwinOfASyncedFolder",
                {{"/Docs", kDir}, {"/Docs/a.txt", "alpha"}},
                kNoCloudChange,
                {{"/Docs", kDir}, {"/Docs/a.txt", "alpha"}, {"/docs", kDir}, {"/docs/a.txt", "other"},
                 {"/docs/b.txt", "bee"}},
                {"/docs", "/docs/a.txt", "/docs/b.txt"},
                [](LetterCaseTest& t) {
                    t.Write("/docs/a.txt", "other");
                    t.Write("/docs/b.txt", "bee");
                }},
        CaseRow{"LocalTwinSyncsOnceRenamed",
                {{"/Doc.txt", "alpha"}},
                kNoCloudChange,
                {{"/Doc.txt", "alpha"}, {"/notes.txt", "beta"}},
                {},
                [](LetterCaseTest& t) {
                    t.Write("/doc.txt", "beta");
                    ASSERT_NO_FATAL_FAILURE(t.WaitHeldBack("/doc.txt"));
                    t.Rename("/doc.txt", "/notes.txt");
                }},
        CaseRow{"LocalTwinSyncsOnceTheOtherIsDeleted",
                {{"/Doc.txt", "alpha"}},
                kNoCloudChange,
                {{"/doc.txt", "beta"}},
                {},
                [](LetterCaseTest& t) {
                    t.Write("/doc.txt", "beta");
                    ASSERT_NO_FATAL_FAILURE(t.WaitHeldBack("/doc.txt"));
                    t.Remove("/Doc.txt");
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// The service matches names ignoring case: the upload of a twin released by the delete of the
// synced name waits until that delete is through, or it would land in the node the delete recycles
// (and the comparison after it would take the twin itself for deleted).
TEST_F(ConvergeTest, ATwinsUploadWaitsForTheDeleteOfTheOtherName) {
    ASSERT_NO_FATAL_FAILURE(Start({{"/Doc.txt", "alpha"}}));
    standIn.addFault(
        FaultRule{"/intf.php", "File.recycle", true, Listener::Primary, 1, -1, Fault{FaultKind::Hold}});
    Write("/doc.txt", "beta");
    ASSERT_NO_FATAL_FAILURE(WaitHeldBack("/doc.txt"));
    const size_t uploads = api->calls("Sync.getAddr").size();
    Remove("/Doc.txt");
    QElapsedTimer timer;
    timer.start();
    while (standIn.heldCount() == 0 && timer.elapsed() < 60000)
        Round();
    ASSERT_EQ(standIn.heldCount(), 1);
    // Long past the settling of the twin's upload.
    for (int i = 0; i < 20; ++i)
        Round();
    EXPECT_EQ(api->calls("Sync.getAddr").size(), uploads);
    standIn.clearFaults();
    standIn.releaseHeld();
    ExpectConverged({{"/doc.txt", "beta"}});
}

// --- A folder deleted here while another device changes it ----------------------------------------

struct RaceRow {
    const char* name;
    std::function<void(StandInTree&)> elsewhere; // what another device does before the deletion
    Tree end;
};

void PrintTo(const RaceRow& row, std::ostream* out) {
    *out << row.name;
}

class FolderDeleteRaceTest : public ConvergeTest, public ::testing::WithParamInterface<RaceRow> {};

// The other device's change reaches the cloud while the delete looks at it: made before the
// deletion, a look of the engine's own could bring it down first, and the user would delete it.
TEST_P(FolderDeleteRaceTest, KeepsWhatThisDeviceNeverSaw) {
    ASSERT_NO_FATAL_FAILURE(
        Start({{"/F", kDir}, {"/F/a.txt", "alpha"}, {"/F/sub", kDir}, {"/F/sub/b.txt", "beta"}}));
    std::atomic<bool> changed{false};
    api->setScript("Incr.getIncrGlobal", [&](const RecordedRequest& request) {
        if (debugLines->waitFor(QStringLiteral("[req] delete /F: what the cloud holds"), 0) &&
            !changed.exchange(true))
            GetParam().elsewhere(api->tree());
        return api->tree().Answer(request);
    });
    ASSERT_TRUE(QDir(Local("/F")).removeRecursively());
    ExpectConverged(GetParam().end);
    EXPECT_TRUE(changed);
}

INSTANTIATE_TEST_SUITE_P(
    Races, FolderDeleteRaceTest,
    ::testing::Values(
        RaceRow{"NothingNew", [](StandInTree&) {}, {}},
        RaceRow{"AFileInASubfolder", [](StandInTree& tree) { tree.addFileBytes("/F/sub/new.txt", "new"); },
                {{"/F", kDir}, {"/F/sub", kDir}, {"/F/sub/new.txt", "new"}}},
        RaceRow{"AnEmptyFolder", [](StandInTree& tree) { tree.addFolder("/F/made"); },
                {{"/F", kDir}, {"/F/made", kDir}}},
        RaceRow{"AFileInANewFolder",
                [](StandInTree& tree) {
                    tree.addFolder("/F/new");
                    tree.addFileBytes("/F/new/x.txt", "x");
                },
                {{"/F", kDir}, {"/F/new", kDir}, {"/F/new/x.txt", "x"}}},
        // Moved within the folder: still what the user deleted.
        RaceRow{"ASubfolderRenamed", [](StandInTree& tree) { ASSERT_TRUE(tree.rename("/F/sub", "y")); }, {}},
        RaceRow{"AnEditedFile",
                [](StandInTree& tree) { tree.editFileBytes("/F/a.txt", "edited", kStandInTime + 60); },
                {{"/F", kDir}, {"/F/a.txt", "edited"}}}));

// The user deletes a subfolder, then its folder while the subfolder's check of the cloud runs:
// the end is the one of a single deletion of the folder. The file another device adds meanwhile
// comes in with that check (added before it, a look of the engine's own could show it first, and
// the deletions would take it).
TEST_F(ConvergeTest, AFolderDeletedWhileItsSubfolderIsCheckedEndsAsOneDeletion) {
    ASSERT_NO_FATAL_FAILURE(
        Start({{"/F", kDir}, {"/F/a.txt", "alpha"}, {"/F/sub", kDir}, {"/F/sub/b.txt", "beta"}}));
    std::atomic<bool> held{false};
    api->setScript("Incr.getIncrGlobal", [&](const RecordedRequest& request) {
        if (debugLines->waitFor(QStringLiteral("[req] delete /F/sub: what the cloud holds"), 0) &&
            !held.exchange(true)) {
            api->tree().addFileBytes("/F/sub/new.txt", "new");
            QDir(Local("/F")).removeRecursively();
            EXPECT_TRUE(debugLines->waitFor(QStringLiteral("[Cache] Delete: ") + Local("/F/a.txt"), 30000));
        }
        return api->tree().Answer(request);
    });
    ASSERT_TRUE(QDir(Local("/F/sub")).removeRecursively());
    ExpectConverged({{"/F", kDir}, {"/F/sub", kDir}, {"/F/sub/new.txt", "new"}});
    EXPECT_TRUE(held);
}

// The user deletes a subfolder and renames its folder, while another device moves a file of the
// folder into the subfolder: the subfolder stays for that file under the folder's new name, the
// copy held here moves into it, and the folder's old name never comes back.
TEST_F(ConvergeTest, ASubfolderKeptForAFileMovedInGoesWithItsFoldersRename) {
    ASSERT_NO_FATAL_FAILURE(
        Start({{"/F", kDir}, {"/F/a.txt", "alpha"}, {"/F/sub", kDir}, {"/F/sub/b.txt", "beta"}}));
    const size_t made = api->calls("File.createDir").size();
    std::atomic<bool> moved{false};
    api->setScript("Incr.getIncrGlobal", [&](const RecordedRequest& request) {
        if (debugLines->waitFor(QStringLiteral("[req] delete /F/sub: what the cloud holds"), 0) &&
            !moved.exchange(true)) {
            EXPECT_TRUE(api->tree().move("/F/a.txt", "/F/sub"));
        }
        return api->tree().Answer(request);
    });
    ASSERT_TRUE(QDir(Local("/F/sub")).removeRecursively());
    Rename("/F", "/G");
    ExpectConverged({{"/G", kDir}, {"/G/sub", kDir}, {"/G/sub/a.txt", "alpha"}});
    EXPECT_TRUE(moved);
    EXPECT_EQ(api->calls("File.createDir").size(), made);
}

// Another device deletes a folder that holds an editor's lock file here: the folder stays for it
// and stands in the cloud again (as a start would make it), also once the lock file goes; never
// left here as nobody's.
TEST_F(ConvergeTest, AFolderKeptForWhatItHoldsHereStandsInTheCloudToo) {
    ASSERT_NO_FATAL_FAILURE(Start({{"/x", kDir}, {"/y", kDir}}));
    Write("/x/~$f.txt", "lock");
    ASSERT_TRUE(api->tree().remove("/x"));
    ASSERT_TRUE(RoundsUntil([&] { return debugLines->waitFor(QStringLiteral("[compare] cloud deletions"), 0); },
                            true));
    Remove("/x/~$f.txt");
    ExpectConverged({{"/x", kDir}, {"/y", kDir}});
}

// A folder deleted and made again at once: the cloud's folder stays, without what it held.
TEST_F(ConvergeTest, AFolderDeletedAndMadeAgainLosesWhatItHeld) {
    ASSERT_NO_FATAL_FAILURE(Start({{"/F", kDir}, {"/F/a.txt", "alpha"}, {"/F/sub", kDir}}));
    ASSERT_TRUE(QDir(Local("/F")).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(Local("/F")));
    ExpectConverged({{"/F", kDir}});
}

// A folder deleted and another renamed to its name: the cloud ends with the other one.
TEST_F(ConvergeTest, AFolderDeletedAndAnotherRenamedToItsNameEndsWithTheOther) {
    ASSERT_NO_FATAL_FAILURE(
        Start({{"/F", kDir}, {"/F/a.txt", "alpha"}, {"/G", kDir}, {"/G/a.txt", "gamma"}, {"/G/b.txt", "beta"}}));
    ASSERT_TRUE(QDir(Local("/F")).removeRecursively());
    Rename("/G", "/F");
    ExpectConverged({{"/F", kDir}, {"/F/a.txt", "gamma"}, {"/F/b.txt", "beta"}});
}

// The same, with the rename made while the delete of F looks at the cloud, after the watcher's
// last report: the delete, finding F on disk again, first takes in what the watcher read, so the
// rename goes as a rename after the old F's delete, never as the old F kept.
TEST_F(ConvergeTest, AFolderRenamedToTheNameOfADeletedOneWhileItsDeleteIsCheckedTakesItsPlace) {
    ASSERT_NO_FATAL_FAILURE(
        Start({{"/F", kDir}, {"/F/a.txt", "alpha"}, {"/G", kDir}, {"/G/a.txt", "gamma"}, {"/G/b.txt", "beta"}}));
    std::atomic<bool> renamed{false};
    const std::shared_ptr<void> unhook(nullptr, [](void*) { g_LocalStoreMgr.SetStepHookForTests(nullptr); });
    g_LocalStoreMgr.SetStepHookForTests([&](const char* step) {
        if (std::strcmp(step, "delete checked") == 0 &&
            debugLines->waitFor(QStringLiteral("[req] delete /F: what the cloud holds"), 0) &&
            !renamed.exchange(true)) {
            EXPECT_EQ(std::rename(qPrintable(Local("/G")), qPrintable(Local("/F"))), 0) << strerror(errno);
        }
    });
    ASSERT_TRUE(QDir(Local("/F")).removeRecursively());
    ExpectConverged({{"/F", kDir}, {"/F/a.txt", "gamma"}, {"/F/b.txt", "beta"}});
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(api->fileOps().recycled("/F/a.txt"));
    EXPECT_EQ(api->calls("File.rename").size(), 1u);
}

// A folder renamed and then deleted here while the engine, held once a cloud change is fetched,
// has taken in neither report: the rename goes ahead of the delete, so the cloud's folder goes
// (the rename, gone again by the time it is taken in, is still the user's).
TEST_F(ConvergeTest, AFolderRenamedAndDeletedWhileAFetchIsHeldGoesFromTheCloud) {
    ASSERT_NO_FATAL_FAILURE(Start({{"/F", kDir},
                                   {"/F/a.txt", "alpha"},
                                   {"/F/sub", kDir},
                                   {"/F/sub/b.txt", "beta"},
                                   {"/k.txt", "kay"}}));
    std::atomic<bool> held{false};
    const std::shared_ptr<void> unhook(nullptr, [](void*) { g_LocalStoreMgr.SetStepHookForTests(nullptr); });
    g_LocalStoreMgr.SetStepHookForTests([&](const char* step) {
        if (std::strcmp(step, "tree fetched") != 0 || held.exchange(true))
            return;
        Rename("/F", "/G");
        EXPECT_TRUE(QDir(Local("/G")).removeRecursively());
        EXPECT_TRUE(debugLines->waitFor(QStringLiteral("[monitor] report 3 ") + Local("/G"), 30000));
    });
    api->tree().editFileBytes("/k.txt", "edited", kStandInTime + 60); // the change fetched
    ExpectConverged({{"/k.txt", "edited"}});
    EXPECT_TRUE(held);
}

// The same, with the watcher's reports split: the delete of F's file is taken in alone, and F is
// deleted and G renamed to its name before the watcher reads on. The file then at F's file's path
// is G's, not F's put back: it is judged only once the watcher's reports are taken in.
TEST_F(ConvergeTest, AFileAtADeletedFilesPathWhileTheWatcherHoldsARenameIsNotPutBack) {
    ASSERT_NO_FATAL_FAILURE(Start(
        {{"/F", kDir}, {"/F/a.txt", "alpha"}, {"/G", kDir}, {"/G/a.txt", "gamma"}, {"/G/b.txt", "beta"}}));
    QCFileSystemWatcher& watcher = g_LocalStoreMgr.Watcher();
    const std::shared_ptr<void> unhook(nullptr,
                                       [&watcher](void*) { watcher.SetAfterFlushHookForTests(nullptr); });
    std::atomic<bool> renamed{false};
    watcher.SetAfterFlushHookForTests([&] {
        if (!debugLines->waitFor(QStringLiteral("[monitor] report 3 ") + Local("/F/a.txt"), 0) ||
            renamed.exchange(true))
            return;
        EXPECT_TRUE(QDir(Local("/F")).removeRecursively());
        EXPECT_EQ(std::rename(qPrintable(Local("/G")), qPrintable(Local("/F"))), 0) << strerror(errno);
        // Read on once the engine has judged the delete, or begun to look at the cloud for it.
        EXPECT_TRUE(debugLines->waitFor(QStringLiteral("[req] delete /F/a.txt: "), 30000));
    });
    ASSERT_TRUE(QFile::remove(Local("/F/a.txt")));
    ExpectConverged({{"/F", kDir}, {"/F/a.txt", "gamma"}, {"/F/b.txt", "beta"}});
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(debugLines->lines(QStringLiteral("[req] delete /F/a.txt: the file is here again")).isEmpty());
    EXPECT_EQ(api->calls("File.rename").size(), 1u);
    // The fetch of this device's own changes takes the rename for what it is.
    ASSERT_TRUE(RunUntil([&] { return Fetched() == api->tree().version(); }));
    EXPECT_EQ(Mirror(), (Tree{{"/F", kDir}, {"/F/a.txt", "gamma"}, {"/F/b.txt", "beta"}}));
    EXPECT_EQ(Trashed(), QStringList());
}

// --- Deletes and saves against another device's renames and edits ----------------------------------

// Files deleted here while an upload holds the queue, one of them edited meanwhile on another
// device: the delete of the edited file is dropped and the edit comes down, the others go, and the
// whole burst costs one look at the cloud.
TEST_F(ConvergeTest, AFileDeleteKeepsAnEditMadeElsewhereMeanwhile) {
    Tree start{{"/plan.txt", "plan v1"}};
    for (int i = 0; i < 8; ++i)
        start["/old" + std::to_string(i) + ".txt"] = "old " + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(Start(start));
    api->uploads().hold("Sync.getAddr");
    Write("/big.bin", "big");
    for (int i = 0; i < 60 && !api->uploads().waitForHeld(1, 1); ++i)
        Round();
    ASSERT_TRUE(api->uploads().waitForHeld(1, 1));
    for (const auto& entry : start)
        Remove(entry.first);
    for (int i = 0; i < 5; ++i)
        Round();
    ASSERT_TRUE(api->tree().editFileBytes("/plan.txt", "plan v2 from B", kStandInTime + 60));
    const size_t looks = api->calls("Incr.getIncrGlobal").size();
    api->uploads().releaseHeld();
    ExpectConverged({{"/big.bin", "big"}, {"/plan.txt", "plan v2 from B"}});
    EXPECT_FALSE(api->fileOps().recycled("/plan.txt"));
    // The look before the deletes, and the fetch of the cloud's new version after them.
    EXPECT_LE(api->calls("Incr.getIncrGlobal").size() - looks, 3u);
}

// A new file deleted here while its upload waits, as another device makes a file of the name (in
// the same or another letter case): the delete takes only what this device saw there (nothing: its
// own file never reached the cloud), and the other device's file stays. The engine may take the
// delete in before the upload goes on, or the upload may go on first: the bytes it kept from the
// hashing never go up once the file is gone.
struct NeverSyncedRow {
    const char* name;
    const char* theirs;
    bool deleteSeenFirst;
};

class NeverSyncedDeleteTest : public ConvergeTest, public ::testing::WithParamInterface<NeverSyncedRow> {};

TEST_P(NeverSyncedDeleteTest, LeavesTheOtherDevicesFileOfTheName) {
    const NeverSyncedRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start({{"/before.txt", "before"}}));
    api->uploads().hold("Sync.getAddr");
    Write("/n.txt", "mine, never up");
    ASSERT_TRUE(RoundsUntil([&] { return api->uploads().waitForHeld(1, 1); }));
    const std::string theirs = row.theirs;
    ASSERT_FALSE(api->tree().addFileBytes(theirs, "theirs", kStandInTime + 60).empty());
    const size_t uploads = api->calls("Upload.uploadFile").size();
    Remove("/n.txt");
    const auto seen = [this](const QString& prefix) { return !debugLines->lines(prefix).isEmpty(); };
    const QString takenIn = QStringLiteral("[Cache] Delete: ") + Local("/n.txt");
    if (row.deleteSeenFirst) {
        ASSERT_TRUE(RoundsUntil([&] { return seen(takenIn); }));
    }
    api->uploads().releaseHeld();
    if (!row.deleteSeenFirst) {
        // The test makes no pass meanwhile: the upload goes on before the delete is taken in, unless
        // the engine's own tick takes it in first.
        const QDeadlineTimer deadline(60000);
        while (api->calls("Upload.uploadFile").size() == uploads &&
               !seen(QStringLiteral("[upload] /n.txt dirty")) && !seen(takenIn) && !deadline.hasExpired())
            standIn.waitForRequests(standIn.requestCount() + 1, 20);
    }
    EXPECT_TRUE(RunUntil([&] {
        return Cloud() == Tree{{"/before.txt", "before"}, {theirs, "theirs"}};
    })) << ::testing::PrintToString(Cloud());
    EXPECT_FALSE(api->fileOps().recycled(theirs));
    EXPECT_EQ(api->calls("Upload.uploadFile").size(), uploads);
    EXPECT_EQ(Mirror(), (Tree{{"/before.txt", "before"}}));
}

INSTANTIATE_TEST_SUITE_P(Names, NeverSyncedDeleteTest,
                         ::testing::Values(NeverSyncedRow{"Same", "/n.txt", true},
                                           NeverSyncedRow{"OtherCase", "/N.TXT", true},
                                           NeverSyncedRow{"SameUploadGoesOnFirst", "/n.txt", false},
                                           NeverSyncedRow{"OtherCaseUploadGoesOnFirst", "/N.TXT", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another device moves a file between this device's look at the cloud and its delete: the delete
// meets "not found", looks again, and takes the file where it is now.
TEST_F(ConvergeTest, ADeleteThatMeetsNotFoundFollowsAMoveMadeMeanwhile) {
    ASSERT_NO_FATAL_FAILURE(Start({{"/f.txt", "eff"}, {"/other", kDir}}));
    std::atomic<bool> moved{false};
    api->setScript("File.recycle", [&](const RecordedRequest& request) {
        if (!moved.exchange(true)) {
            EXPECT_TRUE(api->tree().move("/f.txt", "/other"));
        }
        return api->fileOps().Answer(request);
    });
    Remove("/f.txt");
    ExpectConverged({{"/other", kDir}});
    EXPECT_TRUE(api->fileOps().recycled("/other/f.txt"));
}

// Another device renames shared/ to shared-2024/ and moves box/ into archive/, while this device
// saves and deletes in shared/ and deletes archive/ (first, or last): the refused uploads make the
// engine fetch the cloud's changes first, and everything follows them within seconds: the saves
// land in shared-2024/, the delete takes shared-2024/f2.txt, box/ follows its move (never uploaded
// again), and nothing is shown failed.
class RenamedElsewhereTest : public ConvergeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RenamedElsewhereTest, ChangesHereFollowTheRename) {
    ASSERT_NO_FATAL_FAILURE(Start({{"/shared", kDir},
                                   {"/shared/f1.txt", "one"},
                                   {"/shared/f2.txt", "two"},
                                   {"/box", kDir},
                                   {"/box/b.txt", "bee"},
                                   {"/archive", kDir},
                                   {"/archive/old.txt", "old"}}));
    ASSERT_TRUE(api->tree().rename("/shared", "shared-2024"));
    ASSERT_TRUE(api->tree().move("/box", "/archive"));
    const qint64 began = QCClock::NowMs();
    const bool archiveFirst = GetParam();
    if (archiveFirst) {
        ASSERT_TRUE(QDir(Local("/archive")).removeRecursively());
    }
    Write("/shared/new.txt", "new");
    Write("/shared/f1.txt", "one, edited");
    Remove("/shared/f2.txt");
    if (!archiveFirst) {
        ASSERT_TRUE(QDir(Local("/archive")).removeRecursively());
    }
    ExpectConverged({{"/shared-2024", kDir},
                     {"/shared-2024/f1.txt", "one, edited"},
                     {"/shared-2024/new.txt", "new"},
                     {"/archive", kDir},
                     {"/archive/box", kDir},
                     {"/archive/box/b.txt", "bee"}});
    EXPECT_LT(QCClock::NowMs() - began, 60000);
    EXPECT_TRUE(api->fileOps().recycled("/shared-2024/f2.txt"));
    receiver.Pump();
    EXPECT_EQ(receiver.Count(QCEventBase::GlobalError), 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, RenamedElsewhereTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ArchiveDeletedFirst" : "SavesFirst"; });

// The same on a device that asked for the whole tree: the comparison that follows the rename takes
// the request in again, and the file whose delete still waits is not brought back for it.
TEST_F(ConvergeTest, AFileDeletedWhileItsFolderIsRenamedElsewhereStaysDeleted) {
    ASSERT_NO_FATAL_FAILURE(Start({{"/shared", kDir}, {"/shared/f1.txt", "one"}, {"/shared/f2.txt", "two"}}));
    VUZeroz::GetInstance()->DownloadStart(QStringLiteral("/"), QString());
    ASSERT_TRUE(RunUntil([] { return true; }));
    ASSERT_TRUE(api->tree().rename("/shared", "shared-2024"));
    Write("/shared/new.txt", "new");
    Remove("/shared/f2.txt");
    ExpectConverged(
        {{"/shared-2024", kDir}, {"/shared-2024/f1.txt", "one"}, {"/shared-2024/new.txt", "new"}});
    EXPECT_TRUE(api->fileOps().recycled("/shared-2024/f2.txt"));
}

// A deleted file put back before its delete is sent is not recycled: unchanged it is synced again,
// changed it goes up as a new version. Put back while the recycle is on its way, it goes up again.
struct PutBackRow {
    const char* name;
    bool duringRecycle; // else while the delete looks at the cloud
    std::string bytes;
};

void PrintTo(const PutBackRow& row, std::ostream* out) {
    *out << row.name;
}

class PutBackTest : public ConvergeTest, public ::testing::WithParamInterface<PutBackRow> {};

TEST_P(PutBackTest, TheUsersFileStays) {
    const PutBackRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start({{"/f.txt", "eff"}}));
    std::atomic<bool> back{false};
    const auto putBack = [&] {
        if (!back.exchange(true))
            Write("/f.txt", row.bytes);
    };
    const std::shared_ptr<void> unhook(nullptr, [](void*) { g_LocalStoreMgr.SetStepHookForTests(nullptr); });
    if (row.duringRecycle) {
        api->setScript("File.recycle", [&](const RecordedRequest& request) {
            putBack();
            return api->fileOps().Answer(request);
        });
    } else {
        g_LocalStoreMgr.SetStepHookForTests([&](const char* step) {
            if (std::strcmp(step, "delete checked") == 0)
                putBack();
        });
    }
    Remove("/f.txt");
    ExpectConverged({{"/f.txt", row.bytes}});
    EXPECT_TRUE(back);
    EXPECT_EQ(bool(api->fileOps().recycled("/f.txt")), row.duringRecycle);
}

INSTANTIATE_TEST_SUITE_P(Moments, PutBackTest,
                         ::testing::Values(PutBackRow{"UnchangedWhileLooking", false, "eff"},
                                           PutBackRow{"ChangedWhileLooking", false, "eff, edited"},
                                           PutBackRow{"WhileRecycled", true, "eff"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder whose files came down on request is deleted here while its delete waits (behind an
// upload, over a stop and a start of the sync), and another device adds a file to it meanwhile:
// the files this device deleted go, the other device's file stays and comes down, and the request
// brings back nothing that was deleted.
// The user deletes a folder that this device holds in part while its delete waits behind an upload;
// another device changes the folder before the engine's next start, which sees that change first.
struct HeldDeleteRow {
    const char* name;
    std::function<void(StandInTree&)> elsewhere;
    Tree end;
};

void PrintTo(const HeldDeleteRow& row, std::ostream* out) {
    *out << row.name;
}

class HeldFolderDeleteTest : public ConvergeTest, public ::testing::WithParamInterface<HeldDeleteRow> {};

TEST_P(HeldFolderDeleteTest, TakesWhatThisDeviceSaw) {
    api->tree().addFolder("/F");
    for (int i = 0; i < 5; ++i)
        api->tree().addFileBytes("/F/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    api->tree().addFolder("/F/sub");
    api->tree().addFileBytes("/F/sub/s.txt", "ess");
    ASSERT_TRUE(Uploaded(Cloud()));
    VUZeroz::GetInstance()->DownloadStart(QStringLiteral("/F"), QString());
    ASSERT_TRUE(RunUntil([&] { return Mirror() == Cloud(); }));
    api->uploads().hold("Sync.getAddr");
    Write("/u.txt", "u");
    for (int i = 0; i < 60 && !api->uploads().waitForHeld(1, 1); ++i)
        Round();
    ASSERT_TRUE(QDir(Local("/F")).removeRecursively());
    for (int i = 0; i < 5; ++i)
        Round();
    GetParam().elsewhere(api->tree());
    VUZeroz::GetInstance()->Request(REQUEST_STOP_SYNC);
    for (int i = 0; i < 60 && g_LocalStoreMgr.LocalStatus() != LOCAL_STATUS_STOP; ++i)
        Round();
    ASSERT_EQ(g_LocalStoreMgr.LocalStatus(), LOCAL_STATUS_STOP);
    api->uploads().releaseHeld();
    VUZeroz::GetInstance()->Request(REQUEST_START_SYNC);
    ExpectConverged(GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, HeldFolderDeleteTest,
    ::testing::Values(
        // Never seen here: it stays.
        HeldDeleteRow{"AnAdditionStays", [](StandInTree& tree) { tree.addFileBytes("/F/fromB.txt", "from B"); },
                      {{"/F", kDir}, {"/F/fromB.txt", "from B"}, {"/u.txt", "u"}}},
        // Moved within the folder: still what the user deleted.
        HeldDeleteRow{"ASubfolderRenamedGoes", [](StandInTree& tree) { ASSERT_TRUE(tree.rename("/F/sub", "y")); },
                      {{"/u.txt", "u"}}}));

// --- A rename the service refuses because the name is taken ----------------------------------------

struct TakenRow {
    const char* name;
    Tree start;                                               // in the cloud, and brought down on request
    std::string at;                                           // the first request from this path...
    std::pair<std::string, std::string> elsewhere;            // ...finds this file added by another device
    std::vector<std::pair<std::string, std::string>> renames; // the user's, in the mirror
    Tree end;                                                 // conflict copies' tags shortened to "(冲突)"
    bool facade = false;                                      // the renames are moves through the facade
    std::pair<std::string, std::string> renamedThere{};       // ...and this rename by the other device
};

void PrintTo(const TakenRow& row, std::ostream* out) {
    *out << row.name;
}

class TakenNameTest : public ConvergeTest, public ::testing::WithParamInterface<TakenRow> {};

// Another device takes the name of a rename or a move of the user's before it reaches the service.
// The refused request yields: the other device's item keeps the name, and the user's item takes a
// "冲突" name beside it, here and in the cloud. Nothing is lost, nothing comes back under a name the
// user renamed away, and nothing is shown failed (the folder was asked for, so whatever the cloud
// holds in it comes down).
TEST_P(TakenNameTest, KeepsTheUsersNames) {
    const TakenRow& row = GetParam();
    for (const auto& [path, bytes] : row.start) {
        if (bytes == kDir)
            api->tree().addFolder(path);
        else
            api->tree().addFileBytes(path, bytes);
    }
    ASSERT_TRUE(Uploaded(Cloud()));
    VUZeroz::GetInstance()->DownloadStart(QStringLiteral("/f"), QString());
    ASSERT_TRUE(RunUntil([&] { return Mirror() == row.start; })) << ::testing::PrintToString(Mirror());
    std::atomic<bool> done{false};
    const auto script = [&](const RecordedRequest& request) {
        if (request.cookie("src_name").rfind(row.at, 0) == 0 && !done.exchange(true)) {
            EXPECT_FALSE(api->tree().addFileBytes(row.elsewhere.first, row.elsewhere.second).empty());
            const auto& [from, to] = row.renamedThere;
            if (!from.empty()) {
                EXPECT_TRUE(api->tree().rename(from, to.substr(to.rfind('/') + 1)));
            }
        }
        return api->fileOps().Answer(request);
    };
    api->setScript("File.rename", script);
    api->setScript("File.move", script);
    for (const auto& [from, to] : row.renames) {
        if (row.facade) {
            const QString folder = QString::fromStdString(to.substr(0, to.rfind('/')));
            ASSERT_EQ(VUZeroz::GetInstance()->Move(QString::fromStdString(from), folder), 0);
        } else {
            ASSERT_NO_FATAL_FAILURE(Rename(from, to));
        }
    }
    ExpectConverged(row.end, WithoutConflictTags);
    EXPECT_TRUE(done);
    EXPECT_EQ(Mirror(), Cloud());
    // Settled, not shown failed.
    receiver.Pump();
    EXPECT_EQ(receiver.Count(QCEventBase::GlobalError), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Takers, TakenNameTest,
    ::testing::Values(
        // A swap through a temporary name while the other device saves the first file: its save
        // lands as a new node at the name this device has just renamed away.
        TakenRow{
            "ASwapWhileTheOtherDeviceSaves",
            {{"/f", kDir}, {"/f/a.txt", "first"}, {"/f/b.txt", "second"}},
            "/f/b.txt",
            {"/f/a.txt", "B's save"},
            {{"/f/a.txt", "/f/swap.tmp~"}, {"/f/b.txt", "/f/a.txt"}, {"/f/swap.tmp~", "/f/b.txt"}},
            {{"/f", kDir}, {"/f/a.txt", "B's save"}, {"/f/b.txt", "first"}, {"/f/a(冲突).txt", "second"}}},
        TakenRow{"AMoveIntoAFolderWhereTheNameWasTaken",
                 {{"/f", kDir}, {"/f/docs", kDir}, {"/f/docs/r.txt", "mine"}, {"/f/archive", kDir}},
                 "/f/docs/r.txt",
                 {"/f/archive/r.txt", "theirs"},
                 {{"/f/docs/r.txt", "/f/archive/r.txt"}},
                 {{"/f", kDir},
                  {"/f/docs", kDir},
                  {"/f/archive", kDir},
                  {"/f/archive/r.txt", "theirs"},
                  {"/f/archive/r(冲突).txt", "mine"}}},
        TakenRow{"AFacadeMoveIntoAFolderWhereTheNameWasTaken",
                 {{"/f", kDir}, {"/f/docs", kDir}, {"/f/docs/r.txt", "mine"}, {"/f/archive", kDir}},
                 "/f/docs/r.txt",
                 {"/f/archive/r.txt", "theirs"},
                 {{"/f/docs/r.txt", "/f/archive/r.txt"}},
                 {{"/f", kDir},
                  {"/f/docs", kDir},
                  {"/f/archive", kDir},
                  {"/f/archive/r.txt", "theirs"},
                  {"/f/archive/r(冲突).txt", "mine"}},
                 true},
        // The service moves an item under its old name: taken in the folder it goes to, the item is
        // renamed where it is first, and ends under the name the user gave it.
        TakenRow{"AMoveAndRenameWhoseOldNameIsTakenThere",
                 {{"/f", kDir}, {"/f/docs", kDir}, {"/f/docs/r.txt", "mine"}, {"/f/archive", kDir}},
                 "/f/docs/r.txt",
                 {"/f/archive/r.txt", "theirs"},
                 {{"/f/docs/r.txt", "/f/archive/s.txt"}},
                 {{"/f", kDir},
                  {"/f/docs", kDir},
                  {"/f/archive", kDir},
                  {"/f/archive/r.txt", "theirs"},
                  {"/f/archive/s.txt", "mine"}}},
        // The other device renamed the source away too (refused as gone): the comparison sets the
        // user's file aside from the new file, and the rename follows it to the "冲突" name, never
        // taking the name from the other device's file that came down there.
        TakenRow{"ARenameWhoseSourceWasRenamedAndWhoseNameWasTaken",
                 {{"/f", kDir}, {"/f/c.txt", "mine"}},
                 "/f/c.txt",
                 {"/f/r.txt", "theirs"},
                 {{"/f/c.txt", "/f/r.txt"}},
                 {{"/f", kDir}, {"/f/r.txt", "theirs"}, {"/f/r(冲突).txt", "mine"}},
                 false,
                 {"/f/c.txt", "/f/s.txt"}},
        // The other kind holds the name: the folder takes the "冲突" name, and what it holds goes
        // along.
        TakenRow{"AFolderRenamedToANameTakenByAFile",
                 {{"/f", kDir}, {"/f/X", kDir}, {"/f/X/x.txt", "ex"}},
                 "/f/X",
                 {"/f/Y", "a file"},
                 {{"/f/X", "/f/Y"}},
                 {{"/f", kDir}, {"/f/Y", "a file"}, {"/f/Y(冲突)", kDir}, {"/f/Y(冲突)/x.txt", "ex"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder renamed before its creation went (the folder operations' slots all taken): the cloud
// never had the old name, so the folder is made under the new one, with what it holds.
TEST_F(ConvergeTest, AFolderRenamedBeforeItsCreationWentIsMadeUnderTheNewName) {
    standIn.addFault(
        FaultRule{"/intf.php", "File.createDir", true, Listener::Primary, 1, -1, Fault{FaultKind::Hold}});
    FileTree end{{"/m", kDir}, {"/m/sub", kDir}, {"/m/sub/f.txt", "mine"}};
    for (int i = 0; i < WorkPools::kControlThreads - 2; ++i) {
        const std::string folder = "/busy" + std::to_string(i);
        QDir().mkpath(Local(folder));
        end[folder] = kDir;
    }
    ASSERT_TRUE(RoundsUntil([&] { return standIn.heldCount() == WorkPools::kControlThreads - 2; }));
    QDir().mkpath(Local("/n/sub"));
    Write("/n/sub/f.txt", "mine");
    const auto waits = [&](const char* path) {
        bool found = false;
        OnEngine([&] {
            PendingChanges& pending = g_LocalStoreMgr.PendingForTests();
            found = pending.FindPath(QString::fromUtf8(path)) != pending.end();
        });
        return found;
    };
    ASSERT_TRUE(RoundsUntil([&] { return waits("/n/sub/f.txt"); }));
    ASSERT_NO_FATAL_FAILURE(Rename("/n", "/m"));
    ASSERT_TRUE(RoundsUntil([&] {
        FileInfo entry;
        bool taken = false;
        OnEngine([&] { taken = g_LocalStoreMgr.Cache().GetBaseInfo(Local("/m"), entry); });
        return taken;
    }));
    standIn.clearFaults();
    standIn.releaseHeld();
    ExpectConverged(end);
    EXPECT_EQ(api->calls("File.createDir").size(), end.size() - 1) << "one creation per folder, none refused";
}

// The stand-in keeps names unique within a folder whatever their case, as the service does.
TEST(StandInNames, AreUniqueRegardlessOfCase) {
    StandInTree tree;
    ASSERT_FALSE(tree.addFolder("/Docs").empty());
    EXPECT_TRUE(tree.addFolder("/docs").empty());
    EXPECT_TRUE(tree.addFile("/DOCS", 1, "h").empty());
    ASSERT_FALSE(tree.addFolder("/other").empty());
    ASSERT_FALSE(tree.addFile("/other/docs", 1, "h").empty());
    EXPECT_FALSE(tree.rename("/other", "DOCS"));
    EXPECT_FALSE(tree.move("/other/docs", "/"));
    EXPECT_TRUE(tree.rename("/Docs", "docs")); // the case of its own name
    EXPECT_TRUE(tree.node("/DoCs"));
    EXPECT_EQ(tree.node("/DoCs")->name, "docs");
}

} // namespace
