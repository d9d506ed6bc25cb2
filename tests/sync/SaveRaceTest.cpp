// Two saves of one file, one here and one on another device (made through the stand-in's API),
// while the upload of the save here is under way: neither is lost. A save beaten to the cloud by
// the other device's version stays beside that version as a "冲突" copy, which goes up, and that
// version comes down in its place; a save that lands right after the other version is told to the
// user, and the other version stays in the file's history. The save here goes by each road an
// upload can take: written in place, through a temporary file renamed over the file, a new file
// where the cloud holds one this device never downloaded, a new file of a name the other device
// makes at the same time (also in another letter case), a new file made while the sync was stopped.
#include "ConvergeFixture.h"

#include "common/QCEventBase.h"

#include <algorithm>
#include <cstdio>

namespace {

using Tree = FileTree;

constexpr unsigned kOtherSaveTime = kStandInTime + 60;

// The path of the one item of `tree` that is a conflict copy of `path`, "" when there is none.
std::string CopyOf(const Tree& tree, const std::string& path) {
    const size_t dot = path.rfind('.');
    const std::string stem = path.substr(0, dot) + "(冲突-";
    std::string copy;
    for (const auto& entry : tree) {
        if (entry.first.compare(0, stem.size(), stem) == 0) {
            EXPECT_TRUE(copy.empty()) << "two copies: " << copy << ", " << entry.first;
            copy = entry.first;
        }
    }
    return copy;
}

// How the save here reaches the engine.
enum class Road {
    InPlace,   // written over the synced file
    FirstFile, // written over the first file of an empty cloud, before the engine fetched again
    Temporary, // written to "<name>.tmp" and renamed over the synced file
    NotDown,   // a new file where the cloud holds one this device never downloaded
    BothNew,   // a new file while the other device makes one of the name (`first` non-empty: a
               // file synced before, so that the engine's tree has a sync point, and everything
               // asked for)
    Stopped,   // a new file while the sync is stopped and the other device makes one of the name:
               // the comparison at the start finds both
};

const std::string kSyncedBefore = "/before.txt";

struct RaceRow {
    const char* name;
    std::string path;
    std::string first;             // what both devices hold at the start
    std::string here;              // the save on this device
    std::string there;             // the other device's save
    std::string held;              // the upload's request during which the other device saves; "": before it
    bool serviceHoldsHere = false; // the upload info places the save at once
    Road road = Road::InPlace;
    std::string otherPath = {}; // the other device's name of the file, when it differs in letter case
    const std::string& Other() const { return otherPath.empty() ? path : otherPath; }
};

void PrintTo(const RaceRow& row, std::ostream* out) {
    *out << row.name;
}

class SaveRaceTest : public ConvergeTest {
protected:
    // Rounds that never ask for the cloud's version (a fetch would find the other device's save on
    // its own, before the upload here looks), until `done` holds.
    bool RoundUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            Round();
        }
        return true;
    }
    // What both devices hold before the saves.
    void Begin(const RaceRow& row) {
        if (row.road == Road::InPlace || row.road == Road::Temporary) {
            ASSERT_NO_FATAL_FAILURE(Start({{row.path, row.first}}));
        } else if (row.road == Road::FirstFile) {
            // The engine's tree of an empty cloud has no sync point: its looks list the whole tree.
            Write(row.path, row.first);
            ASSERT_TRUE(RoundUntil([&] { return Cloud() == Tree{{row.path, row.first}} && Idle(); }));
        } else if (row.road == Road::NotDown) {
            // Listed here, never downloaded: the other device's version is the cloud's from the start.
            ASSERT_FALSE(api->tree().addFileBytes(row.Other(), row.there, kOtherSaveTime).empty());
            ASSERT_TRUE(Uploaded({{row.Other(), row.there}}));
            ASSERT_EQ(Mirror(), Tree());
        } else if (row.road == Road::Stopped) {
            // Asked for everything: the other device's file comes down once the comparison kept
            // the save beside it.
            VUZeroz::GetInstance()->DownloadStart(QStringLiteral("/"), QString());
            const QString all = VUZeroz::GetInstance()->GetCachePath(QStringLiteral("/"));
            ASSERT_TRUE(RoundUntil([&] { return g_LocalStoreMgr.IsDownloadRequested(all); }));
            VUZeroz::GetInstance()->Request(REQUEST_STOP_SYNC);
            ASSERT_TRUE(RoundUntil([] { return g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_STOP; }));
        } else if (!row.first.empty()) {
            ASSERT_NO_FATAL_FAILURE(Start({{kSyncedBefore, row.first}}));
            // Asked for everything: what the cloud gets comes down, each file once.
            VUZeroz::GetInstance()->DownloadStart(QStringLiteral("/"), QString());
            const QString all = VUZeroz::GetInstance()->GetCachePath(QStringLiteral("/"));
            ASSERT_TRUE(RoundUntil([&] { return g_LocalStoreMgr.IsDownloadRequested(all); }));
        }
    }
    // Saves `here` at `path` by the row's road while the other device saves `there`: once the save
    // here is taken in, before its upload begins, when `held` is empty (the core's clock stands
    // still until then, and the engine, busy, leaves the cloud's news for later), else while the
    // upload's first request of the method `held` is held.
    void RaceSaves(const RaceRow& row) {
        const std::string& path = row.path;
        const std::string& held = row.held;
        if (!held.empty())
            api->uploads().hold(held);
        if (row.road == Road::Temporary) {
            Write(path + ".tmp", row.here);
            // As editors save: the temporary file replaces the file in one step.
            ASSERT_EQ(
                std::rename(Local(path + ".tmp").toUtf8().constData(), Local(path).toUtf8().constData()), 0);
        } else {
            Write(path, row.here);
        }
        if (row.road == Road::NotDown)
            return; // the other version is there already
        if (row.road == Road::Stopped) {
            ASSERT_FALSE(api->tree().addFileBytes(row.Other(), row.there, kOtherSaveTime).empty());
            VUZeroz::GetInstance()->Request(REQUEST_START_SYNC);
            return;
        }
        if (held.empty()) {
            const auto taken = [&] {
                bool found = false;
                OnEngine([&] {
                    auto& pending = g_LocalStoreMgr.PendingForTests();
                    found = pending.FindPath(QString::fromStdString(path)) != pending.end();
                });
                return found;
            };
            ASSERT_TRUE(WaitUntil(taken, 0, 30000)) << path;
        } else {
            ASSERT_TRUE(RoundUntil([&] { return api->uploads().waitForHeld(1, 1); })) << held;
        }
        if (row.road == Road::BothNew)
            ASSERT_FALSE(api->tree().addFileBytes(row.Other(), row.there, kOtherSaveTime).empty());
        else
            ASSERT_TRUE(api->tree().editFileBytes(path, row.there, kOtherSaveTime));
        api->uploads().releaseHeld();
    }
};

