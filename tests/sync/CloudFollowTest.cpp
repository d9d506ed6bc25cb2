// What another device does in the cloud to items this device placed there itself, against the
// stand-in with the real watcher: its deletion of this device's own uploads, renames and moves
// reaches the mirror (as any cloud deletion, its mass held), its moves onto names this device's own
// items hold are followed without leaving an untracked copy, and a folder replaced here by a file
// of its name (or the other way round) keeps its name.
#include "ConvergeFixture.h"

#include "support/DriverTestSupport.h"
#include "support/StandInDownloads.h"

#include "common/CommonDef.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/VUZeroz.h"

#include <QDir>

#include <atomic>
#include <functional>
#include <string>

namespace {

using Tree = FileTree;

const std::string& kDir = kTreeDir;

// Runs `change` in the stand-in right before it answers the first fetch of changes that comes
// once `ready` holds: that fetch is the first to see what this device did, together with `change`.
class ElsewhereTest : public ConvergeTest {
protected:
    void BeforeNextFetch(std::function<bool()> ready, std::function<void(StandInTree&)> change) {
        api->setScript("Incr.getIncrGlobal", [this, ready, change](const RecordedRequest& request) {
            if (!changed && ready()) {
                change(api->tree());
                changed = true;
            }
            return api->tree().Answer(request);
        });
    }
    bool InCloud(const std::string& path) { return bool(api->tree().node(path, false)); }
    // Once the change is made, the mirror and the cloud end as given, stay so through some more
    // looks, and the private trash holds `trashed`.
    void ExpectSettled(const Tree& mirror, const Tree& cloud, const QStringList& trashed) {
        EXPECT_TRUE(RunUntil([&] { return changed && Mirror() == mirror && Cloud() == cloud; }))
            << "mirror " << ::testing::PrintToString(Mirror()) << "\ncloud "
            << ::testing::PrintToString(Cloud());
        for (int i = 0; i < 5; ++i)
            Round(true);
        EXPECT_TRUE(RunUntil([] { return true; }));
        EXPECT_EQ(Mirror(), mirror);
        EXPECT_EQ(Cloud(), cloud);
        EXPECT_EQ(Trashed(), trashed);
    }
    void ExpectNothingShownFailed() {
        receiver.Pump();
        EXPECT_EQ(receiver.Count(QCEventBase::GlobalError), 0);
    }
    std::atomic<bool> changed{false};
};

// --- A deletion elsewhere of what this device placed --------------------------------------------

struct OwnRow {
    const char* name;
    Tree start;
    std::string moved;  // this device renames or moves it to `placed`; "": writes `bytes` there
    std::string placed; // the other device deletes `deleted` once `placed` is in the cloud
    std::string bytes;
    std::string deleted; // this device's copy of it goes to the private trash
    Tree end;
};

void PrintTo(const OwnRow& row, std::ostream* out) {
    *out << row.name;
}

class OwnItemDeletedElsewhereTest : public ElsewhereTest, public ::testing::WithParamInterface<OwnRow> {};

TEST_P(OwnItemDeletedElsewhereTest, LeavesThisDeviceToo) {
    const OwnRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(row.start));
    // Whatever this device asked for comes down and follows the cloud.
    VUZeroz::GetInstance()->DownloadStart(QStringLiteral("/"), QString());
    const QString all = VUZeroz::GetInstance()->GetCachePath(QStringLiteral("/"));
    ASSERT_TRUE(RunUntil([&] { return g_LocalStoreMgr.IsDownloadRequested(all); }));
    ASSERT_TRUE(RunUntil([] { return true; })); // (the request is taken in one turn of the engine)
    BeforeNextFetch([&] { return InCloud(row.placed); },
                    [&](StandInTree& tree) { ASSERT_TRUE(tree.remove(row.deleted)); });
    if (row.moved.empty())
        Write(row.placed, row.bytes);
    else
        Rename(row.moved, row.placed);
    ExpectSettled(row.end, row.end, {QString::fromStdString(row.deleted)});
}

