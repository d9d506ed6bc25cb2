// Which folder the journal synced: the marker file, the device and inode kept beside it, and what an
// older journal without a mark takes.
#include "sync/SyncFolderMark.h"

#include "Database/QCGlobalConfig.h"
#include "Database/QCSyncDB.h"
#include "common/FileInfo.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using State = SyncFolderMark::State;

struct MarkRow {
    const char* name;
    bool marked; // the journal kept the folder's mark (else: an older journal, or a first start)
    bool rows;   // the journal holds rows
    // What happens to the synced folder `f` before the look (`t`: a free place beside it).
    std::function<void(const QString& f, const QString& t)> change;
    State expected;
    bool sameInode;
};

void Put(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(path);
    file.write(bytes);
}

// `f` replaced by a copy of its files (another inode), with or without the private folder.
void CopyInPlace(const QString& f, const QString& t, bool withPrivate) {
    ASSERT_TRUE(QDir().rename(f, t));
    ASSERT_TRUE(QDir().mkpath(f + QStringLiteral("/.Nimbocache")));
    ASSERT_TRUE(QFile::copy(t + QStringLiteral("/a.txt"), f + QStringLiteral("/a.txt")));
    if (withPrivate) {
        ASSERT_TRUE(QFile::copy(SyncFolderMark::MarkerFile(t), SyncFolderMark::MarkerFile(f)));
    }
}

class SyncFolderMarkTest : public ::testing::TestWithParam<MarkRow> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        oldDb = g_Config.db_path;
        g_Config.db_path = dir.filePath(QStringLiteral("filecache.db"));
        ASSERT_TRUE(QCSyncDB::Init());
        folder = dir.filePath(QStringLiteral("mirror"));
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/.Nimbocache")));
        Put(folder + QStringLiteral("/a.txt"), "alpha");
    }
    void TearDown() override {
        QCSyncDB::Close();
        g_Config.db_path = oldDb;
    }
    // The journal closed and opened again, as by the next start, and its mark read.
    SyncFolderMark Reopened() {
        EXPECT_TRUE(QCSyncDB::Close());
        EXPECT_TRUE(QCSyncDB::Init());
        SyncFolderMark mark;
        EXPECT_TRUE(mark.Load());
        return mark;
    }

    QTemporaryDir dir;
    QString oldDb;
    QString folder;
};

TEST_P(SyncFolderMarkTest, TellsTheSyncedFolderFromWhatStandsInItsPlace) {
    const MarkRow& row = GetParam();
    if (row.rows) {
        FILE_INFO record;
        record.path = QStringLiteral("/a.txt");
        record.name = QStringLiteral("a.txt");
        ASSERT_TRUE(QCSyncDB::UpdateFileInfo(record));
    }
    if (row.marked) {
        SyncFolderMark mark;
        ASSERT_TRUE(mark.Load());
        ASSERT_TRUE(mark.Mark(folder));
        EXPECT_TRUE(mark.Current(folder));
        EXPECT_TRUE(QFile::exists(SyncFolderMark::MarkerFile(folder)));
    }
    row.change(folder, dir.filePath(QStringLiteral("away")));
    bool sameInode = !row.sameInode;
    EXPECT_EQ(Reopened().Check(folder, &sameInode), row.expected);
    EXPECT_EQ(sameInode, row.sameInode);
}

// That the folder was gone outlives a restart and a new mark of the same folder (its marker file
// written again), not the choice of another folder.
TEST_F(SyncFolderMarkTest, TheFolderGoneIsKeptForItsReturnOnly) {
    SyncFolderMark mark;
    ASSERT_TRUE(mark.Load());
    ASSERT_TRUE(mark.Mark(folder));
    ASSERT_TRUE(mark.SetGone(true));
    ASSERT_TRUE(QFile::remove(SyncFolderMark::MarkerFile(folder)));
    mark = Reopened();
    EXPECT_TRUE(mark.WasGone());
    ASSERT_TRUE(mark.Mark(folder));
    EXPECT_TRUE(Reopened().WasGone());
    const QString other = dir.filePath(QStringLiteral("other"));
    ASSERT_TRUE(QDir().mkpath(other + QStringLiteral("/.Nimbocache")));
    ASSERT_TRUE(mark.Mark(other));
    EXPECT_FALSE(mark.WasGone());
    EXPECT_FALSE(Reopened().WasGone());
}

const auto kNothing = [](const QString&, const QString&) {};
const auto kEmptyInPlace = [](const QString& f, const QString& t) {
    ASSERT_TRUE(QDir().rename(f, t));
    ASSERT_TRUE(QDir().mkpath(f));
};
const auto kMissing = [](const QString& f, const QString& t) { ASSERT_TRUE(QDir().rename(f, t)); };

INSTANTIATE_TEST_SUITE_P(
    Folders, SyncFolderMarkTest,
    ::testing::Values(
        MarkRow{"FirstStartOnAnEmptyFolder", false, false, kEmptyInPlace, State::New, false},
        MarkRow{"FirstStartWithoutAFolder", false, false, kMissing, State::New, false},
        MarkRow{"OlderJournalWithItsFolder", false, true, kNothing, State::New, false},
        MarkRow{"OlderJournalOverAnEmptyFolder", false, true, kEmptyInPlace, State::Gone, false},
        MarkRow{"OlderJournalWithoutAFolder", false, true, kMissing, State::Gone, false},
        MarkRow{"TheMarkedFolder", true, true, kNothing, State::Same, true},
        MarkRow{"ItsMarkerFileRemoved", true, true,
                [](const QString& f, const QString&) {
                    ASSERT_TRUE(QFile::remove(SyncFolderMark::MarkerFile(f)));
                },
                State::Same, true},
        MarkRow{"ACopyWithItsMarker", true, true,
                [](const QString& f, const QString& t) { CopyInPlace(f, t, true); }, State::Same, false},
        MarkRow{"ACopyWithoutItsMarker", true, true,
                [](const QString& f, const QString& t) { CopyInPlace(f, t, false); }, State::Gone, false},
        MarkRow{"AnEmptyMountPoint", true, false, kEmptyInPlace, State::Gone, false},
        MarkRow{"NoFolderAtAll", true, false, kMissing, State::Gone, false},
        MarkRow{"AnotherJournalsFolder", true, true,
                [](const QString& f, const QString&) { Put(SyncFolderMark::MarkerFile(f), "another id\n"); },
                State::Gone, true},
        MarkRow{"AnotherFolderChosen", true, true,
                [](const QString& f, const QString&) {
                    SyncFolderMark mark;
                    ASSERT_TRUE(mark.Load());
                    ASSERT_TRUE(mark.Mark(f + QStringLiteral("/.Nimbocache")));
                },
                State::New, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
