// A folder the service will not make, with a file in it: a name it keeps none of (a trailing
// blank), or one it refuses for its own reasons. Both items are shown failed, and over half an
// hour of the engine's clock the service is asked to make the folder a bounded number of times:
// never for a name it cannot keep, once per pause of the usual back-off for one it refused.
#include "support/EngineTestSupport.h"

#include "support/StandInFileOps.h"

#include "common/CommonDef.h"
#include "common/QCClock.h"
#include "sync/QCLocalStoreMgr.h"

#include <QDir>
#include <QFile>

namespace {

struct RefusedRow {
    const char* label;
    const char* folder;
    bool serviceRefuses; // the stand-in refuses every folder creation
    size_t mostCreations;
};

const RefusedRow kRefusedRows[] = {
    {"ATrailingBlank", "bad ", false, 0},
    {"ANameTheServiceRefuses", "refused", true, 6}, // the first try and one after each of five pauses
};

void PrintTo(const RefusedRow& row, std::ostream* out) {
    *out << row.label;
}

class RefusedFolderTest : public EngineTest, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(RefusedFolderTest, IsShownFailedAndNotAskedForAgainAndAgain) {
    const RefusedRow& row = GetParam();
    LogInAndSettle();
    if (row.serviceRefuses)
        api->fileOps().fail("File.createDir", -1, ApiAnswer::Error(kStandInBadName, "invalid file name"));
    const size_t before = api->calls("File.createDir").size();
    const QString folder = g_LocalStoreMgr.GetRootPath() + QLatin1Char('/') + QLatin1String(row.folder);
    const QString file = folder + QStringLiteral("/x.txt");
    // Made outside and moved in whole: the watcher reports it at once, and nothing of it later.
    const QString outside = QDir(sandbox.home.path()).filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    QFile out(outside + QStringLiteral("/x.txt"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write("inside") == 6);
    out.close();
    ASSERT_TRUE(QDir().rename(outside, folder));
    const auto shownFailed = [](const QString& path) {
        FileInfo entry;
        return g_LocalStoreMgr.Cache().GetBaseInfo(path, entry) && entry.status == FILE_STATUS_ERR;
    };
    ASSERT_TRUE(WaitUntil([&] { return shownFailed(folder) && shownFailed(file); }, 1000, 60000));

    for (int pass = 0; pass < 360; ++pass) { // 30 minutes, 5 s a pass
        QCClock::AdvanceForTests(5000);
        Pass();
    }
    OnEngine([] {});
    const size_t creations = api->calls("File.createDir").size() - before;
    EXPECT_LE(creations, row.mostCreations);
    EXPECT_EQ(creations != 0, row.serviceRefuses);
    EXPECT_TRUE(shownFailed(folder));
    EXPECT_TRUE(shownFailed(file));
}

INSTANTIATE_TEST_SUITE_P(Folders, RefusedFolderTest, ::testing::ValuesIn(kRefusedRows),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
