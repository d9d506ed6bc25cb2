// The invariants, checked after each round once the devices settle (see the list at the top of
// TwoDeviceRandomTest.cpp, with what each excuses):
// - Converged: the mirrors equal the cloud, each device holds what it is to hold (MustHold);
// - Check: nothing saved is lost (Excused names the exceptions), nothing parked reaches the cloud,
//   nothing deleted comes back, each index shows its files synced (2) and the others not down
//   (11), no endless repeats, idle devices leave the cloud alone.
#include "RandomRun.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

namespace random_run {

// The cloud files the device is to hold: what it held at the last check and still does, the file
// its own save made (the node that first held that content), what it asked for; everything while
// it follows the whole cloud. What its user deleted where the engine could not ask or send (down,
// or just before it stopped) stays in the cloud "not down", in whatever version the cloud has; so
// does what its user deleted and another device's user moved or renamed away first in that round
// (an rm -rf takes no file moved out of the folder: that user keeps it, this one deleted it).
std::set<std::string> RandomRun::MustHold(int d) {
    const Device& device = m_devices[size_t(d)];
    std::set<std::string> movedAway;
    for (const Gone& gone : m_gone) {
        if (gone.device != d || gone.round != m_round || !gone.path.empty() || gone.nid.empty())
            continue;
        for (int o = 0; o < Count(); ++o) {
            if (o != d && m_devices[size_t(o)].touchedNodes.count(gone.nid))
                movedAway.insert(gone.nid);
        }
    }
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
        const bool kept =
            device.held.count(node.nid) && !device.droppedNodes.count(node.nid) && !movedAway.count(node.nid);
        if (device.followsAll ||
            ((kept || device.requested.count(node.nid) || mine) && !device.dropped.count(bytes)))
            paths.insert(path);
    }
    return paths;
}

