// The randomized two-device run: devices A and B of one user, and in some plans a third device C
// of the same user (each coredrv in a process of its own) against one stand-in. A seed draws a
// plan: which devices there are, what each holds at the start (everything, or a few files with the
// rest "not down"), then rounds of what users do on any device at random moments: saves in place
// and through a temporary file renamed over the original, new files (also of one name, or of names
// differing in case, on two devices at once), renames (also to a name another device takes at that
// moment), moves, deletes, rm -rf, a folder replaced by a file, the deletion of a folder of more
// than 100 files answered either way on each device (while another device's user works in it),
// downloads of files left "not down", quits, kills and restarts, a device offline for a while (its
// requests failing, reset or held by the stand-in, or the process stopped), the engine or one of its
// requests held while another device acts, a move or rename racing another device's rm -rf or
// rename of its source or target folder, and a kill at a step of following another device's change
// (a folder renamed, a file moved, two files swapped through a temporary name).
//
// After each round, once every device is idle, the checks (random/RandomChecks.cpp):
// - every content a user saved is still somewhere: the cloud's current file or a mirror (a conflict
//   copy included). Only a user's overwrite or deletion of what that device had on disk may remove
//   it. Excused: a version that another device's commit overwrote at the last moment when that
//   device told the user (kind 51), and a version recycled by a device whose look at the cloud
//   came before the version did (the service cannot make either request conditional);
// - every mirror file equals the cloud's at its path; every cloud file a device holds is in its
//   mirror (what it held at the last check, followed through renames; what its user saved; what it
//   asked for while that run of the engine lasted, or placed before it ended), the others are shown
//   "not down" (11), the mirror's synced at 2. A deletion or rename made while the engine was down,
//   or just before it stopped, is not sent (an rm -rf of m/ ended before the engine took its sync
//   folder is one made while down): those files stay in the cloud, "not down" on that
//   device, also in a newer version another device saved. So does a file its user deleted that
//   another device's user moved or renamed away first in that round;
// - a file deleted after it was seen does not come back, nor does a name renamed away with its
//   content (unless another device's user acted on that content in the same round, a user answered
//   "keep" to its deletion, or a user moved it back there). A copy of the content that stood
//   elsewhere at the deletion (a folder renamed while down leaves the old files in the cloud) is not
//   the deleted file come back;
// - nothing the engine parks or writes aside (".moving.tmp", ".Nimbocache.part") is in the cloud
//   or a mirror;
// - no upload repeats without end: no node holds one content twice more often than the devices
//   were restarted, and the cloud stays unchanged while every device looks at it once more.
//
// A failing seed prints its plan, the trace of what ran, and the command that runs it again. Env:
// - NIMBO_RANDOM_SEEDS=<n> or <first>-<last>: those seeds instead of seeds 1-12, split over the
//   tests by seed modulo their number (so `ctest -j` runs them side by side);
// - NIMBO_RANDOM_STEPS=<i>,<j>,...: only those steps of each plan (with the checks), to cut a
//   failing plan down;
// - NIMBO_RANDOM_NO_RACE=1: new files and renames without the other device's race on the same
//   name (to look past a fault those find first);
// - NIMBO_RANDOM_FIRST=1: the plans as first drawn, of A and B without the later acts (C, races
//   with a folder's change, kills at a step), to look past a fault those find first;
// - NIMBO_RANDOM_LOGS=<folder>: each failing seed's device logs and stand-in requests go there.
//
// The plan is drawn in random/RandomPlan.cpp, the user's acts are in random/RandomActions.cpp, the
// devices' processes in random/RandomDevices.cpp and the checks in random/RandomChecks.cpp.
#include "random/RandomRun.h"

#include "support/StandInLogin.h"

#include <QDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

