// Edits of synced files beside the first upload of the same files, against the stand-in of the
// service: N files of 4 KiB in folders of 100 are moved into the mirror and go up as new files (the
// first upload); then every one of them is rewritten in place (the edit), whose uploads look at the
// cloud first. Each is timed until the stand-in holds every file's new content and the engine is in
// status 7. Figures, for 2,000 and for 10,000 files, each in a fresh sandbox: both times and the
// edit over the first upload (the goal: at most 1.3), with the pages of changes fetched during the
// edit.
//
// The core's clock is manual in the engine tests' fixture: the bench moves it on with real time.
//
// A GoogleTest binary, as it drives the engine through the engine tests' fixture; run it by hand:
//   build/bench/bench_edit
#include "EngineBench.h"

#include <QDir>

#include <cstdio>

namespace {

constexpr int kFileSize = 4096;
constexpr int kFilesPerFolder = 100;

// The content of file `i` in its `round`: distinct per file and per round.
QByteArray Content(int i, int round) {
    QByteArray bytes(kFileSize, char('a' + (i + round) % 26));
    bytes.replace(0, 24, QByteArray::number(round * 1000000 + i).leftJustified(24, ' '));
    return bytes;
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

class EditBench : public EngineBench, public ::testing::WithParamInterface<int> {
protected:
    // Until the stand-in's tree has reached `version` and the engine is idle.
    double RunUntil(unsigned version) {
        return RunUntilIdle([&] { return api->tree().version() >= version; });
    }
    // Whether the stand-in holds every file of `names` with its content of `round`.
    bool CloudHolds(const QStringList& names, int round) {
        const auto nodes = api->tree().byPath();
        for (int i = 0; i < names.size(); ++i) {
            const auto node = nodes.find("/" + names[i].toStdString());
            if (node == nodes.end() ||
                node->second.hash != StandInTree::ContentHash(Content(i, round).toStdString()))
                return false;
        }
        return true;
    }
};

TEST_P(EditBench, EditsAsFastAsNewFiles) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure shows as soon as it is measured
    const int files = GetParam();
    const int folders = files / kFilesPerFolder;
    std::printf("%d files: load average before: %s (%d cores)\n", files, LoadAverage().c_str(),
                QThread::idealThreadCount());

    // The first upload: the folders, made outside, are moved in at once.
    const QString outside = QDir(sandbox.home.path()).filePath(QStringLiteral("outside"));
    QStringList names;
    for (int f = 0; f < folders; ++f) {
        const QString sub = QStringLiteral("d%1").arg(f, 4, 10, QLatin1Char('0'));
        ASSERT_TRUE(QDir().mkpath(outside + QLatin1Char('/') + sub));
        for (int i = 0; i < kFilesPerFolder; ++i) {
            names << sub + QStringLiteral("/f%1.txt").arg(i);
            ASSERT_TRUE(WriteFile(outside + QLatin1Char('/') + names.back(), Content(names.size() - 1, 1)));
        }
    }
    const unsigned before = api->tree().version();
    for (int f = 0; f < folders; ++f) {
        const QString sub = QStringLiteral("/d%1").arg(f, 4, 10, QLatin1Char('0'));
        ASSERT_TRUE(QDir().rename(outside + sub, folder + sub));
    }
    const double first = RunUntil(before + unsigned(folders + files));
    ASSERT_GT(first, 0);
    ASSERT_TRUE(CloudHolds(names, 1));

    // The edit: every file rewritten in place.
    const unsigned uploaded = api->tree().version();
    const size_t pagesBefore = api->calls("Incr.getIncrGlobal").size();
    for (int i = 0; i < names.size(); ++i)
        ASSERT_TRUE(WriteFile(folder + QLatin1Char('/') + names[i], Content(i, 2)));
    const double edit = RunUntil(uploaded + unsigned(files));
    ASSERT_GT(edit, 0);
    ASSERT_TRUE(CloudHolds(names, 2));
    const size_t pages = api->calls("Incr.getIncrGlobal").size() - pagesBefore;

    std::printf("%d files of %d B in %d folders: first upload %.2f s, edit %.2f s (%zu pages of changes "
                "fetched)\n",
                files, kFileSize, folders, first, edit, pages);
    std::printf("  ratio edit / first upload: %.2f (goal at most 1.3)\n", edit / first);
    std::printf("load average after: %s\n", LoadAverage().c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, EditBench, ::testing::Values(2000, 10000),
                         [](const auto& info) { return std::to_string(info.param); });

} // namespace