// --- Beaten to the cloud -----------------------------------------------------------------------

class SaveBeatenTest : public SaveRaceTest, public ::testing::WithParamInterface<RaceRow> {};

TEST_P(SaveBeatenTest, TheOtherVersionStaysAndTheSaveHereGoesBesideIt) {
    const RaceRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Begin(row));
    if (row.serviceHoldsHere)
        api->uploads().seedContent(row.here);
    ASSERT_NO_FATAL_FAILURE(RaceSaves(row));
    // Until the save is beside the other version, or over it.
    ASSERT_TRUE(RoundUntil([&] {
        const Tree cloud = Cloud();
        return !CopyOf(cloud, row.path).empty() || cloud.count(row.Other()) == 0 ||
               cloud.at(row.Other()) == row.here;
    }));
    const std::string copy = CopyOf(Cloud(), row.path);
    ASSERT_FALSE(copy.empty()) << ::testing::PrintToString(Cloud());
    Tree end{{row.Other(), row.there}, {copy, row.here}};
    if (row.road == Road::BothNew && !row.first.empty())
        end[kSyncedBefore] = row.first;
    ExpectConverged(end);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, SaveBeatenTest,
    ::testing::Values(
        RaceRow{"BlocksGoingUp", "/big.bin", BigBytes('a'), BigBytes('b'), BigBytes('c'), "Upload.block"},
        RaceRow{"OneRequest", "/plan.txt", "plan v1", "plan v2 here", "plan v2 from B", ""},
        RaceRow{"ContentTheServiceHolds", "/plan.txt", "plan v1", "plan v0", "plan v2 from B", "", true},
        RaceRow{"TemporaryFile", "/plan.txt", "plan v1", "plan v2 here", "plan v2 from B", "", false,
                Road::Temporary},
        RaceRow{"TemporaryFileBlocks", "/big.bin", BigBytes('a'), BigBytes('b'), BigBytes('c'),
                "Upload.block", false, Road::Temporary},
        RaceRow{"NoSyncPointYet", "/big.bin", BigBytes('a'), BigBytes('b'), BigBytes('c'), "Upload.block",
                false, Road::FirstFile},
        RaceRow{"NotDown", "/plan.txt", "", "plan here", "plan from B", "", false, Road::NotDown},
        RaceRow{"NotDownInOtherCase", "/plan.txt", "", "plan here", "plan from B", "", false, Road::NotDown,
                "/Plan.txt"},
        RaceRow{"BothNew", "/plan.txt", "", "plan here", "plan from B", "", false, Road::BothNew},
        RaceRow{"BothNewInOtherCase", "/plan.txt", "", "plan here", "plan from B", "", false, Road::BothNew,
                "/Plan.txt"},
        RaceRow{"BothNewInOtherCaseAfterASync", "/plan.txt", "before", "plan here", "plan from B", "", false,
                Road::BothNew, "/Plan.txt"},
        RaceRow{"WhileStopped", "/plan.txt", "", "plan here", "plan from B", "", false, Road::Stopped},
        RaceRow{"WhileStoppedInOtherCase", "/plan.txt", "", "plan here", "plan from B", "", false, Road::Stopped,
                "/Plan.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Right after the other version ---------------------------------------------------------------

class SaveRightAfterTest : public SaveRaceTest, public ::testing::WithParamInterface<RaceRow> {};

TEST_P(SaveRightAfterTest, IsToldAndTheOtherVersionStaysInTheHistory) {
    const RaceRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Begin(row));
    receiver.Take();
    ASSERT_NO_FATAL_FAILURE(RaceSaves(row));
    const auto overwritten = [](const RecordedEvent& e) { return e.kind == SYNC_ERROR::Overwritten; };
    ASSERT_TRUE(RoundUntil([&] {
        receiver.Pump();
        return receiver.WaitFor(QCEventBase::GlobalError, overwritten, 0);
    }));
    const QString name = QString::fromStdString(row.path).mid(1);
    for (const RecordedEvent& event : receiver.Take()) {
        if (event.type != QCEventBase::GlobalError)
            continue;
        EXPECT_TRUE(event.text.contains(QStringLiteral("“%1”").arg(name)) &&
                    event.text.contains(QStringLiteral("历史版本")))
            << event.text.toStdString();
    }
    Tree end{{row.Other(), row.here}};
    if (row.road == Road::BothNew && !row.first.empty())
        end[kSyncedBefore] = row.first;
    ExpectConverged(end);
    bool kept = false;
    for (const StandInFileVersions& file : api->tree().fileVersions()) {
        if (file.path == row.Other())
            kept = std::find(file.contents.begin(), file.contents.end(), row.there) != file.contents.end();
    }
    EXPECT_TRUE(kept);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, SaveRightAfterTest,
    ::testing::Values(
        RaceRow{"Commit", "/big.bin", BigBytes('a'), BigBytes('b'), BigBytes('c'), "Upload.commit"},
        RaceRow{"OneRequest", "/plan.txt", "plan v1", "plan v2 here", "plan v2 from B", "Upload.uploadFile"},
        RaceRow{"TemporaryFile", "/plan.txt", "plan v1", "plan v2 here", "plan v2 from B",
                "Upload.uploadFile", false, Road::Temporary},
        // A new file looks too: only a file the other device makes after the look lands under it.
        RaceRow{"BothNew", "/plan.txt", "", "plan here", "plan from B", "Upload.uploadFile", false, Road::BothNew},
        RaceRow{"BothNewInOtherCase", "/plan.txt", "", "plan here", "plan from B", "Upload.uploadFile", false,
                Road::BothNew, "/Plan.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// A new file renamed here while its upload waits for its look, as another device makes a file of
// its first name: the rename is of a file the cloud never had, never of the other device's file.
// The other device's file stays at its name (and comes down); the file here goes up under its new
// name.
TEST_F(SaveRaceTest, ANewFileRenamedBeforeItsLookNeverMovesTheOtherDevicesFile) {
    ASSERT_NO_FATAL_FAILURE(Start({{kSyncedBefore, "before"}}));
    api->uploads().hold("Incr.getIncrGlobal");
    Write("/plan.txt", "plan here");
    ASSERT_TRUE(RoundUntil([&] { return api->uploads().waitForHeld(1, 1); }));
    Rename("/plan.txt", "/renamed.txt");
    const auto taken = [&] {
        bool found = false;
        OnEngine([&] {
            auto& pending = g_LocalStoreMgr.PendingForTests();
            found = pending.FindPath(QStringLiteral("/renamed.txt")) != pending.end();
        });
        return found;
    };
    ASSERT_TRUE(WaitUntil(taken, 0, 30000));
    ASSERT_FALSE(api->tree().addFileBytes("/plan.txt", "plan from B", kOtherSaveTime).empty());
    api->uploads().releaseHeld();
    ExpectConverged({{kSyncedBefore, "before"}, {"/plan.txt", "plan from B"}, {"/renamed.txt", "plan here"}});
    EXPECT_TRUE(api->calls("File.rename").empty());
    EXPECT_TRUE(api->calls("File.move").empty());
}

// The other device's file that a look found (and this device's save went beside) is moved there
// before this device fetches the cloud's changes: the copy that came down follows the move.
TEST_F(SaveRaceTest, TheOtherDevicesFileALookBroughtDownFollowsItsMove) {
    ASSERT_NO_FATAL_FAILURE(Start({{kSyncedBefore, "before"}}));
    ASSERT_FALSE(api->tree().addFileBytes("/plan.txt", "plan from B", kOtherSaveTime).empty());
    Write("/plan.txt", "plan here");
    ASSERT_TRUE(RoundUntil([&] { return Mirror().count("/plan.txt") && Mirror().at("/plan.txt") == "plan from B"; }))
        << ::testing::PrintToString(Mirror());
    ASSERT_TRUE(api->tree().rename("/plan.txt", "moved.txt"));
    const std::string copy = CopyOf(Mirror(), "/plan.txt");
    ASSERT_FALSE(copy.empty());
    ExpectConverged({{kSyncedBefore, "before"}, {"/moved.txt", "plan from B"}, {copy, "plan here"}});
}

// The cloud holds the save itself at the path when its upload looks (a request of an earlier start
// landed, and the task was cancelled before its reply): nothing goes up again, and the file's
// history holds the content once.
TEST_F(SaveRaceTest, ASaveTheCloudHoldsAlreadyGoesUpNoMore) {
    ASSERT_NO_FATAL_FAILURE(Start({{kSyncedBefore, "before"}}));
    const size_t asked = api->calls("Sync.getAddr").size();
    api->uploads().hold("Incr.getIncrGlobal");
    Write("/plan.txt", "plan here");
    ASSERT_TRUE(RoundUntil([&] { return api->uploads().waitForHeld(1, 1); }));
    const auto mtime = unsigned(QFileInfo(Local("/plan.txt")).lastModified().toSecsSinceEpoch());
    ASSERT_FALSE(api->tree().addFileBytes("/plan.txt", "plan here", mtime).empty());
    api->uploads().releaseHeld();
    ExpectConverged({{kSyncedBefore, "before"}, {"/plan.txt", "plan here"}});
    EXPECT_EQ(api->calls("Sync.getAddr").size(), asked);
    for (const StandInFileVersions& file : api->tree().fileVersions()) {
        if (file.path == "/plan.txt") {
            EXPECT_EQ(file.contents, std::vector<std::string>{"plan here"});
        }
    }
}

// --- What a look costs -----------------------------------------------------------------------------

// Saves of eight synced files and four new files at once: every upload waits for a look (a new
// file too: another device may make one of its name), the first alone, and all the others go with
// the next one.
TEST_F(SaveRaceTest, OneLookServesEveryUploadWaiting) {
    Tree start;
    for (int i = 0; i < 8; ++i)
        start["/s" + std::to_string(i) + ".txt"] = "first " + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(Start(start));
    const DebugCapture saves; // the lines of the saves below alone
    Tree end;
    api->uploads().hold("Incr.getIncrGlobal");
    for (int i = 0; i < 8; ++i)
        end["/s" + std::to_string(i) + ".txt"] = "second " + std::to_string(i);
    for (int i = 0; i < 4; ++i)
        end["/new" + std::to_string(i) + ".txt"] = "new " + std::to_string(i);
    for (const auto& [path, bytes] : end)
        Write(path, bytes);
    const QString waits = QStringLiteral("[upload] waits for a look at the cloud");
    ASSERT_TRUE(
        RoundUntil([&] { return saves.lines(waits).size() == 12 && api->uploads().waitForHeld(1, 1); }));
    api->uploads().releaseHeld();
    ExpectConverged(end);
    // (A save the watcher reported late goes up once more, after a look of its own.)
    const QStringList looks = saves.lines(QStringLiteral("[upload] a look at the cloud for"));
    ASSERT_GE(looks.size(), 2);
    EXPECT_TRUE(looks[0].startsWith(QStringLiteral("[upload] a look at the cloud for 1 uploads")))
        << looks[0].toStdString();
    EXPECT_TRUE(looks[1].startsWith(QStringLiteral("[upload] a look at the cloud for 11 uploads")))
        << looks[1].toStdString();
}

} // namespace
