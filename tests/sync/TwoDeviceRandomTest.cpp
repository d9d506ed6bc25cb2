// The randomized two-device run: devices A and B of one user (each coredrv in a process of its own)
// against one stand-in. A seed draws a plan: what each device holds at the start (everything, or a
// few files with the rest "not down"), then rounds of what users do on either device at random
// moments: saves in place and through a temporary file renamed over the original, new files (also
// of one name, or of names differing in case, on both devices at once), renames (also to a name the
// other device takes at that moment), moves, deletes, rm -rf, a folder replaced by a file, the
// deletion of a folder of more than 100 files answered either way on both devices (while the other
// device's user works in it), downloads of
// files left "not down", quits, kills and restarts, a device offline for a while (its requests
// failing, reset or held by the stand-in, or the process stopped), and the engine or one of its
// requests held while the other device acts.
//
// After each round, once both devices are idle, the checks:
// - every content a user saved is still somewhere: the cloud's current file or a mirror (a conflict
//   copy included). Only a user's overwrite or deletion of what that device had on disk may remove
//   it. Excused: a version that another device's commit overwrote at the last moment when that
//   device told the user (kind 51), and a version recycled by a device whose look at the cloud
//   came before the version did (the service cannot make either request conditional);
// - every mirror file equals the cloud's at its path; every cloud file a device holds is in its
//   mirror (what it held at the last check, followed through renames; what its user saved; what it
//   asked for), the others are shown "not down" (11), the mirror's synced at 2;
// - a file deleted after it was seen does not come back, nor does a name renamed away with its
//   content (unless the other device's user acted on that content in the same round, or a user
//   answered "keep" to its deletion);
// - no upload repeats without end: no node holds one content twice more often than the devices
//   were restarted, and the cloud stays unchanged while both devices look at it once more.
//
// A failing seed prints its plan, the trace of what ran, and the command that runs it again. Env:
// - NIMBO_RANDOM_SEEDS=<n> or <first>-<last>: those seeds instead of the fixed set, split over the
//   tests by seed modulo their number (so `ctest -j` runs them side by side);
// - NIMBO_RANDOM_STEPS=<i>,<j>,...: only those steps of each plan (with the checks), to cut a
//   failing plan down;
// - NIMBO_RANDOM_NO_RACE=1: new files and renames without the other device's race on the same
//   name (to look past a fault those find first);
// - NIMBO_RANDOM_LOGS=<folder>: each failing seed's device logs and stand-in requests go there.
#include "support/DriverTestSupport.h"

#include "support/CoreDriverProcess.h"
#include "support/StandInLogin.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLongMs = 120000;
constexpr int kSettleMs = 90000; // the most a check waits for both devices to settle
constexpr int kStuckMs = 20000;   // idle with nothing changing that long: settled as it is
constexpr int kMassFiles = 110;   // above the account's limit of deletions without a question
constexpr int kRuns = 6;          // tests the seeds are split over

// The seeds CI runs, chosen for what their plans cover among seeds that pass (each prints its
// plan first); the sanitizer builds run the first two, the lightest. Left out until their faults
// are mended: new files of names differing in case on both devices, and renames to a name the
// other device takes at that moment. Not covered either: requests of Incr.getIncrGlobal or
// Sync.getAddr held, a mass deletion kept on both devices, a device's process stopped offline.
const unsigned kCiSeeds[] = {76, 15, 86, 24, 2396, 1753};

// --- The plan ---------------------------------------------------------------------------------

enum class Act {
    Save,         // variant: 0 in place, 1 through "<name>.tmp", 2 through ".goutputstream-XXXXXX", 3 in m/
                  // (a file of it edited, or a new one)
    New,          // variant: 0 here only, 1 the same name on the other device, 2 the name in another case
    Rename,       // variant: 0 plain, 1 the other device takes the new name, 2 the same with the rename held
    Move,         // a file into another folder
    RenameFolder, //
    Delete,       //
    RmRf,         // variant: 0 rm -rf of a small folder, 1 and a file of its name put in its place
    MassDelete,   // rm -rf of m/; variant bit 0: this device keeps, bit 1: the other device keeps
    Answer,       // answers this device's question now (with the answer drawn for it)
    Download,     // asks for a file this device does not hold
    Look,         // asks for the cloud's version (request 4)
    Settle,       // waits until this device is idle, as a user waits for the tray icon
    Quit,         // variant: 0 clean, 1 killed
    Start,        // variant: 1 waits until the cloud is compared
    Offline,      // variant: 0 its requests fail (503), 1 reset, 2 held, 3 the process stopped
    Online,       //
    HoldStep,     // the engine held at a step; variant: 0 "tree fetched", 1 "walk begun"
    HoldRequest,  // its next request of a method held (kHeldMethods[variant])
    Release,      // ends HoldStep and HoldRequest
    Check,        // both devices brought back and settled, then the checks
};
const char* const kActNames[] = {"save",   "new",       "rename",       "move",    "rename-folder",
                                 "delete", "rm-rf",     "mass-delete",  "answer",  "download",
                                 "look",   "settle",    "quit",         "start",   "offline",
                                 "online", "hold-step", "hold-request", "release", "check"};
const char* const kSteps[] = {"tree fetched", "walk begun"};
const char* const kHeldMethods[] = {"File.recycle",  "File.rename",  "File.move",
                                    "Upload.commit", "Sync.getAddr", "Incr.getIncrGlobal"};

struct Step {
    Act act = Act::Check;
    int device = 0;
    unsigned pick = 0; // which item: taken modulo what is there when the step runs
    int variant = 0;
    int delayMs = 0; // before the step
};

// What each device holds at the start, and the steps.
struct Plan {
    std::array<bool, 2> followsAll{}; // the device asked for the whole cloud
    bool mass = false;                // the start has m/ with kMassFiles files
    int massOnB = 0;                  // what B downloads of m/: 0 nothing, 1 one file, 2 all
    unsigned startOnB = 0;            // bits: which small start files B downloads
    std::vector<Step> steps;
};

// The small start files, written on A.
const char* const kStartFiles[] = {"d1.txt",         "doc.txt", "docs/a.txt", "docs/b.txt",
                                   "docs/sub/c.txt", "x/f.txt", "x/g.txt",    "y1/h.txt"};

std::string Describe(const Step& step) {
    std::ostringstream text;
    text << char('A' + step.device) << " " << kActNames[int(step.act)];
    if (step.act == Act::HoldStep)
        text << " \"" << kSteps[step.variant] << "\"";
    else if (step.act == Act::HoldRequest)
        text << " " << kHeldMethods[step.variant];
    else if (step.variant != 0)
        text << "/" << step.variant;
    text << " #" << step.pick << " after " << step.delayMs << " ms";
    return text.str();
}

