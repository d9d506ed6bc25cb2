#pragma once
// One run of a seed's plan: the devices A, B and maybe C (coredrv processes of one user against
// one in-process stand-in), what their users did, and what the checks hold them to. The class is split by
// concern:
//   RandomDevices.cpp  the devices' processes: start, quit, kill, offline, held, questions answered
//   RandomActions.cpp  what a user does on a device (each step of the plan)
//   RandomChecks.cpp   the invariants checked once the devices settle after each round
// The run itself (the start, the report) is in TwoDeviceRandomTest.cpp.

#include "RandomPlan.h"

#include "support/CloudStandIn.h"
#include "support/CoreDriverProcess.h"
#include "support/DriverTestSupport.h"
#include "support/StandInApi.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <array>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace random_run {

using Clock = std::chrono::steady_clock;

constexpr int kLongMs = 120000;
constexpr int kSettleMs = 90000; // the most a check waits for both devices to settle
constexpr int kStuckMs = 20000;  // idle with nothing changing that long: settled as it is

inline std::string Str(const QString& text) {
    return text.toStdString();
}

inline std::string Tag(const QByteArray& content) {
    return content.left(content.indexOf('|', content.indexOf('|') + 1)).toStdString();
}

inline std::string Lower(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The next request of `method` held until released.
inline FaultRule HoldOnce(const char* method) {
    FaultRule rule;
    rule.apiMethod = method;
    rule.times = 1;
    rule.fault.kind = FaultKind::Hold;
    return rule;
}

// `name` in `folder` ("" the root), both relative to the sync folder.
inline QString In(const QString& folder, const QString& name) {
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

// The folder of a relative path; "" for the root.
inline QString FolderOf(const QString& relative) {
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relative.left(slash);
}

inline std::string NameOf(const std::string& path) {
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
    // Nodes whose file its user deleted or renamed away where the engine could not ask or send:
    // while it was down, or just before it stopped. They stay in the cloud shown "not down", also
    // in another device's newer version. Until the round's end.
    std::set<std::string> droppedNodes;
    std::set<QByteArray> touched; // contents its user renamed, moved or deleted this round
    std::set<std::string> touchedNodes; // the cloud's nodes of those files then
    std::map<QString, QString> renamedFolders; // a folder its user renamed this round: new -> old name
};

struct Idle {
    int status = -1;
    qint64 pending = -1;
    qint64 transfers = -1;
    unsigned fetched = 0; // the cloud version its tree reached
    int error = 0;
    int code = 0;
    bool folder = false; // the engine has its sync folder in effect: it maps what the watcher reports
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
    std::string nid; // the cloud's node of the file taken, if it had one then
    int device = 0;
    int round = 0;
    int step = -1;
    bool excused = false;
    // Made while the device was down, or before it stopped: an engine that did not see it before
    // it stopped leaves the cloud's file (shown "not down"), so only its own disk counts.
    bool soft = false;
    // Made where the engine cannot send it (while down, or a mass deletion not answered before a
    // stop): nothing leaves the cloud without an answer, so its node stays there.
    bool unsent = false;
    // Copies of the content that stood elsewhere when the user took it (cloud nodes, and paths
    // on any disk): such a copy stays, it is not the taken file come back.
    std::set<std::string> copyNodes;
    std::set<std::string> copyPaths;
    unsigned version = 0; // the cloud's when the user took it
};

// An rm -rf of m/ and its answer.
struct Mass {
    int device = 0;
    std::vector<QByteArray> contents;
    std::vector<QString> paths; // where each content was
    std::set<std::string> nids; // the cloud's nodes at those paths then
    int answer = 0;             // 0: not yet
    bool stopped = false;       // the device stopped before it asked
};

class RandomRun {
public:
    RandomRun(unsigned seed, const std::set<int>& only, bool later = true)
        : m_seed(seed), m_later(later), m_plan(Draw(seed, later)), m_only(only) {
        for (int d = 0; d < m_plan.devices; ++d)
            m_devices.emplace_back();
    }
    ~RandomRun() {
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
    int Count() const { return int(m_devices.size()); }
    static std::string Who(int d) { return std::string(1, char('A' + d)); }
    // "A", "B", "C" for a device id, "-" for none of them.
    std::string WhoIs(const std::string& devid) const;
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
        Frozen(RandomRun& run, int d) : device(run.m_devices[size_t(d)]) {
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
    // A content the device had that its user overwrote, or deleted (`gone`) at `at` as part of
    // `taken` (the file, or the folder removed).
    void Release(int d, const QByteArray& content, bool gone, const QString& at = QString(),
                 const QString& taken = QString());
    void Drop(int d, const QString& relative, bool gone);
    // Records the deletion of a content at `at`, part of `taken` (the file, or the folder removed),
    // or its rename away from `at` (`renamed`); `unsent`: where the engine cannot send it.
    void NoteGone(int d, const QByteArray& content, const QString& at, const QString& taken, bool renamed,
                  bool unsent);
    // The node a held file at `path` was the copy of, when the cloud moved the node away and the
    // device did not follow (a kill cut its following short, or its user's rename of the folder lost
    // the race for it): one of the nodes it held that had `path` and `content` once. "" when not
    // exactly one.
    std::string HeldNodeLeftBehind(int d, const QByteArray& content, const std::string& path);
    void Rename(int d, const QString& from, const QString& to);
    void RemoveTree(int d, const QString& relative, Mass* mass);
    void Race(const Step& step);
    void KillAt(const Step& step);
    // A folder of the device other than m/ (which has a question of its own), or "" when none.
    QString SmallFolder(int d, unsigned pick, const QStringList& among) const;
    void Trace(const std::string& line);

    // --- The checks ---
    bool Settle(std::string* why);
    // `idle`: every engine had nothing left to do.
    bool Converged(std::string* why, bool* idle);
    std::set<std::string> MustHold(int d);
    void Check();
    bool Excused(const QByteArray& content, std::string* where);
    void EndRound();

    unsigned m_seed;
    bool m_later; // the plan has the later acts
    Plan m_plan;
    std::set<int> m_only;
    CloudStandIn m_standIn;
    StandInApi m_api{m_standIn};
    std::deque<Device> m_devices;               // made at the start: none added or removed later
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
    std::vector<Heard> m_heard;                // guarded by m_heardLock
    std::array<bool, kMaxDevices> m_failing{}; // guarded by m_heardLock
};

} // namespace random_run
