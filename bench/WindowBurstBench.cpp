// The main window during a burst: 3,000 new files and one large file written into the mirror at
// once, while ten busy loops in a process of the bench's own load the machine. The real core,
// signed in to the in-process stand-in, feeds an offscreen main window that shows the mirror's root;
// every 300 ms a click goes to the window in turn: a tile of the root, the transfer page's tab, its
// finished and its running list's tabs, the file page's tab. Figures, from the burst's start until
// the stand-in holds every file and the core is in step (or 90 s):
// - the longest stretch in which the window's event loop did not turn (a 2 ms timer looks), beside
//   the same timer's longest stretch in a plain event loop under the same load before the burst:
//   the load alone, which no code of the window can remove;
// - the longest click (each is delivered at once and returns when the window has handled it);
// - the most processor time the window's thread had in one stretch over 50 ms: its own work, which
//   the load stretches;
// - the stretches over 50 ms, with when they began and the processor time the window's thread had
//   in each (a stretch with little is the scheduler's, one with much the window's own work).
// Each stretch over 100 ms is sampled: a thread of the bench interrupts the window's thread every
// 10 ms while it does not turn, and the stacks it was in are printed, most frequent first. With
// NIMBO_BURST_EVENTS=1 the events delivered in such a stretch that cost the most are printed too.
//
// The large file is 1.5 GB unless NIMBO_BURST_LARGE_MB says otherwise (a smaller one makes a
// shorter run with the same burst of small files); the busy loops are 10 unless NIMBO_BURST_LOAD
// says otherwise. The stand-in keeps no bytes (its memory stays small).
// A GoogleTest binary, as it signs the core in through the application's fixture; run it by hand:
//   build/bench/bench_window_burst
#include "main/CImageListItem.h"
#include "main/CImageListView.h"
#include "main/CImageListViewMgr.h"
#include "main/CMainWnd.h"

#include "support/SignedInCore.h"
#include "support/UiWait.h"

#include "sync/VUZeroz.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <map>
#include <memory>
#include <pthread.h>
#include <random>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

constexpr int kSmallFiles = 3000;
constexpr int kBlock = 512 * 1024;
constexpr int kBeatMs = 2;
constexpr int kClickEveryMs = 300;
constexpr qint64 kReportOverMs = 50;
constexpr qint64 kSampleOverMs = 100;
constexpr qint64 kGiveUpMs = 90000;

int EnvInt(const char* name, int def) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= 0 ? value : def;
}

std::string LoadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed().toStdString() : std::string("?");
}

// --- The load: busy loops in a process of their own ----------------------------------------------

// `count` shell loops that spin until the object goes, in a session of their own: the load of other
// programs on the machine, which a scheduler that groups by session (autogroup) weighs as such.
class BusyLoops {
public:
    explicit BusyLoops(int count) {
        if (count <= 0)
            return;
        const std::string script =
            "for i in $(seq " + std::to_string(count) + "); do (while :; do :; done) & done; wait";
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        if (posix_spawn(&m_leader, "/bin/sh", nullptr, &attributes, const_cast<char* const*>(argv), environ) != 0)
            m_leader = -1;
        posix_spawnattr_destroy(&attributes);
    }
    ~BusyLoops() {
        if (m_leader <= 0)
            return;
        kill(-m_leader, SIGKILL); // the session's group: the shell and its loops
        waitpid(m_leader, nullptr, 0);
    }
    bool started() const { return m_leader > 0; }

private:
    pid_t m_leader = -1;
};

// --- The stack sampler ---------------------------------------------------------------------------

constexpr int kDepth = 64;
constexpr int kMaxSamples = 8192;

struct Sample {
    qint64 ms = 0;
    int depth = 0;
    void* frames[kDepth];
};

Sample g_samples[kMaxSamples];
std::atomic<int> g_sampleCount{0};
std::atomic<qint64> g_sampleAt{0};

void OnSampleSignal(int) {
    const int i = g_sampleCount.load();
    if (i >= kMaxSamples)
        return;
    g_samples[i].ms = g_sampleAt.load();
    g_samples[i].depth = backtrace(g_samples[i].frames, kDepth);
    g_sampleCount.store(i + 1);
}