// The second file's bytes are in the cloud already: the upload registers them at once.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Roads, OwnItemDeletedElsewhereTest, ::testing::Values(
    OwnRow{"ANewFileItUploaded", {{"/d", kDir}}, "", "/d/g.txt", "gee", "/d/g.txt", {{"/d", kDir}}},
    OwnRow{"AFileItRegisteredByItsContent", {{"/a.txt", "same"}}, "", "/g.txt", "same", "/g.txt",
           {{"/a.txt", "same"}}},
    OwnRow{"AFileItRenamed", {{"/f.txt", "eff"}}, "/f.txt", "/g.txt", "", "/g.txt", {}},
    OwnRow{"AFileItMoved", {{"/f.txt", "eff"}, {"/d", kDir}}, "/f.txt", "/d/f.txt", "", "/d/f.txt",
           {{"/d", kDir}}},
    OwnRow{"AFileOfAFolderItRenamed", {{"/x", kDir}, {"/x/f.txt", "eff"}, {"/x/k.txt", "kay"}}, "/x", "/y",
           "", "/y/f.txt", {{"/y", kDir}, {"/y/k.txt", "kay"}}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Another device renames a folder and deletes a file in it, both before this device looks.
TEST_F(ElsewhereTest, AFileDeletedInAFolderRenamedElsewhereGoesToo) {
    ASSERT_NO_FATAL_FAILURE(Start({{"/x", kDir}, {"/x/f.txt", "eff"}, {"/x/k.txt", "kay"}}));
    ASSERT_TRUE(api->tree().rename("/x", "y"));
    ASSERT_TRUE(api->tree().remove("/y/f.txt"));
    changed = true;
    const Tree end{{"/y", kDir}, {"/y/k.txt", "kay"}};
    ExpectSettled(end, end, {QStringLiteral("/y/f.txt")});
}

// This device asked for one folder of a folder another device made, so it holds that folder in
// part, and it took the watcher's report of the folders the request made before the download
// ended. The other device renames the folder: it follows here, and a file made in it goes up there.
TEST_F(ElsewhereTest, AFolderHeldInPartFollowsARenameMadeElsewhere) {
    for (const char* folder : {"/d", "/d/sub"})
        api->tree().addFolder(folder);
    api->tree().addFileBytes("/d/a.txt", "alpha");
    api->tree().addFileBytes("/d/sub/c.txt", "cee");
    const auto shown = [&](const std::string& path, FILE_STATUS status) {
        FileInfo entry;
        return g_LocalStoreMgr.Cache().GetBaseInfo(Local(path), entry) && entry.status == quint32(status);
    };
    ASSERT_TRUE(RunUntil([&] { return shown("/d/sub/c.txt", FILE_STATUS_NOT_DOWN); }));
    standIn.addFault(FaultRule{"/intf.php", StandInDownloads::kBlockMethod, true, Listener::Primary, 1, 1,
                               Fault{FaultKind::Hold}});
    ASSERT_TRUE(VUZeroz::GetInstance()->DownloadStart(QStringLiteral("/d/sub"), QString()));
    QElapsedTimer timer;
    timer.start();
    while (!(standIn.heldCount() == 1 && shown("/d", FILE_STATUS_SYNCED)) && timer.elapsed() < 60000)
        Round();
    ASSERT_EQ(standIn.heldCount(), 1);
    standIn.releaseHeld();
    ASSERT_TRUE(RunUntil([&] { return shown("/d/sub/c.txt", FILE_STATUS_SYNCED); }));

    ASSERT_TRUE(api->tree().rename("/d", "e"));
    changed = true;
    const Tree cloud{{"/e", kDir}, {"/e/a.txt", "alpha"}, {"/e/sub", kDir}, {"/e/sub/c.txt", "cee"}};
    ExpectSettled({{"/e", kDir}, {"/e/sub", kDir}, {"/e/sub/c.txt", "cee"}}, cloud, {});
    Write("/e/sub/new.txt", "new");
    Tree withNew = cloud;
    withNew["/e/sub/new.txt"] = "new";
    EXPECT_TRUE(Uploaded(withNew)) << ::testing::PrintToString(Cloud());
}

// Another device deletes the files this device has just uploaded, before this device saw them in a
// fetch: the deletion is held and asked about, as any mass deletion in the cloud.
TEST_F(ElsewhereTest, AMassDeletionOfItsOwnUploadsIsHeld) {
    ASSERT_NO_FATAL_FAILURE(Start({{"/many", kDir}}));
    Tree many{{"/many", kDir}};
    for (int i = 0; i < 120; ++i)
        many["/many/f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
    BeforeNextFetch([&] { return Cloud() == many; },
                    [&](StandInTree& tree) {
                        for (const auto& [path, bytes] : many)
                            ASSERT_TRUE(bytes == kDir || tree.remove(path));
                    });
    for (const auto& [path, bytes] : many) {
        if (bytes != kDir)
            Write(path, bytes);
    }
    const auto held = [] { return VUZeroz::GetInstance()->Status().error_type == SYNC_ERROR::MassDelete; };
    QElapsedTimer timer;
    timer.start();
    while (!held() && timer.elapsed() < 60000)
        Round(true);
    EXPECT_TRUE(held());
    EXPECT_TRUE(changed);
    EXPECT_EQ(Mirror(), many);
    EXPECT_EQ(Trashed(), QStringList());
}

// Another device moves a file away while this device's save of it goes up: the save makes a new
// file at the old name, which no later comparison takes for the moved one. The moved file is still
// one this device holds: it comes down where it went.
TEST_F(ElsewhereTest, ASaveOfAFileMovedElsewhereStaysAtItsName) {
    ASSERT_NO_FATAL_FAILURE(Start({{"/doc.txt", "doc"}, {"/docs", kDir}}));
    BeforeNextFetch([] { return g_LocalStoreMgr.UploadCount() != 0; },
                    [](StandInTree& tree) { ASSERT_TRUE(tree.move("/doc.txt", "/docs")); });
    Write("/doc.txt", "saved here");
    const Tree end{{"/doc.txt", "saved here"}, {"/docs", kDir}, {"/docs/doc.txt", "doc"}};
    ASSERT_TRUE(Uploaded(end)) << ::testing::PrintToString(Cloud());
    ASSERT_TRUE(g_LocalStoreMgr.CompareAllForTests());
    ExpectSettled(end, end, {});
}

// --- A move here refused for what another device did ---------------------------------------------

struct RefusedMoveRow {
    const char* name;
    std::function<void(StandInTree&)> elsewhere; // made right before this device's move arrives
    std::string from;                            // this device's rename or move
    std::string to;
    Tree end;
};

void PrintTo(const RefusedMoveRow& row, std::ostream* out) {
    *out << row.name;
}

class RefusedMoveTest : public ElsewhereTest, public ::testing::WithParamInterface<RefusedMoveRow> {};

// The service refuses the move (its source or its target folder is gone): this device's user's
// move still stands, in the cloud as on disk, nothing comes back under the old name (also where
// this device follows every file), and nothing is shown failed.
TEST_P(RefusedMoveTest, EndsWhereTheUserPutIt) {
    const RefusedMoveRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        Start({{"/x", kDir}, {"/x/f.txt", "eff"}, {"/x/k.txt", "kay"}, {"/y", kDir}, {"/z", kDir}}));
    // Whatever this device asked for follows the cloud: nothing comes down at the old name.
    VUZeroz::GetInstance()->DownloadStart(QStringLiteral("/"), QString());
    const QString all = VUZeroz::GetInstance()->GetCachePath(QStringLiteral("/"));
    ASSERT_TRUE(RunUntil([&] { return g_LocalStoreMgr.IsDownloadRequested(all); }));
    ASSERT_TRUE(RunUntil([] { return true; })); // (the request is taken in one turn of the engine)
    for (const char* method : {"File.move", "File.rename"}) {
        api->setScript(method, [this, &row](const RecordedRequest& request) {
            if (!changed.exchange(true))
                row.elsewhere(api->tree());
            return api->fileOps().Answer(request);
        });
    }
    Rename(row.from, row.to);
    ExpectSettled(row.end, row.end, {});
    for (const auto& [path, bytes] : row.end) {
        FileInfo entry;
        EXPECT_TRUE(g_LocalStoreMgr.Cache().GetBaseInfo(Local(path), entry) && entry.status == FILE_STATUS_SYNCED)
            << path;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Moves, RefusedMoveTest, ::testing::Values(
    RefusedMoveRow{"SourceDeleted", [](StandInTree& tree) { ASSERT_TRUE(tree.remove("/x/f.txt")); },
                   "/x/f.txt", "/y/f.txt", {{"/x", kDir}, {"/x/k.txt", "kay"}, {"/y", kDir}, {"/y/f.txt", "eff"},
                   {"/z", kDir}}},
    RefusedMoveRow{"SourceMoved", [](StandInTree& tree) { ASSERT_TRUE(tree.move("/x/f.txt", "/z")); },
                   "/x/f.txt", "/y/f.txt", {{"/x", kDir}, {"/x/k.txt", "kay"}, {"/y", kDir}, {"/y/f.txt", "eff"},
                   {"/z", kDir}}},
    RefusedMoveRow{"SourceFolderRenamed", [](StandInTree& tree) { ASSERT_TRUE(tree.rename("/x", "w")); },
                   "/x/f.txt", "/y/f.txt", {{"/w", kDir}, {"/w/k.txt", "kay"}, {"/y", kDir}, {"/y/f.txt", "eff"},
                   {"/z", kDir}}},
    RefusedMoveRow{"TargetFolderRenamed", [](StandInTree& tree) { ASSERT_TRUE(tree.rename("/y", "v")); },
                   "/x/f.txt", "/y/f.txt", {{"/x", kDir}, {"/x/k.txt", "kay"}, {"/v", kDir}, {"/v/f.txt", "eff"},
                   {"/z", kDir}}},
    RefusedMoveRow{"TargetFolderDeleted", [](StandInTree& tree) { ASSERT_TRUE(tree.remove("/y")); },
                   "/x/f.txt", "/y/f.txt", {{"/x", kDir}, {"/x/k.txt", "kay"}, {"/y", kDir}, {"/y/f.txt", "eff"},
                   {"/z", kDir}}},
    RefusedMoveRow{"FolderRenamedOnBoth", [](StandInTree& tree) { ASSERT_TRUE(tree.rename("/x", "a")); },
                   "/x", "/b", {{"/b", kDir}, {"/b/f.txt", "eff"}, {"/b/k.txt", "kay"}, {"/y", kDir}, {"/z", kDir}}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// --- A move elsewhere onto a name this device's own item holds ------------------------------------

struct TakenRow {
    const char* name;
    Tree start;                                  // synced here first
    std::string own;                             // then this device makes a file here, uploaded
    bool seenFirst;                              // this device fetched its file before the moves
    std::function<void(StandInTree&)> elsewhere; // the other device's moves
    Tree end;                                    // in the cloud and, with `notDown` left out, here
    std::string notDown = "";                    // the cloud's item this device has no copy of
    QStringList trashed = {};
};

void PrintTo(const TakenRow& row, std::ostream* out) {
    *out << row.name;
}

class MovedOntoATakenNameTest : public ElsewhereTest, public ::testing::WithParamInterface<TakenRow> {};

// A rename of the other device's was refused for a name this device had just taken; it put this
// device's item aside in the cloud and renamed again.
std::function<void(StandInTree&)> AsideThenRename(const std::string& from, const std::string& to) {
    return [from, to](StandInTree& tree) {
        ASSERT_TRUE(tree.rename("/" + to, to + "(冲突-A)"));
        ASSERT_TRUE(tree.rename("/" + from, to));
    };
}

std::function<void(StandInTree&)> DeletedAndMovedOnto(const std::string& deleted, const std::string& moved) {
    return [deleted, moved](StandInTree& tree) {
        ASSERT_TRUE(tree.remove(deleted));
        ASSERT_TRUE(tree.move(moved, deleted.substr(0, deleted.rfind('/'))));
    };
}

std::function<void(StandInTree&)> Swapped(const std::string& a, const std::string& b) {
    return [a, b](StandInTree& tree) {
        ASSERT_TRUE(tree.rename("/" + a, "t"));
        ASSERT_TRUE(tree.rename("/" + b, a));
        ASSERT_TRUE(tree.rename("/t", b));
    };
}

TEST_P(MovedOntoATakenNameTest, FollowsAndKeepsEverything) {
    const TakenRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(row.start));
    if (!row.seenFirst)
        BeforeNextFetch([&] { return InCloud(row.own); }, row.elsewhere);
    if (!row.own.empty())
        Write(row.own, "mine");
    if (row.seenFirst) {
        ASSERT_TRUE(RunUntil(
            [&] { return (row.own.empty() || InCloud(row.own)) && Fetched() == api->tree().version(); }));
        row.elsewhere(api->tree());
        changed = true;
    }
    Tree mirror = row.end;
    mirror.erase(row.notDown);
    ExpectSettled(mirror, row.end, row.trashed);
    ExpectNothingShownFailed();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Moves, MovedOntoATakenNameTest, ::testing::Values(
    TakenRow{"AFileRenamedOntoItsNewFile", {{"/x.txt", "ex"}}, "/y.txt", true,
             AsideThenRename("x.txt", "y.txt"), {{"/y.txt", "ex"}, {"/y.txt(冲突-A)", "mine"}}},
    // Its new file's node is not in its tree yet: the content tells the node, and the copy follows
    // it as above, never to the trash nor "not down".
    TakenRow{"AFileRenamedOntoANewFileItHasNotSeen", {{"/x.txt", "ex"}}, "/y.txt", false,
             AsideThenRename("x.txt", "y.txt"), {{"/y.txt", "ex"}, {"/y.txt(冲突-A)", "mine"}}},
    TakenRow{"AFolderRenamedOntoItsNewFile", {{"/X", kDir}, {"/X/x.txt", "ex"}}, "/Y", true,
             AsideThenRename("X", "Y"), {{"/Y", kDir}, {"/Y/x.txt", "ex"}, {"/Y(冲突-A)", "mine"}}},
    // Two changes of one path here, its file to the trash and the moved file in its place: neither
    // is taken for the user's.
    TakenRow{"AFileMovedOntoADeletedFilesName",
             {{"/x", kDir}, {"/x/g.txt", "gee"}, {"/y", kDir}, {"/y/g.txt", "old"}}, "", true,
             DeletedAndMovedOnto("/y/g.txt", "/x/g.txt"), {{"/x", kDir}, {"/y", kDir}, {"/y/g.txt", "gee"}}, "",
             {QStringLiteral("/y/g.txt")}},
    TakenRow{"TwoNamesSwapped", {{"/a.txt", "first"}, {"/b.txt", "second"}}, "", true,
             Swapped("a.txt", "b.txt"), {{"/a.txt", "second"}, {"/b.txt", "first"}}},
    TakenRow{"TwoFoldersSwapped", {{"/A", kDir}, {"/A/x.txt", "ax"}, {"/B", kDir}, {"/B/y.txt", "by"}}, "",
             true, Swapped("A", "B"), {{"/A", kDir}, {"/A/y.txt", "by"}, {"/B", kDir}, {"/B/x.txt", "ax"}}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Both devices make the same rename, the other's first: this device's waits while the fetch that
// brings the other's is on its way. The comparison follows it onto the name the file has here
// already, which is then no rename to send.
TEST_F(ElsewhereTest, TheSameRenameOnBothDevicesIsNoRequestHere) {
    ASSERT_NO_FATAL_FAILURE(Start({{"/g.txt", "gee"}}));
    const size_t renames = api->calls("File.rename").size();
    ASSERT_TRUE(api->tree().rename("/g.txt", "r.txt"));
    changed = true;
    standIn.addFault(
        FaultRule{"/intf.php", "Incr.getIncrGlobal", true, Listener::Primary, 1, 1, Fault{FaultKind::Hold}});
    QElapsedTimer timer;
    timer.start();
    while (standIn.heldCount() == 0 && timer.elapsed() < 60000)
        Round(true);
    ASSERT_EQ(standIn.heldCount(), 1);
    Rename("/g.txt", "/r.txt");
    size_t waiting = 0;
    ASSERT_TRUE(WaitUntil([&] {
        g_LocalStoreMgr.CallForTests([&] { waiting = g_LocalStoreMgr.PendingForTests().size(); });
        return waiting == 1;
    }));
    standIn.releaseHeld();
    ExpectSettled({{"/r.txt", "gee"}}, {{"/r.txt", "gee"}}, {});
    ExpectNothingShownFailed();
    EXPECT_EQ(api->calls("File.rename").size(), renames);
}

// --- A kind changed here ---------------------------------------------------------------------------

struct KindRow {
    const char* name;
    Tree start;
    std::function<void(ConvergeTest&)> here;
    Tree end;
};

void PrintTo(const KindRow& row, std::ostream* out) {
    *out << row.name;
}

class KindChangedHereTest : public ConvergeTest, public ::testing::WithParamInterface<KindRow> {
public:
    using ConvergeTest::api;
    using ConvergeTest::Local;
    using ConvergeTest::Remove;
    using ConvergeTest::RoundsUntil;
    using ConvergeTest::standIn;
    using ConvergeTest::Write;
};

// The cloud still holds what this device synced: the change is this device's to send, never a
// change of kind made in the cloud, also for a comparison of the whole tree that comes while the
// delete of the old item looks at the cloud (as one that a refused upload starts).
TEST_P(KindChangedHereTest, KeepsItsName) {
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().start));
    standIn.addFault(
        FaultRule{"/intf.php", "Incr.getIncrGlobal", true, Listener::Primary, 1, 1, Fault{FaultKind::Hold}});
    GetParam().here(*this);
    QElapsedTimer timer;
    timer.start();
    while (standIn.heldCount() == 0 && timer.elapsed() < 60000)
        Round();
    ASSERT_EQ(standIn.heldCount(), 1);
    ASSERT_TRUE(g_LocalStoreMgr.CompareAllForTests());
    standIn.releaseHeld();
    ExpectConverged(GetParam().end, WithoutConflictTags);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KindChangedHereTest,
    ::testing::Values(
        KindRow{"AFolderReplacedByAFile",
                {{"/y1", kDir}, {"/y1/a.txt", "alpha"}},
                [](ConvergeTest& t) {
                    auto& test = static_cast<KindChangedHereTest&>(t);
                    ASSERT_TRUE(QDir(test.Local("/y1")).removeRecursively());
                    test.Write("/y1", "now a file");
                },
                {{"/y1", "now a file"}}},
        // Another device moved a file into the folder, fetched here once the folder is a file: the
        // copy follows once the folder is back, never left behind at its old name nor fetched again.
        KindRow{"AFolderReplacedByAFileWhileAFileMovesIn",
                {{"/y1", kDir}, {"/y1/a.txt", "alpha"}, {"/m", kDir}, {"/m/f.txt", "eff"}},
                [](ConvergeTest& t) {
                    auto& test = static_cast<KindChangedHereTest&>(t);
                    ASSERT_TRUE(test.api->tree().move("/m/f.txt", "/y1"));
                    ASSERT_TRUE(test.RoundsUntil([&] { return test.standIn.heldCount() == 1; }, true));
                    ASSERT_TRUE(QDir(test.Local("/y1")).removeRecursively());
                    test.Write("/y1", "now a file");
                },
                {{"/m", kDir}, {"/y1", kDir}, {"/y1/f.txt", "eff"}, {"/y1(冲突)", "now a file"}}},
        KindRow{"AFileReplacedByAFolder",
                {{"/y1", "a file"}},
                [](ConvergeTest& t) {
                    auto& test = static_cast<KindChangedHereTest&>(t);
                    test.Remove("/y1");
                    test.Write("/y1/a.txt", "alpha");
                },
                {{"/y1", kDir}, {"/y1/a.txt", "alpha"}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