namespace random_run {

bool RandomRun::Go() {
    std::cout << "seed " << m_seed << ": A " << (m_plan.followsAll[0] ? "follows all" : "holds what it has");
    for (int d = 1; d < Count(); ++d) {
        const int massOn = m_plan.massOn[size_t(d)];
        std::cout << ", " << Who(d) << (m_plan.followsAll[size_t(d)] ? " follows all" : " holds some")
                  << (!m_plan.mass  ? ""
                      : massOn == 0 ? ", m/ (not on " + Who(d) + ")"
                      : massOn == 1 ? ", m/ (one file on " + Who(d) + ")"
                                    : ", m/");
    }
    std::cout << "\n";
    for (size_t i = 0; i < m_plan.steps.size(); ++i)
        std::cout << "  step " << i << ": " << Describe(m_plan.steps[i]) << "\n";
    std::cout << std::flush;
    if (!m_standIn.Start()) {
        ADD_FAILURE() << m_standIn.errorText();
        return false;
    }
    m_standIn.setObserver([this](const RecordedRequest& request) {
        Heard heard{request.queryArg("devid"), request.queryArg("method"), m_api.tree().version()};
        heard.fromSyncPoint = heard.method == "Incr.getBgsp" ||
                              (heard.method == "Incr.getIncrGlobal" && request.cookie("spnid").empty());
        std::lock_guard<std::mutex> lock(m_heardLock);
        for (size_t d = 0; d < m_devices.size(); ++d)
            heard.failed = heard.failed || (m_failing[d] && heard.device == m_devices[d].devid);
        m_heard.push_back(heard);
    });
    ServeCoreDriver(m_api, m_standIn, m_devices[0].work.path());
    StandInUser user = TestStandInUser();
    user.maxDelCount = kDeleteLimit;
    m_api.accounts().add(user);
    for (int d = 0; d < Count(); ++d) {
        Device& device = m_devices[size_t(d)];
        WriteSyncIni(m_standIn, device.work.path());
        LookOnlyWhenAsked(device.work.path());
        device.mirror = QDir(device.home.path()).filePath(QStringLiteral("mirror"));
        device.root = QDir(device.mirror).filePath(QStringLiteral("E1"));
    }
    qputenv("NIMBO_DEBUG", "1");

    // The start: A's files in the cloud, the others holding what the plan says.
    StartDevice(0, true);
    for (const char* file : kStartFiles)
        Write(0, QLatin1String(file));
    for (int i = 0; m_plan.mass && i < kMassFiles; ++i)
        Write(0, QStringLiteral("m/f%1.txt").arg(i, 3, 10, QLatin1Char('0')));
    const size_t startFiles = Files(0).size();
    const auto cloudFiles = [&] {
        size_t files = 0;
        for (const auto& [path, node] : m_api.tree().byPath())
            files += node.isDir ? 0 : 1;
        return files;
    };
    if (!Pump([&] { return cloudFiles() >= startFiles; }, kLongMs))
        ADD_FAILURE() << "the start did not reach the cloud";
    // Each device's id, from its first requests.
    const auto heardFirst = [&] {
        std::lock_guard<std::mutex> lock(m_heardLock);
        for (const Heard& heard : m_heard) {
            const bool known = std::any_of(m_devices.begin(), m_devices.end(), [&](const Device& device) {
                return device.devid == heard.device;
            });
            if (!heard.device.empty() && !known)
                return heard.device;
        }
        return std::string();
    };
    SetDevid(0, heardFirst());
    for (int d = 1; d < Count(); ++d) {
        StartDevice(d, true);
        SetDevid(d, heardFirst());
    }
    // Asked for once all are in step: a request is taken only for what the index lists.
    std::string why;
    Settle(&why);
    if (m_plan.followsAll[0])
        Follow(0);
    for (int d = 1; d < Count(); ++d) {
        Device& device = m_devices[size_t(d)];
        if (m_plan.followsAll[size_t(d)]) {
            Follow(d);
            continue;
        }
        // It holds what it asks for: the check of round 0 waits for it.
        QStringList asked;
        for (size_t i = 0; i < std::size(kStartFiles); ++i) {
            if (m_plan.startOn[size_t(d)] >> i & 1)
                asked << QLatin1Char('/') + QLatin1String(kStartFiles[i]);
        }
        if (m_plan.mass && m_plan.massOn[size_t(d)] > 0)
            asked << (m_plan.massOn[size_t(d)] == 1 ? QStringLiteral("/m/f000.txt") : QStringLiteral("/m"));
        for (const QString& path : asked) {
            device.driver->Send(QStringLiteral("DownloadStart \"%1\" \"\"").arg(path));
            EXPECT_TRUE(WaitForResult(*device.driver, "DownloadStart", 20000)
                            .value(QStringLiteral("result"))
                            .toBool())
                << Who(d) << " cannot ask for " << Str(path);
            for (const auto& [cloud, node] : m_api.tree().byPath()) {
                if (!node.isDir && (cloud == Str(path) || cloud.rfind(Str(path) + '/', 0) == 0))
                    device.requested.insert(node.nid);
            }
        }
    }
    for (const auto& [path, node] : m_api.tree().byPath())
        m_devices[0].held.insert(node.nid);
    Check();

    for (size_t i = 0; i < m_plan.steps.size() && !m_unsettled && !::testing::Test::HasFatalFailure(); ++i) {
        const Step& step = m_plan.steps[i];
        if (step.act != Act::Check && !m_only.empty() && !m_only.count(int(i)))
            continue;
        Pump([] { return false; }, step.delayMs);
        Trace("step " + std::to_string(i) + ": " + Describe(step));
        m_step = int(i);
        RunStep(step);
    }
    for (int d = 0; d < Count(); ++d)
        StopDevice(d, false);
    return true;
}

void RandomRun::Report(bool failed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - m_began).count();
    std::cout << "seed " << m_seed << (failed ? " FAILED" : " passed") << " in " << seconds << " s"
              << std::endl;
    if (!failed)
        return;
    std::cout << "trace of seed " << m_seed << ":\n";
    for (const std::string& line : m_trace)
        std::cout << "  " << line << "\n";
    std::cout << "again: " << (m_later ? "" : "NIMBO_RANDOM_FIRST=1 ") << "NIMBO_RANDOM_SEEDS=" << m_seed
              << " ctest --test-dir build -R TwoDeviceRandomTest.Run1"
              << " --output-on-failure   (NIMBO_RANDOM_STEPS=<i>,<j> runs only those steps)" << std::endl;
    const QByteArray logs = qgetenv("NIMBO_RANDOM_LOGS");
    if (logs.isEmpty())
        return;
    QDir().mkpath(QString::fromLocal8Bit(logs));
    const std::string base = logs.toStdString() + "/seed" + std::to_string(m_seed);
    for (int d = 0; d < Count(); ++d) {
        std::ofstream out(base + "-" + Who(d) + ".log");
        out << m_devices[size_t(d)].log;
        if (m_devices[size_t(d)].driver)
            out << Str(m_devices[size_t(d)].driver->Output());
    }
    std::ofstream out(base + "-requests.log");
    std::lock_guard<std::mutex> lock(m_heardLock);
    for (const Heard& heard : m_heard)
        out << WhoIs(heard.device) << " " << heard.method << " v" << heard.version
            << (heard.failed ? " failed" : "") << "\n";
    for (const std::string& line : m_trace)
        out << "# " << line << "\n";
}

} // namespace random_run