// Interrupts `target` every 10 ms while the beat it watches is more than kSampleOverMs - 10 old.
class Sampler {
public:
    Sampler(pthread_t target, const QElapsedTimer& clock, const std::atomic<qint64>& lastBeat)
        : m_target(target), m_clock(clock), m_lastBeat(lastBeat) {
        void* prime[4];
        backtrace(prime, 4); // loads the unwinder outside the handler
        struct sigaction action {};
        action.sa_handler = OnSampleSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPROF, &action, &m_old);
        m_thread = std::thread([this] { run(); });
    }
    ~Sampler() {
        m_stop = true;
        m_thread.join();
        sigaction(SIGPROF, &m_old, nullptr);
    }

private:
    void run() {
        while (!m_stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const qint64 now = m_clock.elapsed();
            if (now - m_lastBeat.load() < kSampleOverMs - 10)
                continue;
            const int before = g_sampleCount.load();
            if (before >= kMaxSamples)
                continue;
            g_sampleAt = now;
            pthread_kill(m_target, SIGPROF);
            // One handler at a time: the next signal only once this one has been taken.
            for (int i = 0; i < 100 && g_sampleCount.load() == before; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    pthread_t m_target;
    const QElapsedTimer& m_clock;
    const std::atomic<qint64>& m_lastBeat;
    struct sigaction m_old {};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::string FrameName(void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_sname)
        return "?";
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    if (name.size() > 140)
        name = name.substr(0, 140) + "...";
    return name;
}

bool OwnFrame(const std::string& name) {
    static const std::regex own(R"(^(QC[A-Z]|C[A-Z][a-z]|VUZeroz|QtAddressBar|TransferRows))");
    return std::regex_search(name, own);
}

// The stacks sampled within [from, to], most frequent first: each by the program's innermost
// function and what it was in then; with `whole`, the most frequent stack in full.
void PrintStacks(qint64 from, qint64 to, bool whole) {
    std::map<std::string, std::pair<int, std::vector<std::string>>> groups;
    const int count = std::min(g_sampleCount.load(), kMaxSamples);
    for (int i = 0; i < count; ++i) {
        const Sample& sample = g_samples[i];
        if (sample.ms < from || sample.ms > to)
            continue;
        std::vector<std::string> names;
        // Frame 0 is the handler, frame 1 the signal's return.
        for (int f = 2; f < sample.depth; ++f)
            names.push_back(FrameName(sample.frames[f]));
        if (names.empty())
            continue;
        const auto own = std::find_if(names.begin(), names.end(), OwnFrame);
        const std::string key = own == names.end() ? names.front() : *own + "  in  " + names.front();
        auto& group = groups[key];
        ++group.first;
        group.second = names;
    }
    std::vector<std::pair<int, std::string>> sorted;
    for (const auto& [key, group] : groups)
        sorted.emplace_back(group.first, key);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t s = 0; s < sorted.size() && s < 5; ++s)
        std::printf("      %2d x %s\n", sorted[s].first, sorted[s].second.c_str());
    if (whole && !sorted.empty()) {
        for (const std::string& name : groups[sorted.front().second].second) {
            if (name.rfind("QEventLoop::exec", 0) == 0 || name.rfind("UiWaitFor", 0) == 0)
                break;
            std::printf("           %s\n", name.c_str());
        }
    }
}

// --- The burst -----------------------------------------------------------------------------------

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// 3,000 small files of 1 to 8 KiB, then the large file in blocks that differ from each other.
bool WriteBurst(const QString& mirror, qint64 largeBytes) {
    std::mt19937 random(79);
    for (int i = 0; i < kSmallFiles; ++i) {
        QByteArray bytes(1024 * (1 + i % 8), 'a' + char(i % 26));
        bytes.replace(0, 16, QByteArray::number(i).leftJustified(16, ' '));
        if (!WriteFile(QStringLiteral("%1/burst%2.txt").arg(mirror).arg(i, 4, 10, QLatin1Char('0')), bytes))
            return false;
    }
    QByteArray block(kBlock, '\0');
    for (char& byte : block)
        byte = char(random() & 0xff);
    QFile file(mirror + QStringLiteral("/large.bin"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (qint64 done = 0, n = 0; done < largeBytes; done += kBlock, ++n) {
        const QByteArray stamp = QByteArray::number(n).leftJustified(16, ' ');
        block.replace(0, stamp.size(), stamp);
        const qint64 size = std::min<qint64>(kBlock, largeBytes - done);
        if (file.write(block.constData(), size) != size)
            return false;
    }
    return true;
}

qint64 ThreadCpuUs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The stretches in which the thread's event loop did not turn, as a timer of kBeatMs sees them,
// with the processor time the thread had in each.
struct Beat {
    struct Stall {
        qint64 at = 0;
        qint64 ms = 0;
        qint64 cpuMs = 0;
    };
    explicit Beat(const QElapsedTimer& clock) : clock(clock) {
        last = clock.elapsed();
        lastCpuUs = ThreadCpuUs();
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(kBeatMs);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = this->clock.elapsed();
            const qint64 cpu = ThreadCpuUs();
            const qint64 gap = now - last.load();
            longest = std::max(longest, gap);
            if (gap > kReportOverMs)
                stalls.push_back({last.load(), gap, (cpu - lastCpuUs) / 1000});
            last = now;
            lastCpuUs = cpu;
        });
        timer.start();
    }
    const QElapsedTimer& clock;
    QTimer timer;
    std::atomic<qint64> last{0};
    qint64 lastCpuUs = 0;
    qint64 longest = 0;
    std::vector<Stall> stalls;
};

// Every event the window's thread delivers, with the thread's processor time when it began: an
// event's cost is the time until the next one begins (nested deliveries count for their own).
class EventLog : public QObject {
public:
    struct Entry {
        qint64 ms = 0;
        qint64 cpuUs = 0;
        int type = 0;
        const char* receiver = nullptr;
    };
    explicit EventLog(const QElapsedTimer& clock) : m_clock(clock) {
        m_entries.reserve(4000000);
        qApp->installEventFilter(this);
    }
    ~EventLog() override { qApp->removeEventFilter(this); }

    // The events of [from, to] that cost the most processor time, with their count.
    void PrintCostliest(qint64 from, qint64 to) const {
        std::map<std::pair<std::string, int>, std::pair<qint64, int>> costs;
        for (size_t i = 0; i + 1 < m_entries.size(); ++i) {
            const Entry& e = m_entries[i];
            if (e.ms < from || e.ms > to)
                continue;
            auto& cost = costs[{e.receiver, e.type}];
            cost.first += m_entries[i + 1].cpuUs - e.cpuUs;
            ++cost.second;
        }
        std::vector<std::pair<qint64, std::string>> sorted;
        for (const auto& [key, cost] : costs)
            sorted.emplace_back(cost.first, key.first + " event " + std::to_string(key.second) + " x" +
                                                std::to_string(cost.second));
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (size_t i = 0; i < sorted.size() && i < 6; ++i)
            std::printf("        %6.1f ms  %s\n", double(sorted[i].first) / 1000, sorted[i].second.c_str());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (QThread::currentThread() == thread() && m_entries.size() < m_entries.capacity())
            m_entries.push_back({m_clock.elapsed(), ThreadCpuUs(), int(event->type()), watched->metaObject()->className()});
        return false;
    }

private:
    const QElapsedTimer& m_clock;
    std::vector<Entry> m_entries;
};

class WindowBurstBench : public SignedInCore {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SignedInCore::SetUp());
        pair.api->uploads().setKeepBytes(false);
        ASSERT_NO_FATAL_FAILURE(SignIn(true));
        window = new CMainWnd(nullptr);
        window->resize(1050, 680);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        mgr = window->findChild<CImageListViewMgr*>();
        ASSERT_NE(mgr, nullptr);
        window->findChild<QPushButton*>(QStringLiteral("btnHome"))->click();
        root = Mirror() + QLatin1Char('/');
        ASSERT_EQ(mgr->GetWorkPath(), root);
    }
    void TearDown() override {
        delete window;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SignedInCore::TearDown();
    }

    // One click in turn: a tile of the root's view, the transfer page's tab, its finished list's
    // tab, its running list's tab, the file page's tab.
    void Click() {
        static const char* const kTabs[] = {"tabTransfer", "pushButton", "pushButton_2", "tabMyFiles"};
        const int step = clicks++ % 5;
        if (step > 0) {
            window->findChild<QPushButton*>(QLatin1String(kTabs[step - 1]))->click();
            return;
        }
        CImageListView* view = mgr->getImageListView(root);
        const QList<CImageListItem*> tiles = view ? view->items() : QList<CImageListItem*>();
        if (tiles.isEmpty())
            return;
        const QRect rect = view->tileRect(tiles.at(clicks % tiles.size()));
        if (!rect.isEmpty())
            QTest::mouseClick(view->grid()->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    }

    CMainWnd* window = nullptr;
    CImageListViewMgr* mgr = nullptr;
    QString root;
    int clicks = 0;
};