// Every device idle, every mirror file the cloud's, every file a device is to hold in its mirror.
bool RandomRun::Converged(std::string* why, bool* idle) {
    why->clear();
    *idle = true;
    for (int d = 0; d < Count(); ++d) {
        const std::string who = Who(d);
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

// Waits until every device is idle and agrees with the cloud, answering their questions; false
// with what differs when they do not, or when nothing changes any more.
bool RandomRun::Settle(std::string* why) {
    for (int d = 0; d < Count(); ++d) {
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
        for (int d = 0; d < Count(); ++d) {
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
bool RandomRun::Excused(const QByteArray& content, std::string* where) {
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
    const std::vector<StandInRecycled> bin = m_api.fileOps().recycleBin();
    for (const StandInRecycled& entry : bin) {
        if (entry.node.isDir || entry.node.bytes != bytes)
            continue;
        // The node the recycle named: the first its batch took.
        const auto top = std::find_if(bin.begin(), bin.end(),
                                      [&](const StandInRecycled& other) { return other.batch == entry.batch; });
        // Placed at `placed`; recycled at the tree version `entry.node.nv`.
        unsigned placed = 0;
        for (const StandInFileVersions& file : m_api.tree().fileVersions()) {
            for (size_t i = 0; i < file.contents.size(); ++i) {
                if (file.nid == entry.node.nid && file.contents[i] == bytes)
                    placed = file.placed[i];
            }
        }
        // Seen: a look of the recycler's showed this content where the recycle took it (in the
        // folder it recycled); seen elsewhere, another device moved it in after that look.
        bool seen = false;
        std::lock_guard<std::mutex> lock(m_heardLock);
        for (const Heard& heard : m_heard) {
            seen = seen || (heard.device == entry.device && heard.fromSyncPoint && !heard.failed &&
                            heard.version >= placed && heard.version < entry.node.nv &&
                            m_api.tree().withinAt(entry.node.nid, top->node.nid, heard.version));
        }
        *where = "recycled by " + WhoIs(entry.device) + " (" + entry.path + ", placed at version " +
                 std::to_string(placed) + ", recycled at " + std::to_string(entry.node.nv) +
                 (seen ? ", after its look saw it)" : ", its look came before)");
        if (!seen)
            return true;
    }
    for (int d = 0; d < Count() && where->empty(); ++d) {
        QDirIterator trash(m_devices[size_t(d)].root + QStringLiteral("/.Nimbocache/trash"), QDir::Files,
                           QDirIterator::Subdirectories);
        while (trash.hasNext()) {
            const QString path = trash.next();
            if (ReadFileBytes(path) == content)
                *where = "in the private trash of " + Who(d) + ": " + Str(path);
        }
    }
    if (where->empty())
        *where = "nowhere";
    return false;
}

void RandomRun::Check() {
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
    std::vector<std::map<std::string, std::string>> disk(m_devices.size()); // path -> content
    for (int d = 0; d < Count(); ++d) {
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
        ADD_FAILURE() << round << ": lost " << Tag(content) << " saved on " << Who(saved.device) << " at "
                      << saved.path << " in step " << saved.step << ": " << where;
    }
    // Nothing the engine parks or writes aside is in the cloud or a mirror.
    const auto aside = [](const std::string& path) {
        const std::string name = NameOf(path);
        return name.find(".moving.tmp") != std::string::npos ||
               name.find(".Nimbocache.part") != std::string::npos;
    };
    for (const auto& [path, node] : m_api.tree().byPath())
        EXPECT_FALSE(aside(path)) << round << ": the engine's " << path << " is in the cloud";
    for (int d = 0; d < Count(); ++d) {
        for (const auto& [path, content] : disk[size_t(d)])
            EXPECT_FALSE(aside(path)) << round << ": the engine's " << path << " is left on " << Who(d);
    }
    // Nothing deleted comes back.
    for (Gone& gone : m_gone) {
        for (int d = 0; d < Count(); ++d) {
            // Another device's user took that content, or that file in another version: in the
            // same round, or in any later one while the deletion was never sent (the cloud kept
            // the file, and a rename there can bring it beside a file of this device's user).
            const Device& other = m_devices[size_t(d)];
            if ((gone.round == m_round || gone.soft) && d != gone.device &&
                (other.touched.count(gone.content) || other.touchedNodes.count(gone.nid)))
                gone.excused = true;
        }
        if (gone.excused)
            continue;
        // Not sent: nothing leaves the cloud without an answer, unless a user confirmed its deletion
        // (that content, or the same node in a version another device saved over it), on another
        // device or on this one before.
        if (gone.unsent && gone.round == m_round && !gone.nid.empty()) {
            bool there = false;
            for (const auto& [path, node] : m_api.tree().byPath())
                there = there || node.nid == gone.nid;
            // A later act of a user that was sent took it: an rm -rf of a folder listing it "not down".
            for (const Gone& later : m_gone) {
                there = there || (&later != &gone && !later.unsent && later.nid == gone.nid &&
                                  later.step > gone.step);
            }
            for (const Mass& mass : m_masses) {
                there = there || (mass.answer == 6 &&
                                  (std::count(mass.contents.begin(), mass.contents.end(), gone.content) > 0 ||
                                   mass.nids.count(gone.nid) > 0));
            }
            EXPECT_TRUE(there) << round << ": " << Tag(gone.content) << ", "
                               << (gone.path.empty() ? "deleted" : "renamed away") << " on "
                               << Who(gone.device) << " in step " << gone.step
                               << " where its engine could not send it, left the cloud without an answer";
        }
        const std::string bytes = gone.content.toStdString();
        // At `path`, in the cloud's node `nid`: the taken file, unless a copy that stood elsewhere.
        const auto taken = [&](const std::string& path, const std::string& nid) {
            return (gone.path.empty() || path == gone.path) && !gone.copyPaths.count(path) &&
                   !gone.copyNodes.count(nid);
        };
        std::string back;
        for (int d = 0; d < Count(); ++d) {
            if (gone.soft && d != gone.device)
                continue;
            for (const auto& [path, content] : disk[size_t(d)]) {
                const auto node = m_api.tree().node(path, false);
                if (content == bytes && taken(path, node ? node->nid : std::string()))
                    back = "back on " + Who(d) + " at " + path;
            }
        }
        for (const auto& [path, node] : m_api.tree().byPath()) {
            if (!gone.soft && !node.isDir && node.bytes == bytes && taken(path, node.nid))
                back = "back in the cloud at " + path;
        }
        EXPECT_TRUE(back.empty()) << round << ": " << Tag(gone.content) << ", "
                                  << (gone.path.empty() ? "deleted" : "renamed away from " + gone.path)
                                  << " on " << Who(gone.device) << " in step " << gone.step << ", is "
                                  << back;
    }
    // Each device's index: its files synced, the others not down.
    for (int d = 0; d < Count(); ++d) {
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
        EXPECT_EQ(wrong, "") << round << ": " << Who(d)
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
        // A look within two seconds of the last is not made: asked again until all looked.
        auto asked = Clock::now() - std::chrono::seconds(10);
        Pump(
            [&] {
                bool all = true;
                for (int d = 0; d < Count(); ++d)
                    all = all && looked(d);
                if (all)
                    return true;
                if (Clock::now() - asked > std::chrono::milliseconds(1100)) {
                    for (int d = 0; d < Count(); ++d)
                        m_devices[size_t(d)].driver->Send(QStringLiteral("Request 4"));
                    asked = Clock::now();
                }
                return false;
            },
            15000);
        EXPECT_TRUE(Settle(&why)) << round << ": after one more look:" << why;
        EXPECT_EQ(m_api.tree().version(), version)
            << round << ": the cloud changed while every device was idle";
    }
    std::cout << round << ": " << m_saved.size() << " contents saved, " << m_released.size() << " released, "
              << excused << " excused" << std::endl;
    EndRound();
}

void RandomRun::EndRound() {
    for (int d = 0; d < Count(); ++d) {
        Device& device = m_devices[size_t(d)];
        device.held.clear();
        for (const QString& file : Files(d)) {
            if (const auto node = m_api.tree().node('/' + Str(file), false))
                device.held.insert(node->nid);
        }
        device.requested.clear();
        device.touched.clear();
        device.touchedNodes.clear();
        device.renamedFolders.clear();
        device.droppedNodes.clear();
    }
    // A question is owed only for what the cloud still held: files another device's confirmed
    // deletion had taken already leave nothing to send.
    for (const Mass& mass : m_masses) {
        EXPECT_TRUE(mass.answer != 0 || mass.stopped || mass.nids.size() <= size_t(kDeleteLimit))
            << "round " << m_round << ": " << Who(mass.device) << " deleted m/ (" << mass.contents.size()
            << " files, " << mass.nids.size() << " in the cloud) and was never asked";
    }
    m_masses.clear();
    for (Device& device : m_devices)
        device.answers.clear();
    ++m_round;
}

} // namespace random_run