namespace {

using random_run::RandomRun;

constexpr int kRuns = 12; // tests the seeds are split over

// CI runs seeds 1-12, each in a test of its own, with every variant: twelve seeds in a row hold
// every rare act between them (kCovered). The sanitizer builds run the first three.
unsigned CiSeed(int run) {
    return unsigned(run) + 1;
}

int FailedParts() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

// The seeds a test runs: its share of NIMBO_RANDOM_SEEDS, else its seed of 1-12.
std::vector<unsigned> SeedsOf(int run) {
    const QByteArray text = qgetenv("NIMBO_RANDOM_SEEDS");
    if (text.isEmpty())
        return {CiSeed(run)};
    const QList<QByteArray> ends = text.split('-');
    bool firstOk = false;
    bool lastOk = false;
    const unsigned first = ends.first().toUInt(&firstOk);
    const unsigned last = ends.last().toUInt(&lastOk);
    if (ends.size() > 2 || !firstOk || !lastOk || last < first) {
        ADD_FAILURE() << "NIMBO_RANDOM_SEEDS is <seed> or <first>-<last>, not " << text.toStdString();
        return {};
    }
    std::vector<unsigned> seeds;
    for (unsigned seed = first; seed <= last; ++seed) {
        if ((seed - first) % kRuns == unsigned(run))
            seeds.push_back(seed);
    }
    return seeds;
}

std::set<int> OnlySteps() {
    std::set<int> only;
    for (const QByteArray& step : qgetenv("NIMBO_RANDOM_STEPS").split(',')) {
        if (!step.isEmpty())
            only.insert(step.toInt());
    }
    return only;
}

class TwoDeviceRandomTest : public ::testing::Test {
protected:
    void Run(int run) {
        for (const unsigned seed : SeedsOf(run)) {
            SCOPED_TRACE(testing::Message() << "seed " << seed);
            const int before = FailedParts();
            const bool later = !qEnvironmentVariableIsSet("NIMBO_RANDOM_FIRST");
            RandomRun two(seed, OnlySteps(), later);
            two.Go();
            two.Report(FailedParts() > before);
        }
    }
};

// What CI runs must hold what the run is for: every rare act, a third device, a race with a
// folder's change of each kind and a kill at a followed change of each kind.
TEST(TwoDeviceRandomPlan, CiSeedsHoldEveryVariant) {
    std::set<std::pair<random_run::Act, int>> seen;
    bool third = false;
    for (int run = 0; run < kRuns; ++run) {
        const random_run::Plan plan = random_run::Draw(CiSeed(run));
        third = third || plan.devices == 3;
        for (const random_run::Step& step : plan.steps) {
            const int variant = step.act == random_run::Act::KillAt ? int(step.pick % std::size(random_run::kFollowed))
                                                                     : step.variant;
            seen.insert({step.act, variant});
        }
    }
    EXPECT_TRUE(third);
    for (const auto& covered : random_run::kCovered)
        EXPECT_TRUE(seen.count(covered)) << random_run::kActNames[int(covered.first)] << "/" << covered.second;
    for (int race = 0; race < int(std::size(random_run::kRaces)); ++race)
        EXPECT_TRUE(seen.count({random_run::Act::Race, race})) << random_run::kRaces[race];
    for (int followed = 0; followed < int(std::size(random_run::kFollowed)); ++followed)
        EXPECT_TRUE(seen.count({random_run::Act::KillAt, followed})) << random_run::kFollowed[followed];
}

TEST_F(TwoDeviceRandomTest, Run1) {
    Run(0);
}
TEST_F(TwoDeviceRandomTest, Run2) {
    Run(1);
}
TEST_F(TwoDeviceRandomTest, Run3) {
    Run(2);
}
TEST_F(TwoDeviceRandomTest, Run4) {
    Run(3);
}
TEST_F(TwoDeviceRandomTest, Run5) {
    Run(4);
}
TEST_F(TwoDeviceRandomTest, Run6) {
    Run(5);
}
TEST_F(TwoDeviceRandomTest, Run7) {
    Run(6);
}
TEST_F(TwoDeviceRandomTest, Run8) {
    Run(7);
}
TEST_F(TwoDeviceRandomTest, Run9) {
    Run(8);
}
TEST_F(TwoDeviceRandomTest, Run10) {
    Run(9);
}
TEST_F(TwoDeviceRandomTest, Run11) {
    Run(10);
}
TEST_F(TwoDeviceRandomTest, Run12) {
    Run(11);
}

} // namespace