TEST_F(WindowBurstBench, ThreeThousandFilesAndALargeOne) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int loops = EnvInt("NIMBO_BURST_LOAD", 10);
    const qint64 largeBytes = qint64(EnvInt("NIMBO_BURST_LARGE_MB", 1536)) * 1024 * 1024;
    std::printf("load average before: %s (%d cores); %d busy loops; %d files and one of %lld MB\n",
                LoadAverage().c_str(), QThread::idealThreadCount(), loops, kSmallFiles,
                static_cast<long long>(largeBytes >> 20));
    const unsigned before = pair.api->tree().nodeCount();
    BusyLoops load(loops);
    ASSERT_TRUE(loops == 0 || load.started());

    QElapsedTimer clock;
    clock.start();
    // The load alone: the same beat in a plain event loop for two seconds.
    qint64 plainLongest = 0;
    {
        Beat plain(clock);
        UiWaitFor([&] { return clock.elapsed() > 2000; }, 5000);
        plainLongest = plain.longest;
    }

    Beat beat(clock);
    // Off unless asked for: its clock readings are system calls, a chance for the scheduler to
    // take the thread away at every event.
    std::unique_ptr<EventLog> events;
    if (qEnvironmentVariableIntValue("NIMBO_BURST_EVENTS") != 0)
        events = std::make_unique<EventLog>(clock);
    Sampler sampler(pthread_self(), clock, beat.last);
    qint64 longestClick = 0;
    QTimer clicker;
    clicker.setInterval(kClickEveryMs);
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        QElapsedTimer click;
        click.start();
        Click();
        longestClick = std::max(longestClick, click.elapsed());
    });
    const qint64 start = clock.elapsed();
    std::atomic<int> written{-1};
    std::thread writer([&] { written = WriteBurst(Mirror(), largeBytes) ? 1 : 0; });
    clicker.start();
    const bool done = UiWaitFor(
        [&] {
            return written.load() >= 0 && pair.api->tree().nodeCount() >= before + kSmallFiles + 1 &&
                   VUZeroz::GetInstance()->Status().status == UI_STATUS_SYNCED;
        },
        int(kGiveUpMs));
    clicker.stop();
    beat.timer.stop();
    writer.join();
    ASSERT_EQ(written.load(), 1);
    const qint64 end = clock.elapsed();

    TASKLIST_NOTIFY running(TASK_LIST_RUNNING);
    VUZeroz::GetInstance()->GetTaskList(running);
    std::printf("burst %s after %.1f s (%u of %d files in the cloud, status %d, %u transfers listed); %d clicks;"
                " load average after: %s\n",
                done ? "in the cloud and in step" : "NOT done", double(end - start) / 1000,
                pair.api->tree().nodeCount() - before, kSmallFiles + 1, int(VUZeroz::GetInstance()->Status().status),
                running.list_size, clicks, LoadAverage().c_str());
    for (size_t i = 0; i < running.tasks.size() && i < 3; ++i)
        std::printf("  listed: %s status %u\n", qUtf8Printable(running.tasks[i]->path), running.tasks[i]->status);
    std::printf("  longest stretch without the event loop: %lld ms   plain loop under the same load %lld ms"
                "   (goal: under 100)\n",
                static_cast<long long>(beat.longest), static_cast<long long>(plainLongest));
    std::printf("  longest click: %lld ms\n", static_cast<long long>(longestClick));
    qint64 busiest = 0;
    for (const Beat::Stall& stall : beat.stalls)
        busiest = std::max(busiest, stall.cpuMs);
    std::printf("  most processor time of the window's thread in one stretch: %lld ms (the part of a stretch"
                " that is the window's own work, whatever the load)\n",
                static_cast<long long>(busiest));
    std::sort(beat.stalls.begin(), beat.stalls.end(), [](const auto& a, const auto& b) { return a.ms > b.ms; });
    std::printf("  stretches over %lld ms: %zu (the window thread's processor time in each; the program's"
                " innermost function in the samples)\n",
                static_cast<long long>(kReportOverMs), beat.stalls.size());
    for (size_t i = 0; i < beat.stalls.size() && i < 10; ++i) {
        const Beat::Stall& stall = beat.stalls[i];
        std::printf("    %5lld ms at %6.2f s, processor %lld ms\n", static_cast<long long>(stall.ms),
                    double(stall.at - start) / 1000, static_cast<long long>(stall.cpuMs));
        if (stall.ms > kSampleOverMs) {
            if (events)
                events->PrintCostliest(stall.at, stall.at + stall.ms);
            PrintStacks(stall.at, stall.at + stall.ms, i == 0);
        }
    }
    EXPECT_TRUE(done);
}

} // namespace
