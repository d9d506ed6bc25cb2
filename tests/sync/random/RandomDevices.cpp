// The devices' processes: started, quit, killed, taken offline or held, and their questions
// answered with what the plan drew.
#include "RandomRun.h"

#include <QFileInfo>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace random_run {

std::string RandomRun::WhoIs(const std::string& devid) const {
    for (int d = 0; d < Count(); ++d) {
        if (!devid.empty() && m_devices[size_t(d)].devid == devid)
            return Who(d);
    }
    return "-";
}

std::vector<CoreDriverProcess*> RandomRun::Running() {
    std::vector<CoreDriverProcess*> drivers;
    for (Device& device : m_devices) {
        if (device.state != Device::Down)
            drivers.push_back(device.driver.get());
    }
    return drivers;
}

bool RandomRun::Pump(const std::function<bool()>& done, int timeoutMs) {
    return WaitReading(Running(), done, timeoutMs);
}

Idle RandomRun::Query(int d) {
    Device& device = m_devices[size_t(d)];
    Idle idle;
    if (device.state != Device::Up || device.stepHeld)
        return idle;
    device.driver->Send(QStringLiteral("Idle"));
    const QJsonObject result =
        WaitForResult(*device.driver, "Idle", 20000).value(QStringLiteral("result")).toObject();
    if (result.isEmpty()) {
        if (device.driver->WaitForExit(0)) {
            ADD_FAILURE() << Who(d) << " ended by itself (exit code " << device.driver->ExitCode()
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
    idle.folder = result.value(QStringLiteral("folder")).toBool();
    return idle;
}

void RandomRun::Trace(const std::string& line) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_began).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%7.3f ", double(ms) / 1000.0);
    m_trace.push_back(stamp + line);
}

void RandomRun::StartDevice(int d, bool waitCompared) {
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
        Trace(Who(d) + ": no comparison after its start");
}

void RandomRun::StopDevice(int d, bool kill) {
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
            Trace(Who(d) + ": did not end within its time; killed");
            device.driver->Kill();
        }
    }
    device.log += Str(device.driver->Output());
    CollectTold();
    // What its user took this round the engine may not have sent or asked about: the cloud keeps
    // those files, "not down" here (a rename's old name, too).
    for (Gone& gone : m_gone) {
        if (gone.device != d || gone.round != m_round)
            continue;
        gone.soft = true;
        device.dropped.insert(gone.content);
        if (!gone.nid.empty())
            device.droppedNodes.insert(gone.nid);
    }
    for (Mass& mass : m_masses) {
        if (mass.device == d && mass.answer == 0 && !mass.stopped) {
            mass.stopped = true;
            for (size_t i = 0; i < mass.contents.size(); ++i)
                NoteGone(d, mass.contents[i], mass.paths[i], QStringLiteral("m"), false, true);
        }
    }
    // Requested downloads belong to one run of the engine: what it placed by now it holds, the
    // rest stays "not down".
    for (const auto& [path, node] : m_api.tree().byPath()) {
        if (device.requested.count(node.nid) &&
            !QFileInfo::exists(Local(d, QString::fromStdString(path.substr(1)))))
            device.requested.erase(node.nid);
    }
    device.driver.reset();
    device.state = Device::Down;
    device.stepHeld = false;
    device.followsAll = false;
    ++m_restarts;
}

void RandomRun::ReleaseHolds(int d) {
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

void RandomRun::Online(int d) {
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
bool RandomRun::Answer(int d) {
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
    Trace(Who(d) + (answer == 6 ? " confirms" : " keeps") +
          (here ? " its own deletions" : " the cloud's deletions"));
    for (Mass& mass : m_masses) {
        if (here && mass.device == d && mass.answer == 0) {
            mass.answer = answer;
            // Asked again after a stop: the answer decides.
            for (Gone& gone : m_gone) {
                if (gone.device == d && gone.round == m_round &&
                    std::find(mass.contents.begin(), mass.contents.end(), gone.content) !=
                        mass.contents.end())
                    gone.unsent = false;
            }
            for (const QByteArray& content : mass.contents) {
                if (answer == 6) {
                    device.dropped.insert(content);
                    NoteGone(d, content, QString(), QStringLiteral("m"), false, false);
                }
            }
        }
    }
    if (answer == 7) {
        // A keep brings back every deletion held with it (the cloud's are sent up again as new
        // files): none of this round's counts as gone.
        for (Gone& gone : m_gone) {
            if (gone.round == m_round && (gone.device == d) == here)
                gone.excused = true;
        }
        // The kept folder comes back as the cloud holds it, with what an earlier deletion or
        // rename not sent left there ("not down" here until then).
        for (Gone& gone : m_gone) {
            const std::string bytes = gone.content.toStdString();
            for (const auto& [path, node] : m_api.tree().byPath()) {
                if (here && gone.device == d && gone.soft && path.rfind("/m/", 0) == 0 && node.bytes == bytes)
                    gone.excused = true;
            }
        }
    }
    return true;
}

// The device asks for the whole cloud: it follows every file from now on.
void RandomRun::Follow(int d) {
    Device& device = m_devices[size_t(d)];
    device.driver->Send(QStringLiteral("DownloadStart \"/\" \"\""));
    device.followsAll =
        WaitForResult(*device.driver, "DownloadStart", 20000).value(QStringLiteral("result")).toBool();
}

void RandomRun::CollectTold() {
    for (const CoreDriverProcess* driver : Running()) {
        for (const QJsonObject& line : driver->Lines()) {
            if (line.value(QStringLiteral("error_type")).toInt() == 51)
                m_told.insert(Lower(NameOf(Str(line.value(QStringLiteral("error_item")).toString()))));
        }
    }
}

} // namespace random_run