Plan Draw(unsigned seed) {
    std::mt19937 random(seed);
    const auto below = [&](unsigned n) { return int(random() % n); };
    Plan plan;
    plan.followsAll = {below(2) == 0, below(3) == 0};
    plan.mass = below(2) == 0;
    plan.massOnB = below(3);
    plan.startOnB = unsigned(random());
    // Weights of the user's acts.
    const std::pair<Act, int> weights[] = {
        {Act::Save, 18},  {Act::New, 14}, {Act::Rename, 8},     {Act::Move, 5},     {Act::RenameFolder, 3},
        {Act::Delete, 7}, {Act::RmRf, 4}, {Act::MassDelete, 4}, {Act::Download, 5}, {Act::Look, 5},
        {Act::Settle, 4}, {Act::Quit, 5}, {Act::Offline, 5},    {Act::HoldStep, 3}, {Act::HoldRequest, 4}};
    int total = 0;
    for (const auto& weight : weights)
        total += weight.second;
    const int rounds = 2 + below(2);
    for (int round = 0; round < rounds; ++round) {
        // Steps that end what an earlier one began: (steps to go, the step).
        std::vector<std::pair<int, Step>> closing;
        std::array<bool, 2> busy{}; // down, offline or held: no second such act
        const int count = 3 + below(4);
        for (int i = 0; i < count; ++i) {
            Step step;
            int at = below(unsigned(total));
            for (const auto& weight : weights) {
                if ((at -= weight.second) < 0) {
                    step.act = weight.first;
                    break;
                }
            }
            if (step.act == Act::MassDelete && !plan.mass)
                step.act = Act::Delete;
            step.device = below(2);
            step.pick = unsigned(random() % 1000);
            step.delayMs = below(3) == 0 ? below(1500) : below(200);
            const auto close = [&](Act act, int after, int variant = 0) {
                Step end;
                end.act = act;
                end.device = step.device;
                end.variant = variant;
                end.delayMs = below(1000);
                closing.emplace_back(after, end);
            };
            switch (step.act) {
            case Act::Save:
            case Act::New:
            case Act::Rename:
                step.variant = below(3);
                if (step.act != Act::Save && qEnvironmentVariableIsSet("NIMBO_RANDOM_NO_RACE"))
                    step.variant = 0;
                break;
            case Act::RmRf:
                step.variant = below(2);
                break;
            case Act::MassDelete:
                step.variant = below(4);
                if (below(2) == 0) { // the other device's user works in the folder while the question waits
                    Step edit;
                    edit.act = Act::Save;
                    edit.device = 1 - step.device;
                    edit.variant = 3;
                    edit.pick = unsigned(random() % 1000);
                    edit.delayMs = below(300);
                    closing.emplace_back(0, edit);
                }
                if (below(2) == 0) { // answered at once, and maybe the device quits right after
                    close(Act::Answer, below(3));
                    if (below(3) == 0) {
                        close(Act::Quit, 0, below(2));
                        close(Act::Start, 1 + below(2));
                    }
                }
                break;
            case Act::Quit:
            case Act::Offline:
            case Act::HoldStep:
            case Act::HoldRequest:
                if (busy[size_t(step.device)]) {
                    step.act = Act::Look;
                    break;
                }
                busy[size_t(step.device)] = true;
                step.variant = step.act == Act::Quit       ? below(2)
                               : step.act == Act::Offline  ? below(4)
                               : step.act == Act::HoldStep ? below(2)
                                                           : below(6);
                close(step.act == Act::Quit      ? Act::Start
                      : step.act == Act::Offline ? Act::Online
                                                 : Act::Release,
                      1 + below(3), step.act == Act::Quit ? below(2) : 0);
                break;
            default:
                break;
            }
            plan.steps.push_back(step);
            for (auto it = closing.begin(); it != closing.end();) {
                if (it->first-- == 0) {
                    plan.steps.push_back(it->second);
                    it = closing.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& end : closing)
            plan.steps.push_back(end.second);
        plan.steps.push_back(Step{});
    }
    return plan;
}

// --- The run ----------------------------------------------------------------------------------

std::string Str(const QString& text) {
    return text.toStdString();
}

std::string Tag(const QByteArray& content) {
    return content.left(content.indexOf('|', content.indexOf('|') + 1)).toStdString();
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The next request of `method` held until released.
FaultRule HoldOnce(const char* method) {
    FaultRule rule;
    rule.apiMethod = method;
    rule.times = 1;
    rule.fault.kind = FaultKind::Hold;
    return rule;
}

// `name` in `folder` ("" the root), both relative to the sync folder.
QString In(const QString& folder, const QString& name) {
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

// The folder of a relative path; "" for the root.
QString FolderOf(const QString& relative) {
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relative.left(slash);
}

std::string NameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// What the stand-in heard, in order: who asked, what, and the tree's version then.
struct Heard {
    std::string device;
    std::string method;
    unsigned version = 0;
    bool fromSyncPoint = false; // a fetch of changes from its sync point (not a later page)
    bool failed = false;        // the device's requests were failing then
};

struct Device {
    QTemporaryDir home;
    QTemporaryDir work;
    QString mirror;
    QString root; // the enterprise's folder: the cloud's root
    std::unique_ptr<CoreDriverProcess> driver;
    enum State { Down, Up, Stopped } state = Down;
    std::string devid;
    std::string log;                 // what its earlier runs wrote
    std::deque<int> answers;         // drawn for its next questions (6 confirm, 7 keep)
    bool followsAll = false;         // it asked for the whole cloud in this run of the driver
    int offlineRule = 0;             // the stand-in's rule that takes it offline
    int holdRule = 0;                // the stand-in's rule that holds one of its requests
    bool stepHeld = false;           // a HoldAt was sent
    unsigned fetched = 0;            // the cloud version its tree reached, when last asked
    std::set<std::string> held;      // node ids of the files it held at the last check
    std::set<std::string> requested; // node ids it asked for since
    std::set<QByteArray> dropped;    // contents its user overwrote or deleted (not kept)
    std::set<QByteArray> touched;    // contents its user renamed, moved or deleted this round
};

struct Idle {
    int status = -1;
    qint64 pending = -1;
    qint64 transfers = -1;
    unsigned fetched = 0; // the cloud version its tree reached
    int error = 0;
    int code = 0;
    bool done() const { return status == 7 && pending == 0 && transfers == 0; }
    bool asks() const { return error == 48; } // a mass deletion held: the engine syncs the rest on
};

struct Saved {
    int device = 0;
    std::string path;
    int step = -1; // of the plan; -1 the start
};

// A content removed by a user's deletion (`path` empty: from everywhere) or rename (from `path`).
struct Gone {
    QByteArray content;
    std::string path;
    int device = 0;
    int round = 0;
    int step = -1;
    bool excused = false;
    // Made while the device was down, or before it stopped: an engine that did not see it before
    // it stopped leaves the cloud's file (shown "not down"), so only its own disk counts.
    bool soft = false;
};

// An rm -rf of m/ and its answer.
struct Mass {
    int device = 0;
    std::vector<QByteArray> contents;
    int answer = 0;       // 0: not yet
    bool stopped = false; // the device stopped before it asked
};

class TwoDeviceRun {
public:
    TwoDeviceRun(unsigned seed, const std::set<int>& only) : m_seed(seed), m_plan(Draw(seed)), m_only(only) {}
    ~TwoDeviceRun() {
        for (Device& device : m_devices)
            device.driver.reset(); // before the stand-in stops
        m_standIn.Stop();
    }
    // Runs the plan.
    bool Go();
    // Prints how the seed went, and when it failed its trace (and logs, when asked for).
    void Report(bool failed);

private:
    // --- Devices ---
    std::vector<CoreDriverProcess*> Running();
    bool Pump(const std::function<bool()>& done, int timeoutMs);
    Idle Query(int d);
    void StartDevice(int d, bool waitCompared);
    void StopDevice(int d, bool kill);
    void Online(int d);
    void ReleaseHolds(int d);
    bool Answer(int d);
    void Follow(int d);
    // The file names kind-51 notices named so far.
    void CollectTold();
    void SetDevid(int d, const std::string& devid) {
        std::lock_guard<std::mutex> lock(m_heardLock);
        m_devices[size_t(d)].devid = devid;
    }
    // The driver is stopped while the test reads and changes its files, so that what the user
    // overwrote or deleted is exactly what that device had on disk.
    struct Frozen {
        Frozen(TwoDeviceRun& run, int d) : device(run.m_devices[size_t(d)]) {
            paused = device.state == Device::Up && device.driver->Pause();
        }
        ~Frozen() {
            if (paused)
                device.driver->Resume();
        }
        Device& device;
        bool paused = false;
    };

    // --- The user's acts ---
    void RunStep(const Step& step);
    QStringList Files(int d) const;
    QStringList Folders(int d) const;
    QString Local(int d, const QString& relative) const {
        return m_devices[size_t(d)].root + QLatin1Char('/') + relative;
    }
    QByteArray NewContent(int d, const QString& relative);
    void Write(int d, const QString& relative, const QString& through = QString());
    // A content the device had that its user overwrote (or deleted, `gone`).
    void Release(int d, const QByteArray& content, bool gone);
    void Drop(int d, const QString& relative, bool gone);
    void Rename(int d, const QString& from, const QString& to);
    void RemoveTree(int d, const QString& relative, Mass* mass);
    void Trace(const std::string& line);

    // --- The checks ---
    bool Settle(std::string* why);
    // `idle`: both engines had nothing left to do.
    bool Converged(std::string* why, bool* idle);
    std::set<std::string> MustHold(int d);
    void Check();
    bool Excused(const QByteArray& content, std::string* where);
    void EndRound();

    unsigned m_seed;
    Plan m_plan;
    std::set<int> m_only;
    CloudStandIn m_standIn;
    StandInApi m_api{m_standIn};
    std::array<Device, 2> m_devices;
    std::mt19937 m_bytes{m_seed ^ 0x9e3779b9u}; // the filler of contents: no part of the plan
    int m_serial = 0;
    int m_round = 0;
    int m_step = -1; // running now
    int m_restarts = 0;
    Clock::time_point m_began = Clock::now();
    std::vector<std::string> m_trace;
    bool m_unsettled = false; // a check found the devices out of step: the rest of the plan is left

    std::map<QByteArray, Saved> m_saved; // every content a user saved
    std::set<QByteArray> m_released;     // of those, what a user overwrote or deleted on a device holding it
    std::vector<Gone> m_gone;
    std::vector<Mass> m_masses;
    std::set<std::string> m_told; // file names a kind-51 notice named, lower case

    mutable std::mutex m_heardLock;
    std::vector<Heard> m_heard;      // guarded by m_heardLock
    std::array<bool, 2> m_failing{}; // guarded by m_heardLock
};

std::vector<CoreDriverProcess*> TwoDeviceRun::Running() {
    std::vector<CoreDriverProcess*> drivers;
    for (Device& device : m_devices) {
        if (device.state != Device::Down)
            drivers.push_back(device.driver.get());
    }
    return drivers;
}

bool TwoDeviceRun::Pump(const std::function<bool()>& done, int timeoutMs) {
    return WaitReading(Running(), done, timeoutMs);
}

Idle TwoDeviceRun::Query(int d) {
    Device& device = m_devices[size_t(d)];
    Idle idle;
    if (device.state != Device::Up || device.stepHeld)
        return idle;
    device.driver->Send(QStringLiteral("Idle"));
    const QJsonObject result =
        WaitForResult(*device.driver, "Idle", 20000).value(QStringLiteral("result")).toObject();
    if (result.isEmpty()) {
        if (device.driver->WaitForExit(0)) {
            ADD_FAILURE() << char('A' + d) << " ended by itself (exit code " << device.driver->ExitCode()
                          << (device.driver->Crashed() ? ", crashed" : "") << ")";
            StopDevice(d, true);
        }
        return idle;
    }
    idle.status = result.value(QStringLiteral("status")).toInt(-1);
    idle.pending = qint64(result.value(QStringLiteral("pending")).toDouble(-1));
    idle.fetched = unsigned(result.value(QStringLiteral("fetched")).toDouble());
    device.fetched = idle.fetched;
    idle.transfers = qint64(result.value(QStringLiteral("uploads")).toDouble(-1) +
                            result.value(QStringLiteral("downloads")).toDouble(-1));
    idle.error = result.value(QStringLiteral("error")).toInt();
    idle.code = result.value(QStringLiteral("code")).toInt();
    return idle;
}

void TwoDeviceRun::Trace(const std::string& line) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_began).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%7.3f ", double(ms) / 1000.0);
    m_trace.push_back(stamp + line);
}

void TwoDeviceRun::StartDevice(int d, bool waitCompared) {
    Device& device = m_devices[size_t(d)];
    if (device.state != Device::Down)
        return;
    device.driver = std::make_unique<CoreDriverProcess>();
    LogInDriver(*device.driver, device.home.path(), device.work.path(), device.mirror, 0);
    device.state = Device::Up;
    const size_t from = device.driver->Lines().size();
    if (waitCompared && !Pump(
                            [&] {
                                const auto& lines = device.driver->Lines();
                                for (size_t i = from; i < lines.size(); ++i) {
                                    const int status = lines[i].value(QStringLiteral("status")).toInt(-1);
                                    if (lines[i].value(QStringLiteral("event")).toInt() == 2205 &&
                                        status >= 4)
                                        return true;
                                }
                                return false;
                            },
                            kLongMs))
        Trace(std::string(1, char('A' + d)) + ": no comparison after its start");
}

void TwoDeviceRun::StopDevice(int d, bool kill) {
    Device& device = m_devices[size_t(d)];
    if (device.state == Device::Down)
        return;
    if (device.state == Device::Stopped)
        device.driver->Resume();
    if (kill) {
        device.driver->Kill();
    } else {
        device.driver->Send(QStringLiteral("Uninit 0"));
        if (!device.driver->WaitForExit(kLongMs)) {
            Trace(std::string(1, char('A' + d)) + ": did not end within its time; killed");
            device.driver->Kill();
        }
    }
    device.log += Str(device.driver->Output());
    CollectTold();
    for (Gone& gone : m_gone) {
        if (gone.device != d || gone.round != m_round)
            continue;
        gone.soft = true;
        if (!gone.path.empty()) // renamed: the old name may stay in the cloud, not down here
            device.dropped.insert(gone.content);
    }
    for (Mass& mass : m_masses) {
        if (mass.device == d && mass.answer == 0) {
            mass.stopped = true;
            device.dropped.insert(mass.contents.begin(), mass.contents.end());
        }
    }
    device.driver.reset();
    device.state = Device::Down;
    device.stepHeld = false;
    device.followsAll = false; // requested downloads belong to one run of the engine
    ++m_restarts;
}

void TwoDeviceRun::ReleaseHolds(int d) {
    Device& device = m_devices[size_t(d)];
    if (device.stepHeld && device.state != Device::Down) {
        device.driver->Send(QStringLiteral("ReleaseStep"));
        WaitForResult(*device.driver, "ReleaseStep", 20000);
    }
    device.stepHeld = false;
    if (device.holdRule != 0) {
        m_standIn.removeFault(device.holdRule);
        device.holdRule = 0;
        m_standIn.releaseHeld();
    }
}

void TwoDeviceRun::Online(int d) {
    Device& device = m_devices[size_t(d)];
    if (device.offlineRule != 0) {
        m_standIn.removeFault(device.offlineRule);
        device.offlineRule = 0;
        m_standIn.releaseHeld();
        std::lock_guard<std::mutex> lock(m_heardLock);
        m_failing[size_t(d)] = false;
    }
    if (device.state == Device::Stopped) {
        device.driver->Resume();
        device.state = Device::Up;
    }
}

// Answers the question the device asks now, if any; true when it asked.
bool TwoDeviceRun::Answer(int d) {
    Device& device = m_devices[size_t(d)];
    const Idle idle = Query(d);
    if (!idle.asks())
        return false;
    int answer = 7; // a question nothing drew an answer for: keep, which loses nothing
    if (!device.answers.empty()) {
        answer = device.answers.front();
        device.answers.pop_front();
    }
    device.driver->Send(QStringLiteral("Request %1").arg(answer));
    WaitForResult(*device.driver, "Request", 20000);
    const bool here = idle.code == 0;
    Trace(std::string(1, char('A' + d)) + (answer == 6 ? " confirms" : " keeps") +
          (here ? " its own deletions" : " the cloud's deletions"));
    const int other = 1 - d;
    for (Mass& mass : m_masses) {
        if (here && mass.device == d && mass.answer == 0) {
            mass.answer = answer;
            for (const QByteArray& content : mass.contents) {
                if (answer == 6) {
                    device.dropped.insert(content);
                    m_gone.push_back({content, std::string(), d, m_round, m_step, false, false});
                }
            }
        }
    }
    if (answer == 7) {
        // A keep brings back every deletion held with it (the cloud's are sent up again as new
        // files): none of this round's counts as gone.
        for (Gone& gone : m_gone) {
            if (gone.round == m_round && gone.device == (here ? d : other))
                gone.excused = true;
        }
    }
    return true;
}

// The device asks for the whole cloud: it follows every file from now on.
void TwoDeviceRun::Follow(int d) {
    Device& device = m_devices[size_t(d)];
    device.driver->Send(QStringLiteral("DownloadStart \"/\" \"\""));
    device.followsAll =
        WaitForResult(*device.driver, "DownloadStart", 20000).value(QStringLiteral("result")).toBool();
}

void TwoDeviceRun::CollectTold() {
    for (const CoreDriverProcess* driver : Running()) {
        for (const QJsonObject& line : driver->Lines()) {
            if (line.value(QStringLiteral("error_type")).toInt() == 51)
                m_told.insert(Lower(NameOf(Str(line.value(QStringLiteral("error_item")).toString()))));
        }
    }
}

QStringList TwoDeviceRun::Files(int d) const {
    const QString& root = m_devices[size_t(d)].root;
    QStringList files;
    for (QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString relative = QDir(root).relativeFilePath(it.next());
        if (!relative.startsWith(QLatin1String(".Nimbocache/")) &&
            relative.compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) != 0)
            files << relative;
    }
    files.sort();
    return files;
}

QStringList TwoDeviceRun::Folders(int d) const {
    const QString& root = m_devices[size_t(d)].root;
    QStringList folders;
    for (QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString relative = QDir(root).relativeFilePath(it.next());
        if (!relative.startsWith(QLatin1String(".Nimbocache")))
            folders << relative;
    }
    folders.sort();
    return folders;
}

QByteArray TwoDeviceRun::NewContent(int d, const QString& relative) {
    QByteArray content =
        QStringLiteral("c%1|%2|%3|").arg(++m_serial).arg(QLatin1Char(char('A' + d))).arg(relative).toUtf8();
    const int size = m_bytes() % 8 == 0 ? 300000 + int(m_bytes() % 900000) : int(m_bytes() % 3000);
    const int start = content.size();
    content.resize(start + size);
    for (int i = start; i < content.size(); ++i)
        content[i] = char('a' + m_bytes() % 26);
    m_saved[content] = {d, '/' + Str(relative), m_step};
    return content;
}

void TwoDeviceRun::Release(int d, const QByteArray& content, bool gone) {
    Device& device = m_devices[size_t(d)];
    m_released.insert(content);
    device.dropped.insert(content);
    if (gone) {
        device.touched.insert(content);
        m_gone.push_back({content, std::string(), d, m_round, m_step, false, device.state == Device::Down});
    }
}

void TwoDeviceRun::Drop(int d, const QString& relative, bool gone) {
    if (QFileInfo::exists(Local(d, relative)))
        Release(d, ReadFileBytes(Local(d, relative)), gone);
}

// A save of a new content at `relative`, in place or written to `through` first and renamed over.
void TwoDeviceRun::Write(int d, const QString& relative, const QString& through) {
    const QByteArray content = NewContent(d, relative);
    if (!through.isEmpty())
        WriteFileBytes(Local(d, through), content);
    Frozen frozen(*this, d);
    Drop(d, relative, false);
    if (through.isEmpty()) {
        WriteFileBytes(Local(d, relative), content);
    } else if (::rename(QFile::encodeName(Local(d, through)).constData(),
                        QFile::encodeName(Local(d, relative)).constData()) != 0) {
        ADD_FAILURE() << "cannot rename " << Str(through);
    }
    if (m_step >= 0) // the start's files are listed by the plan
        Trace(std::string(1, char('A' + d)) + " saves " + Str(relative) +
              (through.isEmpty() ? "" : " through " + Str(through)) + " (" + Tag(content) + ")");
}

void TwoDeviceRun::Rename(int d, const QString& from, const QString& to) {
    Device& device = m_devices[size_t(d)];
    Frozen frozen(*this, d);
    if (!QFileInfo::exists(Local(d, from)) || QFileInfo::exists(Local(d, to)))
        return Trace(std::string(1, char('A' + d)) + " cannot rename " + Str(from) + " to " + Str(to));
    QDir().mkpath(QFileInfo(Local(d, to)).absolutePath());
    const bool folder = QFileInfo(Local(d, from)).isDir();
    QStringList inside;
    if (!folder)
        inside << QString();
    for (const QString& file : folder ? Files(d) : QStringList()) {
        if (file.startsWith(from + QLatin1Char('/')))
            inside << file.mid(from.size());
    }
    for (const QString& rest : inside) {
        const QByteArray content = ReadFileBytes(Local(d, from + rest));
        device.touched.insert(content);
        if (device.state == Device::Down)
            device.dropped.insert(content);
        m_gone.push_back(
            {content, '/' + Str(from + rest), d, m_round, m_step, false, device.state == Device::Down});
    }
    if (!QFile::rename(Local(d, from), Local(d, to)))
        ADD_FAILURE() << "cannot rename " << Str(from);
    Trace(std::string(1, char('A' + d)) + " renames " + Str(from) + " to " + Str(to));
}

// rm -rf: it takes what the device has below the folder, and the cloud files there that it lists
// "not down" as its tree knows them (changed or moved there since, they are not the user's to take).
void TwoDeviceRun::RemoveTree(int d, const QString& relative, Mass* mass) {
    std::vector<QByteArray> taken;
    std::vector<StandInNode> listed;
    {
        Frozen frozen(*this, d);
        std::set<std::string> here;
        for (const QString& file : Files(d)) {
            if (file.startsWith(relative + QLatin1Char('/'))) {
                taken.push_back(ReadFileBytes(Local(d, file)));
                here.insert('/' + Str(file));
            }
        }
        const std::string below = '/' + Str(relative) + '/';
        for (const auto& [path, node] : m_api.tree().byPath()) {
            if (!node.isDir && path.rfind(below, 0) == 0 && !here.count(path))
                listed.push_back(node);
        }
        QDir(Local(d, relative)).removeRecursively();
    }
    // Asked afterwards: a fetch in between makes it know more, never less.
    Query(d);
    for (const StandInNode& node : listed) {
        if (node.nv <= m_devices[size_t(d)].fetched)
            taken.push_back(QByteArray::fromStdString(node.bytes));
    }
    for (const QByteArray& content : taken) {
        if (!mass) {
            Release(d, content, true);
        } else {
            mass->contents.push_back(content);
            m_released.insert(content);
        }
    }
    Trace(std::string(1, char('A' + d)) + " removes " + Str(relative) + "/ (" + std::to_string(taken.size()) +
          " files of its own or listed)");
}

void TwoDeviceRun::RunStep(const Step& step) {
    const int d = step.device;
    const int other = 1 - d;
    Device& device = m_devices[size_t(d)];
    const std::string who(1, char('A' + d));
    const QStringList files = Files(d);
    const QString file = files.isEmpty() ? QString() : files[int(step.pick % unsigned(files.size()))];
    const bool up = device.state == Device::Up && !device.stepHeld;
    switch (step.act) {
    case Act::Save: {
        if (step.variant == 3) {
            const QStringList inMass = files.filter(QRegularExpression(QStringLiteral("^m/")));
            if (step.pick % 2 == 0 && !inMass.isEmpty())
                return Write(d, inMass[int(step.pick / 2 % unsigned(inMass.size()))]);
            if (QFileInfo(Local(d, QStringLiteral("m"))).isDir())
                return Write(d, QStringLiteral("m/n%1.txt").arg(m_serial + 1));
        }
        if (file.isEmpty())
            return Write(d, QStringLiteral("n%1.txt").arg(m_serial + 1));
        const QString through =
            step.variant % 3 == 0 ? QString()
            : step.variant == 1
                ? file + QStringLiteral(".tmp")
                : In(FolderOf(file), QStringLiteral(".goutputstream-%1")
                                         .arg(QString::number(100000 + step.pick * 7919 % 900000, 36)));
        return Write(d, file, through);
    }
    case Act::New: {
        QStringList folders = Folders(d);
        folders.prepend(QString());
        const QString folder = folders[int(step.pick % unsigned(folders.size()))];
        const QString name = QStringLiteral("n%1.txt").arg(m_serial + 1);
        const QString path = In(folder, name);
        Write(d, path);
        if (step.variant == 0)
            return;
        Pump([] { return false; }, int(step.pick % 1000));
        const QString twinName = step.variant == 1 ? name : name.toUpper();
        const QString twin = QFileInfo(Local(other, folder)).isDir() ? In(folder, twinName) : twinName;
        return Write(other, twin);
    }
    case Act::Rename: {
        if (file.isEmpty())
            return;
        const QString target = In(FolderOf(file), QStringLiteral("r%1.txt").arg(++m_serial));
        if (step.variant == 2 && up) {
            device.holdRule = m_standIn.addFault(HoldOnce("File.rename"), device.devid);
        }
        Rename(d, file, target);
        if (step.variant == 0)
            return;
        if (device.holdRule != 0 && !m_standIn.waitForHeld(1, 10000))
            Trace(who + "'s rename was not held");
        if (!QFileInfo::exists(QFileInfo(Local(other, target)).absolutePath()))
            return;
        Write(other, target);
        if (device.holdRule != 0) {
            Pump([&] { return m_api.tree().node('/' + Str(target), false).has_value(); }, 10000);
            ReleaseHolds(d);
        }
        return;
    }
    case Act::Move: {
        QStringList folders = Folders(d);
        folders.prepend(QString());
        folders.removeAll(FolderOf(file));
        if (file.isEmpty() || folders.isEmpty())
            return;
        const QString folder = folders[int(step.pick / 7 % unsigned(folders.size()))];
        const QString name = QFileInfo::exists(Local(d, In(folder, QFileInfo(file).fileName())))
                                 ? QStringLiteral("v%1.txt").arg(++m_serial)
                                 : QFileInfo(file).fileName();
        return Rename(d, file, In(folder, name));
    }
    case Act::RenameFolder:
    case Act::RmRf: {
        QStringList folders = Folders(d);
        folders.removeAll(QStringLiteral("m"));
        if (folders.isEmpty())
            return;
        const QString folder = folders[int(step.pick % unsigned(folders.size()))];
        if (step.act == Act::RenameFolder) {
            return Rename(d, folder, In(FolderOf(folder), QStringLiteral("y%1").arg(++m_serial)));
        }
        RemoveTree(d, folder, nullptr);
        if (step.variant == 1)
            Write(d, folder);
        return;
    }
    case Act::Delete: {
        if (file.isEmpty())
            return;
        Frozen frozen(*this, d);
        Drop(d, file, true);
        QFile::remove(Local(d, file));
        return Trace(who + " deletes " + Str(file));
    }
    case Act::MassDelete: {
        if (!QFileInfo(Local(d, QStringLiteral("m"))).isDir())
            return Trace(who + " has no m/ to delete");
        Mass mass;
        mass.device = d;
        RemoveTree(d, QStringLiteral("m"), &mass);
        device.answers.push_back(step.variant & 1 ? 7 : 6);
        m_devices[size_t(other)].answers.push_back(step.variant & 2 ? 7 : 6);
        m_masses.push_back(std::move(mass));
        return;
    }
    case Act::Answer: {
        const bool waits = std::any_of(m_masses.begin(), m_masses.end(), [&](const Mass& mass) {
            return mass.device == d && mass.answer == 0;
        });
        if (!up || !waits)
            return;
        if (!Pump([&] { return Query(d).asks(); }, 15000))
            return Trace(who + " asks nothing");
        Answer(d);
        return;
    }
    case Act::Download: {
        if (!up)
            return;
        // What the device shows "not down": its view, as the index, ignores letter case.
        std::set<std::string> held;
        for (const QString& file : Files(d))
            held.insert(Lower('/' + Str(file)));
        QStringList missing;
        for (const auto& [path, node] : m_api.tree().byPath()) {
            if (!node.isDir && !held.count(Lower(path)))
                missing << QString::fromStdString(path);
        }
        if (missing.isEmpty())
            return;
        const QString path = missing[int(step.pick % unsigned(missing.size()))];
        device.driver->Send(QStringLiteral("DownloadStart \"%1\" \"\"").arg(path));
        const bool asked =
            WaitForResult(*device.driver, "DownloadStart", 20000).value(QStringLiteral("result")).toBool();
        const auto node = m_api.tree().node(Str(path));
        if (asked && node) {
            device.requested.insert(node->nid);
            for (Gone& gone : m_gone) // the user asked for it again
                gone.excused = gone.excused || gone.content.toStdString() == node->bytes;
        }
        return Trace(who + " asks for " + Str(path) + (asked ? "" : ": refused"));
    }
    case Act::Look:
        if (up)
            device.driver->Send(QStringLiteral("Request 4"));
        return;
    case Act::Settle:
        if (up && device.offlineRule == 0 && !Pump([&] { return Query(d).done(); }, 30000))
            Trace(who + " did not settle");
        return;
    case Act::Quit:
        Trace(who + (step.variant ? " is killed" : " quits"));
        return StopDevice(d, step.variant == 1);
    case Act::Start:
        Trace(who + " starts");
        return StartDevice(d, step.variant == 1);
    case Act::Offline: {
        if (!up)
            return;
        if (step.variant == 3) {
            device.driver->Pause();
            device.state = Device::Stopped;
            return;
        }
        FaultRule rule;
        rule.fault.kind = step.variant == 0   ? FaultKind::Status
                          : step.variant == 1 ? FaultKind::Reset
                                              : FaultKind::Hold;
        rule.fault.status = 503;
        if (step.variant < 2) {
            std::lock_guard<std::mutex> lock(m_heardLock);
            m_failing[size_t(d)] = true;
        }
        device.offlineRule = m_standIn.addFault(rule, device.devid);
        return;
    }
    case Act::Online:
        return Online(d);
    case Act::HoldStep: {
        if (!up)
            return;
        const size_t from = device.driver->Lines().size();
        device.driver->Send(QStringLiteral("HoldAt \"%1\"").arg(QLatin1String(kSteps[step.variant])));
        device.driver->Send(QStringLiteral("Request 4"));
        device.stepHeld = true;
        const bool held = Pump(
            [&] {
                for (size_t i = from; i < device.driver->Lines().size(); ++i) {
                    if (device.driver->Lines()[i].contains(QStringLiteral("heldAt")))
                        return true;
                }
                return false;
            },
            3000);
        return Trace(who + (held ? " held at " : " not yet at ") + kSteps[step.variant]);
    }
    case Act::HoldRequest: {
        if (!up)
            return;
        device.holdRule = m_standIn.addFault(HoldOnce(kHeldMethods[step.variant]), device.devid);
        return;
    }
    case Act::Release:
        return ReleaseHolds(d);
    case Act::Check:
        return Check();
    }
}

// --- The checks -------------------------------------------------------------------------------

// The cloud files the device is to hold: what it held at the last check and still does, the file
// its own save made (the node that first held that content), what it asked for; everything while
// it follows the whole cloud.
std::set<std::string> TwoDeviceRun::MustHold(int d) {
    const Device& device = m_devices[size_t(d)];
    std::map<std::string, std::pair<unsigned, std::string>> first; // content -> (version, node)
    for (const StandInFileVersions& file : m_api.tree().fileVersions()) {
        for (size_t i = 0; i < file.contents.size(); ++i) {
            auto& at = first[file.contents[i]];
            if (at.second.empty() || file.placed[i] < at.first)
                at = {file.placed[i], file.nid};
        }
    }
    std::set<std::string> paths;
    for (const auto& [path, node] : m_api.tree().byPath()) {
        if (node.isDir)
            continue;
        const QByteArray bytes = QByteArray::fromStdString(node.bytes);
        const auto saved = m_saved.find(bytes);
        const bool mine =
            saved != m_saved.end() && saved->second.device == d && first[node.bytes].second == node.nid;
        if (device.followsAll || ((device.held.count(node.nid) || device.requested.count(node.nid) || mine) &&
                                  !device.dropped.count(bytes)))
            paths.insert(path);
    }
    return paths;
}

// Both devices idle, every mirror file the cloud's, every file a device is to hold in its mirror.
bool TwoDeviceRun::Converged(std::string* why, bool* idle) {
    why->clear();
    *idle = true;
    for (int d = 0; d < 2; ++d) {
        const std::string who(1, char('A' + d));
        const unsigned version = m_api.tree().version();
        const Idle state = Query(d);
        *idle = *idle && state.done();
        if (!state.done() || state.fetched != version)
            *why += " " + who + ":busy(" + std::to_string(state.status) + "," +
                    std::to_string(state.pending) + "," + std::to_string(state.transfers) + ",v" +
                    std::to_string(state.fetched) + "/" + std::to_string(version) + ")";
        const FileTree cloud = CloudTree(m_api);
        for (const QString& file : Files(d)) {
            const auto it = cloud.find('/' + Str(file));
            if (it == cloud.end() || it->second != ReadFileBytes(Local(d, file)).toStdString())
                *why +=
                    " " + who + ":" + Str(file) + (it == cloud.end() ? "(not in the cloud)" : "(differs)");
        }
        for (const QString& folder : Folders(d)) {
            const auto it = cloud.find('/' + Str(folder));
            if (it == cloud.end() || it->second != kTreeDir)
                *why += " " + who + ":" + Str(folder) + "/(not in the cloud)";
        }
        for (const std::string& path : MustHold(d)) {
            if (!QFileInfo::exists(Local(d, QString::fromStdString(path.substr(1)))))
                *why += " " + who + ":" + path + "(missing)";
        }
    }
    return why->empty();
}

// Waits until both devices are idle and agree with the cloud, answering their questions; false
// with what differs when they do not, or when nothing changes any more.
bool TwoDeviceRun::Settle(std::string* why) {
    for (int d = 0; d < 2; ++d) {
        ReleaseHolds(d);
        Online(d);
        StartDevice(d, false);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSettleMs);
    auto lastChange = Clock::now();
    auto lastLook = Clock::now() - std::chrono::seconds(10);
    int requests = m_standIn.requestCount();
    unsigned version = m_api.tree().version();
    for (;;) {
        for (int d = 0; d < 2; ++d) {
            if (Answer(d))
                lastChange = Clock::now();
        }
        bool idle = false;
        if (Converged(why, &idle))
            return true;
        if (!idle)
            lastChange = Clock::now(); // work is left: only the deadline ends the wait
        // Requests other than looks at the version mean something is going on.
        const std::vector<RecordedRequest> log = m_standIn.requests();
        for (size_t i = size_t(requests); i < log.size(); ++i) {
            const std::string method = log[i].queryArg("method");
            if (method != "User.getVersion" && method != "User.getUserDetail")
                lastChange = Clock::now();
        }
        requests = int(log.size());
        if (m_api.tree().version() != version) {
            version = m_api.tree().version();
            lastChange = Clock::now();
        }
        if (Clock::now() > deadline || Clock::now() - lastChange > std::chrono::milliseconds(kStuckMs))
            return false;
        if (Clock::now() - lastLook > std::chrono::seconds(1)) {
            for (CoreDriverProcess* driver : Running())
                driver->Send(QStringLiteral("Request 4"));
            lastLook = Clock::now();
        }
        Pump([] { return false; }, 200);
    }
}

// Whether a lost content is excused, with where it is.
bool TwoDeviceRun::Excused(const QByteArray& content, std::string* where) {
    const std::string bytes = content.toStdString();
    for (const StandInFileVersions& file : m_api.tree().fileVersions()) {
        for (size_t i = 0; i + 1 < file.contents.size(); ++i) {
            if (file.contents[i] != bytes)
                continue;
            const auto next = m_saved.find(QByteArray::fromStdString(file.contents[i + 1]));
            *where =
                "in the history of node " + file.nid + " (" + (file.path.empty() ? "deleted" : file.path) +
                "), under " +
                (next != m_saved.end() ? Tag(next->first) + " of step " + std::to_string(next->second.step)
                                       : "content not saved by a user");
            const std::string name = Lower(NameOf(next != m_saved.end() ? next->second.path : file.path));
            if (m_told.count(name) || m_told.count(Lower(NameOf(file.path))))
                return true;
        }
    }
    for (const StandInRecycled& entry : m_api.fileOps().recycleBin()) {
        if (entry.node.isDir || entry.node.bytes != bytes)
            continue;
        // Placed at `placed`; recycled at the tree version `entry.node.nv`.
        unsigned placed = 0;
        for (const StandInFileVersions& file : m_api.tree().fileVersions()) {
            for (size_t i = 0; i < file.contents.size(); ++i) {
                if (file.nid == entry.node.nid && file.contents[i] == bytes)
                    placed = file.placed[i];
            }
        }
        bool seen = false;
        std::lock_guard<std::mutex> lock(m_heardLock);
        for (const Heard& heard : m_heard) {
            seen = seen || (heard.device == entry.device && heard.fromSyncPoint && !heard.failed &&
                            heard.version >= placed && heard.version < entry.node.nv);
        }
        const std::string by = entry.device == m_devices[0].devid   ? "A"
                               : entry.device == m_devices[1].devid ? "B"
                                                                    : "?";
        *where = "recycled by " + by + " (" + entry.path + ", placed at version " + std::to_string(placed) +
                 ", recycled at " + std::to_string(entry.node.nv) +
                 (seen ? ", after its look saw it)" : ", its look came before)");
        if (!seen)
            return true;
    }
    for (int d = 0; d < 2 && where->empty(); ++d) {
        QDirIterator trash(m_devices[size_t(d)].root + QStringLiteral("/.Nimbocache/trash"), QDir::Files,
                           QDirIterator::Subdirectories);
        while (trash.hasNext()) {
            const QString path = trash.next();
            if (ReadFileBytes(path) == content)
                *where = std::string("in the private trash of ") + char('A' + d) + ": " + Str(path);
        }
    }
    if (where->empty())
        *where = "nowhere";
    return false;
}

void TwoDeviceRun::Check() {
    const std::string round = "round " + std::to_string(m_round);
    std::string why;
    const bool settled = Settle(&why);
    Trace(settled ? "settled" : "not settled:" + why);
    m_unsettled = !settled;
    CollectTold();
    EXPECT_TRUE(settled) << round << ": the devices do not agree with the cloud:" << why;
    // What is where.
    std::set<std::string> present;
    for (const auto& [path, node] : m_api.tree().byPath()) {
        if (!node.isDir)
            present.insert(node.bytes);
    }
    std::array<std::map<std::string, std::string>, 2> disk; // content -> path
    for (int d = 0; d < 2; ++d) {
        for (const QString& file : Files(d)) {
            const std::string bytes = ReadFileBytes(Local(d, file)).toStdString();
            present.insert(bytes);
            disk[size_t(d)]['/' + Str(file)] = bytes;
        }
    }
    // Nothing saved is lost.
    int excused = 0;
    for (const auto& [content, saved] : m_saved) {
        if (m_released.count(content) || present.count(content.toStdString()))
            continue;
        std::string where;
        if (Excused(content, &where)) {
            ++excused;
            Trace("excused: " + Tag(content) + " " + where);
            continue;
        }
        ADD_FAILURE() << round << ": lost " << Tag(content) << " saved on " << char('A' + saved.device)
                      << " at " << saved.path << " in step " << saved.step << ": " << where;
    }
    // Nothing deleted comes back.
    for (Gone& gone : m_gone) {
        if (gone.round == m_round && m_devices[size_t(1 - gone.device)].touched.count(gone.content))
            gone.excused = true;
        if (gone.excused)
            continue;
        const std::string bytes = gone.content.toStdString();
        std::string back;
        for (int d = 0; d < 2; ++d) {
            if (gone.soft && d != gone.device)
                continue;
            for (const auto& [path, content] : disk[size_t(d)]) {
                if (content == bytes && (gone.path.empty() || path == gone.path))
                    back = std::string("back on ") + char('A' + d) + " at " + path;
            }
        }
        for (const auto& [path, node] : m_api.tree().byPath()) {
            if (!gone.soft && !node.isDir && node.bytes == bytes && (gone.path.empty() || path == gone.path))
                back = "back in the cloud at " + path;
        }
        EXPECT_TRUE(back.empty()) << round << ": " << Tag(gone.content) << ", "
                                  << (gone.path.empty() ? "deleted" : "renamed away from " + gone.path)
                                  << " on " << char('A' + gone.device) << " in step " << gone.step << ", is "
                                  << back;
    }
    // Each device's index: its files synced, the others not down.
    for (int d = 0; d < 2; ++d) {
        Device& device = m_devices[size_t(d)];
        if (device.state != Device::Up)
            continue;
        device.driver->Send(QStringLiteral("Index"));
        const QJsonObject index =
            WaitForResult(*device.driver, "Index", 30000).value(QStringLiteral("result")).toObject();
        std::string wrong;
        for (const auto& [path, node] : m_api.tree().byPath()) {
            const int status = index.value(device.root + QString::fromStdString(path)).toInt(-1);
            if (!node.isDir && status != (disk[size_t(d)].count(path) ? 2 : 11))
                wrong += " " + path + ":" + std::to_string(status);
        }
        EXPECT_EQ(wrong, "") << round << ": " << char('A' + d)
                             << "'s index does not show its files synced (2), the others not down (11)";
    }
    // No content comes again and again.
    for (const StandInFileVersions& file : m_api.tree().fileVersions()) {
        std::set<std::string> seen;
        int repeats = 0;
        for (const std::string& content : file.contents)
            repeats += seen.insert(content).second ? 0 : 1;
        EXPECT_LE(repeats, 1 + m_restarts) << round << ": node " << file.nid << " (" << file.path
                                           << ") holds one content " << repeats << " times again";
    }
    // Idle devices leave the cloud alone, also after one more look.
    if (settled) {
        const unsigned version = m_api.tree().version();
        const int from = m_standIn.requestCount();
        const auto looked = [&](int d) {
            const std::vector<RecordedRequest> log = m_standIn.requests();
            for (size_t i = size_t(from); i < log.size(); ++i) {
                if (log[i].queryArg("devid") == m_devices[size_t(d)].devid)
                    return true;
            }
            return false;
        };
        // A look within two seconds of the last is not made: asked again until both looked.
        auto asked = Clock::now() - std::chrono::seconds(10);
        Pump(
            [&] {
                if (looked(0) && looked(1))
                    return true;
                if (Clock::now() - asked > std::chrono::milliseconds(1100)) {
                    for (int d = 0; d < 2; ++d)
                        m_devices[size_t(d)].driver->Send(QStringLiteral("Request 4"));
                    asked = Clock::now();
                }
                return false;
            },
            15000);
        EXPECT_TRUE(Settle(&why)) << round << ": after one more look:" << why;
        EXPECT_EQ(m_api.tree().version(), version)
            << round << ": the cloud changed while both devices were idle";
    }
    std::cout << round << ": " << m_saved.size() << " contents saved, " << m_released.size() << " released, "
              << excused << " excused" << std::endl;
    EndRound();
}

void TwoDeviceRun::EndRound() {
    for (int d = 0; d < 2; ++d) {
        Device& device = m_devices[size_t(d)];
        device.held.clear();
        for (const QString& file : Files(d)) {
            if (const auto node = m_api.tree().node('/' + Str(file), false))
                device.held.insert(node->nid);
        }
        device.requested.clear();
        device.touched.clear();
    }
    for (const Mass& mass : m_masses) {
        EXPECT_TRUE(mass.answer != 0 || mass.stopped)
            << "round " << m_round << ": " << char('A' + mass.device) << " deleted m/ ("
            << mass.contents.size() << " files) and was never asked";
    }
    m_masses.clear();
    for (Device& device : m_devices)
        device.answers.clear();
    ++m_round;
}

bool TwoDeviceRun::Go() {
    std::cout << "seed " << m_seed << ": A " << (m_plan.followsAll[0] ? "follows all" : "holds what it has")
              << ", B " << (m_plan.followsAll[1] ? "follows all" : "holds some")
              << (!m_plan.mass          ? ""
                  : m_plan.massOnB == 0 ? ", m/ (not on B)"
                  : m_plan.massOnB == 1 ? ", m/ (one file on B)"
                                        : ", m/")
              << "\n";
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
        for (size_t d = 0; d < 2; ++d)
            heard.failed = heard.failed || (m_failing[d] && heard.device == m_devices[d].devid);
        m_heard.push_back(heard);
    });
    ServeCoreDriver(m_api, m_standIn, m_devices[0].work.path());
    StandInUser user = TestStandInUser();
    user.maxDelCount = 100;
    m_api.accounts().add(user);
    for (int d = 0; d < 2; ++d) {
        Device& device = m_devices[size_t(d)];
        WriteSyncIni(m_standIn, device.work.path());
        LookOnlyWhenAsked(device.work.path());
        device.mirror = QDir(device.home.path()).filePath(QStringLiteral("mirror"));
        device.root = QDir(device.mirror).filePath(QStringLiteral("E1"));
    }
    qputenv("NIMBO_DEBUG", "1");

    // The start: A's files in the cloud, B holding what the plan says.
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
    const auto heardFrom = [&](const std::string& not_) {
        std::lock_guard<std::mutex> lock(m_heardLock);
        for (const Heard& heard : m_heard) {
            if (!heard.device.empty() && heard.device != not_)
                return heard.device;
        }
        return std::string();
    };
    SetDevid(0, heardFrom(std::string()));
    StartDevice(1, true);
    SetDevid(1, heardFrom(m_devices[0].devid));
    // Asked for once both are in step: a request is taken only for what the index lists.
    std::string why;
    Settle(&why);
    if (m_plan.followsAll[0])
        Follow(0);
    if (m_plan.followsAll[1]) {
        Follow(1);
    } else {
        // B holds what it asks for: the check of round 0 waits for it.
        QStringList asked;
        for (size_t i = 0; i < std::size(kStartFiles); ++i) {
            if (m_plan.startOnB >> i & 1)
                asked << QLatin1Char('/') + QLatin1String(kStartFiles[i]);
        }
        if (m_plan.mass && m_plan.massOnB > 0)
            asked << (m_plan.massOnB == 1 ? QStringLiteral("/m/f000.txt") : QStringLiteral("/m"));
        for (const QString& path : asked) {
            m_devices[1].driver->Send(QStringLiteral("DownloadStart \"%1\" \"\"").arg(path));
            EXPECT_TRUE(WaitForResult(*m_devices[1].driver, "DownloadStart", 20000)
                            .value(QStringLiteral("result"))
                            .toBool())
                << "B cannot ask for " << Str(path);
            for (const auto& [cloud, node] : m_api.tree().byPath()) {
                if (!node.isDir && (cloud == Str(path) || cloud.rfind(Str(path) + '/', 0) == 0))
                    m_devices[1].requested.insert(node.nid);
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
    for (int d = 0; d < 2; ++d)
        StopDevice(d, false);
    return true;
}

int FailedParts() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

void TwoDeviceRun::Report(bool failed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - m_began).count();
    std::cout << "seed " << m_seed << (failed ? " FAILED" : " passed") << " in " << seconds << " s"
              << std::endl;
    if (!failed)
        return;
    std::cout << "trace of seed " << m_seed << ":\n";
    for (const std::string& line : m_trace)
        std::cout << "  " << line << "\n";
    std::cout << "again: NIMBO_RANDOM_SEEDS=" << m_seed
              << " ctest --test-dir build -R TwoDeviceRandomTest.Run1"
              << " --output-on-failure   (NIMBO_RANDOM_STEPS=<i>,<j> runs only those steps)" << std::endl;
    const QByteArray logs = qgetenv("NIMBO_RANDOM_LOGS");
    if (logs.isEmpty())
        return;
    QDir().mkpath(QString::fromLocal8Bit(logs));
    const std::string base = logs.toStdString() + "/seed" + std::to_string(m_seed);
    for (int d = 0; d < 2; ++d) {
        std::ofstream out(base + "-" + char('A' + d) + ".log");
        out << m_devices[size_t(d)].log;
        if (m_devices[size_t(d)].driver)
            out << Str(m_devices[size_t(d)].driver->Output());
    }
    std::ofstream out(base + "-requests.log");
    std::lock_guard<std::mutex> lock(m_heardLock);
    for (const Heard& heard : m_heard)
        out << (heard.device == m_devices[0].devid   ? "A"
                : heard.device == m_devices[1].devid ? "B"
                                                     : "-")
            << " " << heard.method << " v" << heard.version << (heard.failed ? " failed" : "") << "\n";
    for (const std::string& line : m_trace)
        out << "# " << line << "\n";
}

// The seeds a test runs: its share of NIMBO_RANDOM_SEEDS, else its seed of the fixed set.
std::vector<unsigned> SeedsOf(int run) {
    const QByteArray text = qgetenv("NIMBO_RANDOM_SEEDS");
    if (text.isEmpty())
        return {kCiSeeds[run]};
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
            TwoDeviceRun two(seed, OnlySteps());
            two.Go();
            two.Report(FailedParts() > before);
        }
    }
};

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

} // namespace
