// A paused upload taken up again, against the stand-in of the service: a file of 200 MiB of noise
// (400 blocks) goes up through the watcher and the change pipeline; once the service holds 200 of
// its blocks (the next ones held on their way) the upload halts, and is taken up again. Three
// ways, each in a fresh sandbox: the row's pause and resume, the panel's 全部暂停 and 全部恢复 (the
// sync stopped and started), and the sync folder moved away and back. Figures: the blocks sent in
// all over the file's blocks (the goal: at most 1.1), and the least the row showed done after it
// was taken up beside what it showed when it halted.
//
// The core's clock is manual in the engine tests' fixture: the bench moves it on with real time.
//
// A GoogleTest binary, as it drives the engine through the engine tests' fixture; run it by hand:
//   build/bench/bench_resume
#include "EngineBench.h"

#include "common/CommonDef.h"
#include "sync/VUZeroz.h"

#include <QDir>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

constexpr int kBlock = 524288;
constexpr int kBlocks = 400;

enum class Halt { Row, Sync, FolderAway };

struct Way {
    const char* name;
    Halt halt;
};

class ResumeBench : public EngineBench, public ::testing::WithParamInterface<Way> {
protected:
    // Moves the core's clock on with real time until `done` holds; false after ten minutes.
    bool Until(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        qint64 clocked = 0;
        while (!done()) {
            if (timer.elapsed() > 10 * 60 * 1000)
                return false;
            const qint64 now = timer.elapsed();
            QCClock::AdvanceForTests(now - clocked);
            clocked = now;
            Pass();
            QThread::msleep(5); // a bench, not a test
        }
        return true;
    }
    quint64 RowBytes(const QString& cloud) {
        FILE_INFO row;
        return g_LocalStoreMgr.UpList().Find(cloud, &row) ? row.done_size : 0;
    }
};

TEST_P(ResumeBench, TwoHundredMiBHaltedAtHalf) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure shows as soon as it is measured
    const Way way = GetParam();
    std::printf("%s: load average before: %s (%d cores)\n", way.name, LoadAverage().c_str(),
                QThread::idealThreadCount());
    api->uploads().setKeepBytes(false); // the service needs the blocks' hashes only
    const std::string path = "/big.bin";
    const QString cloud = QString::fromStdString(path);
    {
        QFile file(folder + cloud);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        std::mt19937 random(7);
        QByteArray block(kBlock, Qt::Uninitialized);
        for (int i = 0; i < kBlocks; ++i) {
            for (char& c : block)
                c = char(random());
            ASSERT_EQ(file.write(block), block.size());
        }
    }
    FaultRule rule;
    rule.path = "/intf.php";
    rule.apiMethod = "Upload.block";
    rule.first = kBlocks / 2 + 1;
    rule.fault.kind = FaultKind::Hold;
    const int holding = standIn.addFault(rule);
    ASSERT_TRUE(Until([&] { return standIn.heldCount() > 0; }));

    VUZeroz& core = *VUZeroz::GetInstance();
    const QString away = folder + QStringLiteral(".away");
    switch (way.halt) {
    case Halt::Row:
        ASSERT_TRUE(core.PauseTask(cloud));
        ASSERT_TRUE(Until([&] { return g_LocalStoreMgr.FindUploading(cloud)->IsPause(); }));
        break;
    case Halt::Sync:
        ASSERT_TRUE(core.Request(REQUEST_STOP_SYNC));
        ASSERT_TRUE(Until([] {
            return g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_STOP && g_LocalStoreMgr.UploadCount() == 0;
        }));
        break;
    case Halt::FolderAway:
        ASSERT_TRUE(QDir().rename(folder, away));
        ASSERT_TRUE(Until([] {
            return VUZeroz::GetInstance()->Status().error_type == SYNC_ERROR::FolderGone &&
                   g_LocalStoreMgr.UploadCount() == 0;
        }));
        break;
    }
    const quint64 shown = RowBytes(cloud);
    // What was on its way when the upload halted reaches the service after all.
    standIn.removeFault(holding);
    standIn.releaseHeld();

    switch (way.halt) {
    case Halt::Row:
        ASSERT_TRUE(core.ResumeTask(cloud));
        break;
    case Halt::Sync:
        ASSERT_TRUE(core.Request(REQUEST_START_SYNC));
        break;
    case Halt::FolderAway:
        ASSERT_TRUE(QDir().rename(away, folder));
        break;
    }
    quint64 least = shown;
    const double seconds = RunUntilIdle([&] { return api->tree().node(path).has_value(); }, [&] {
        FILE_INFO row;
        if (!api->tree().node(path) && g_LocalStoreMgr.UpList().Find(cloud, &row))
            least = std::min(least, row.done_size);
    });
    ASSERT_GT(seconds, 0);
    ASSERT_EQ(api->tree().node(path)->size, quint64(kBlocks) * kBlock);
    const size_t sent = api->calls("Upload.block").size();
    std::printf("%s: %d blocks, %zu sent in all, taken up and placed in %.2f s; the row showed %.1f MiB "
                "halted and at least %.1f MiB after\n",
                way.name, kBlocks, sent, seconds, double(shown) / (1 << 20), double(least) / (1 << 20));
    std::printf("  ratio blocks sent / file's blocks: %.3f (goal at most 1.1)\n", double(sent) / kBlocks);
    std::printf("load average after: %s\n", LoadAverage().c_str());
}

INSTANTIATE_TEST_SUITE_P(Ways, ResumeBench,
                         ::testing::Values(Way{"RowPause", Halt::Row}, Way{"PauseAll", Halt::Sync},
                                           Way{"FolderAway", Halt::FolderAway}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
