// What a user does on a device: each step of the plan. What a step takes from a user (a content
// overwritten, deleted or renamed away) is recorded here for the checks.
#include "RandomRun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace random_run {

QStringList RandomRun::Files(int d) const {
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

QStringList RandomRun::Folders(int d) const {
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

QByteArray RandomRun::NewContent(int d, const QString& relative) {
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

void RandomRun::Release(int d, const QByteArray& content, bool gone, const QString& at,
                        const QString& taken) {
    Device& device = m_devices[size_t(d)];
    m_released.insert(content);
    device.dropped.insert(content);
    if (gone) {
        device.touched.insert(content);
        NoteGone(d, content, at, taken, false, device.state == Device::Down);
    }
}

void RandomRun::Drop(int d, const QString& relative, bool gone) {
    if (QFileInfo::exists(Local(d, relative)))
        Release(d, ReadFileBytes(Local(d, relative)), gone, relative, relative);
}

void RandomRun::NoteGone(int d, const QByteArray& content, const QString& at, const QString& taken,
                         bool renamed, bool unsent) {
    Device& device = m_devices[size_t(d)];
    Gone gone;
    gone.content = content;
    gone.path = renamed ? '/' + Str(at) : std::string();
    if (const auto node = m_api.tree().node('/' + Str(at), false))
        gone.nid = node->nid;
    if (gone.nid.empty() && (unsent || renamed) && !at.isEmpty())
        gone.nid = HeldNodeLeftBehind(d, content, '/' + Str(at));
    if (!gone.nid.empty())
        device.touchedNodes.insert(gone.nid);
    gone.device = d;
    gone.version = m_api.tree().version();
    gone.round = m_round;
    gone.step = m_step;
    gone.soft = unsent;
    gone.unsent = unsent;
    if (unsent) {
        device.dropped.insert(content);
        if (!gone.nid.empty())
            device.droppedNodes.insert(gone.nid);
    }
    // Taken with it are the same file on the other disks and its node, below a folder as well.
    const std::string below = '/' + Str(taken);
    const auto isTaken = [&](const std::string& at) {
        return !taken.isEmpty() && (at == below || at.rfind(below + '/', 0) == 0);
    };
    const std::string bytes = content.toStdString();
    for (const auto& [at, node] : m_api.tree().byPath()) {
        if (!node.isDir && node.bytes == bytes && !isTaken(at))
            gone.copyNodes.insert(node.nid);
    }
    for (size_t other = 0; other < m_devices.size(); ++other) {
        for (const QString& file : Files(int(other))) {
            const std::string at = '/' + Str(file);
            if (!isTaken(at) && ReadFileBytes(Local(int(other), file)) == content)
                gone.copyPaths.insert(at);
        }
    }
    m_gone.push_back(std::move(gone));
}

std::string RandomRun::HeldNodeLeftBehind(int d, const QByteArray& content, const std::string& path) {
    const Device& device = m_devices[size_t(d)];
    const std::string bytes = content.toStdString();
    std::string found;
    for (const StandInFileVersions& file : m_api.tree().fileVersions()) {
        if (file.path.empty() || !device.held.count(file.nid) ||
            std::find(file.contents.begin(), file.contents.end(), bytes) == file.contents.end() ||
            !m_api.tree().pathsSince(file.nid, 0).count(path))
            continue;
        if (!found.empty())
            return std::string();
        found = file.nid;
    }
    return found;
}

// A save of a new content at `relative`, in place or written to `through` first and renamed over.
void RandomRun::Write(int d, const QString& relative, const QString& through) {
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
        Trace(Who(d) + " saves " + Str(relative) + (through.isEmpty() ? "" : " through " + Str(through)) +
              " (" + Tag(content) + ")");
}

void RandomRun::Rename(int d, const QString& from, const QString& to) {
    Device& device = m_devices[size_t(d)];
    Frozen frozen(*this, d);
    if (!QFileInfo::exists(Local(d, from)) || QFileInfo::exists(Local(d, to)))
        return Trace(Who(d) + " cannot rename " + Str(from) + " to " + Str(to));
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
        // A user who moves a content back to where it was renamed away from has it there again.
        for (Gone& gone : m_gone)
            gone.excused = gone.excused || (gone.content == content && gone.path == '/' + Str(to + rest));
        // A copy that stood elsewhere when a user took that content stays a copy where this user
        // moves it: one at a copy's path, or at a path its node had since (where an engine
        // following the cloud put it).
        const std::string was = '/' + Str(from + rest);
        for (Gone& gone : m_gone) {
            bool copy = gone.content == content && gone.copyPaths.count(was) > 0;
            for (auto nid = gone.copyNodes.begin(); gone.content == content && !copy && nid != gone.copyNodes.end();
                 ++nid)
                copy = m_api.tree().pathsSince(*nid, gone.version).count(was) > 0;
            if (copy)
                gone.copyPaths.insert('/' + Str(to + rest));
        }
        NoteGone(d, content, from + rest, from + rest, true, device.state == Device::Down);
    }
    if (!QFile::rename(Local(d, from), Local(d, to)))
        ADD_FAILURE() << "cannot rename " << Str(from);
    if (folder)
        device.renamedFolders[to] = from;
    Trace(Who(d) + " renames " + Str(from) + " to " + Str(to));
}

// rm -rf: it takes what the device has below the folder, and the cloud files there that it lists
// "not down" as its tree knows them (changed or moved there since, they are not the user's to take;
// in the folder renamed elsewhere since, they are).
// With `mass`, more than the account's limit waits for the question there; fewer go as any rm -rf
// (`mass` left empty).
void RandomRun::RemoveTree(int d, const QString& relative, Mass* mass) {
    std::vector<std::pair<QByteArray, QString>> taken; // content, where
    std::set<std::string> here;
    std::set<std::string> belows;
    {
        Frozen frozen(*this, d);
        for (const QString& file : Files(d)) {
            if (file.startsWith(relative + QLatin1Char('/'))) {
                taken.emplace_back(ReadFileBytes(Local(d, file)), file);
                here.insert('/' + Str(file));
            }
        }
        // Not what its user moved or deleted there before, as the cloud may not know yet; and under
        // the name the folder had before its user renamed it, which the cloud may still show.
        const Device& device = m_devices[size_t(d)];
        belows.insert('/' + Str(relative) + '/');
        for (auto was = device.renamedFolders.find(relative); was != device.renamedFolders.end();
             was = device.renamedFolders.find(was->second)) {
            if (!belows.insert('/' + Str(was->second) + '/').second)
                break;
        }
        QDir(Local(d, relative)).removeRecursively();
    }
    // Asked afterwards: a fetch in between makes it know more, never less. The folder is the one
    // its tree shows under that name (renamed elsewhere since its last fetch, it is still the one
    // removed here): its files are found where that folder is now.
    Query(d);
    const Device& device = m_devices[size_t(d)];
    // A device held at a step is not asked: what its last fetch brought is what it knows at most.
    unsigned fetched = device.fetched;
    if (device.stepHeld) {
        std::lock_guard<std::mutex> lock(m_heardLock);
        for (const Heard& heard : m_heard) {
            if (heard.device == device.devid && heard.method.rfind("Incr.", 0) == 0 && !heard.failed)
                fetched = std::max(fetched, heard.version);
        }
    }
    std::set<std::string> folders;
    std::map<std::string, std::string> shown; // node id -> its path there
    for (const auto& [path, node] : m_api.tree().byPathAt(fetched)) {
        shown[node.nid] = path;
        if (node.isDir && belows.count(path + '/'))
            folders.insert(node.nid);
    }
    const std::map<std::string, StandInNode> now = m_api.tree().byPath();
    for (const auto& [path, node] : now) {
        if (folders.count(node.nid))
            belows.insert(path + '/');
    }
    std::vector<std::pair<QByteArray, QString>> unsent; // deleted here before, where it could not be sent
    for (const auto& [path, node] : now) {
        const bool below = std::any_of(belows.begin(), belows.end(),
                                       [&](const std::string& at) { return path.rfind(at, 0) == 0; });
        if (node.isDir || !below || here.count(path) || here.count(shown[node.nid]) || node.nv > fetched)
            continue;
        const QByteArray bytes = QByteArray::fromStdString(node.bytes);
        const QString at = QString::fromStdString(path.substr(1));
        if (!device.touchedNodes.count(node.nid))
            taken.emplace_back(bytes, at);
        else if (device.state == Device::Up &&
                 std::any_of(m_gone.begin(), m_gone.end(), [&](const Gone& gone) {
                     return gone.device == d && gone.unsent && gone.nid == node.nid;
                 }))
            unsent.emplace_back(bytes, at); // still listed "not down" in the folder, which takes it now
    }
    // Few enough files go without a question, as any rm -rf.
    if (mass && taken.size() <= size_t(kDeleteLimit))
        mass = nullptr;
    for (size_t i = 0; !mass && i < unsent.size(); ++i)
        NoteGone(d, unsent[i].first, unsent[i].second, relative, false, false);
    for (const auto& [content, at] : taken) {
        if (!mass) {
            Release(d, content, true, at, relative);
            continue;
        }
        mass->contents.push_back(content);
        mass->paths.push_back(at);
        if (const auto node = m_api.tree().node('/' + Str(at), false))
            mass->nids.insert(node->nid);
        m_released.insert(content);
    }
    Trace(Who(d) + " removes " + Str(relative) + "/ (" + std::to_string(taken.size()) +
          " files of its own or listed)");
}

void RandomRun::RunStep(const Step& step) {
    const int d = step.device;
    const int other = step.other;
    Device& device = m_devices[size_t(d)];
    const std::string who = Who(d);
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
        if (step.variant == 2 && up && device.holdRule == 0) {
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
        if (mass.contents.empty())
            return;
        // An engine that had not taken its sync folder yet when the rm -rf ended could not place
        // what the watcher reported: to it the deletion was made while it was down.
        const auto unplaced = [&] {
            const Idle idle = Query(d);
            return idle.status >= 0 && !idle.folder;
        };
        if (device.state == Device::Down || (up && unplaced())) {
            // Not sent, never asked: m/ stays in the cloud, "not down" here.
            if (up)
                Trace(who + " deleted m/ before its engine took its sync folder");
            mass.stopped = true;
            for (size_t i = 0; i < mass.contents.size(); ++i)
                NoteGone(d, mass.contents[i], mass.paths[i], QStringLiteral("m"), false, true);
        } else {
            for (int o = 0; o < Count(); ++o)
                m_devices[size_t(o)].answers.push_back(o == d ? (step.variant & 1 ? 7 : 6)
                                                              : (step.variant & 2 ? 7 : 6));
        }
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
        if (!up || device.offlineRule != 0)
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
        if (!up || device.holdRule != 0) // one held request at a time
            return;
        device.holdRule = m_standIn.addFault(HoldOnce(kHeldMethods[step.variant]), device.devid);
        return;
    }
    case Act::Release:
        return ReleaseHolds(d);
    case Act::Check:
        return Check();
    case Act::Race:
        return Race(step);
    case Act::KillAt:
        return KillAt(step);
    }
}

QString RandomRun::SmallFolder(int d, unsigned pick, const QStringList& among) const {
    QStringList folders;
    for (const QString& folder : Folders(d)) {
        if (folder != QLatin1String("m") && !folder.startsWith(QLatin1String("m/")) &&
            (among.isEmpty() || among.contains(folder)))
            folders << folder;
    }
    return folders.isEmpty() ? QString() : folders[int(pick % unsigned(folders.size()))];
}

// A move or rename on this device, racing the other device's rm -rf or rename of the folder it
// moves out of or into, a moment later (as a user on each device would, not knowing of the other).
void RandomRun::Race(const Step& step) {
    const int d = step.device;
    const int o = step.other;
    const QString folder = SmallFolder(d, step.pick, Folders(o));
    if (folder.isEmpty())
        return Trace(Who(d) + " and " + Who(o) + " have no folder in common");
    const QString below = folder + QLatin1Char('/');
    // A file of `device` inside the folder (`inside`) or outside of it.
    const auto fileOf = [&](int device, bool inside) {
        QStringList files;
        for (const QString& file : Files(device)) {
            if (file.startsWith(below) == inside && !file.startsWith(QLatin1String("m/")))
                files << file;
        }
        return files.isEmpty() ? QString() : files[int(step.pick / 7 % unsigned(files.size()))];
    };
    // Moves `file` of `device` into `into` ("" the root), under a new name when its own is taken.
    const auto move = [&](int device, const QString& file, const QString& into) {
        if (file.isEmpty())
            return Trace(Who(device) + " has no file to move");
        const QString name = QFileInfo::exists(Local(device, In(into, QFileInfo(file).fileName())))
                                 ? QStringLiteral("v%1.txt").arg(++m_serial)
                                 : QFileInfo(file).fileName();
        Rename(device, file, In(into, name));
    };
    // A folder of `device` to move a file out of the folder into: the root, or one outside it.
    const auto elsewhere = [&](int device) {
        QStringList folders{QString()};
        for (const QString& other : Folders(device)) {
            if (other != folder && !other.startsWith(below) && !below.startsWith(other + QLatin1Char('/')))
                folders << other;
        }
        return folders[int(step.pick / 49 % unsigned(folders.size()))];
    };
    const auto rename = [&](int device) {
        Rename(device, folder, In(FolderOf(folder), QStringLiteral("y%1").arg(++m_serial)));
    };
    const auto pause = [&] { Pump([] { return false; }, int(step.pick % 700)); };
    switch (step.variant) {
    case 0: { // rm -rf of the folder, a move out of it
        const QString file = fileOf(o, true);
        RemoveTree(d, folder, nullptr);
        pause();
        return move(o, file, elsewhere(o));
    }
    case 1: // a move into the folder, its rename
        move(d, fileOf(d, false), folder);
        pause();
        return rename(o);
    case 2: // a rename of the folder on each
        rename(d);
        pause();
        return rename(o);
    case 3: // a move into the folder, its rm -rf
        move(d, fileOf(d, false), folder);
        pause();
        return RemoveTree(o, folder, nullptr);
    default: { // a rename of the folder, a move out of it
        const QString file = fileOf(o, true);
        rename(d);
        pause();
        return move(o, file, elsewhere(o));
    }
    }
}

// The other device changes the cloud (a folder renamed, a file moved, two files swapped through a
// temporary name); this device is then killed at a step of following that change, as by a crash
// or a power cut. A step it does not reach is no kill: it runs on.
void RandomRun::KillAt(const Step& step) {
    const int d = step.device;
    const int o = step.other;
    Device& device = m_devices[size_t(d)];
    Device& other = m_devices[size_t(o)];
    const char* const at = kSteps[step.variant];
    const unsigned before = m_api.tree().version();
    bool changed = false;
    if (other.state == Device::Up && !other.stepHeld && other.offlineRule == 0) {
        switch (step.pick % std::size(kFollowed)) {
        case 0: {
            const QString folder = SmallFolder(o, step.pick, QStringList());
            changed = !folder.isEmpty();
            if (changed)
                Rename(o, folder, In(FolderOf(folder), QStringLiteral("y%1").arg(++m_serial)));
            break;
        }
        case 1: {
            const QStringList files = Files(o);
            QStringList folders = Folders(o);
            folders.prepend(QString());
            if (files.isEmpty())
                break;
            const QString file = files[int(step.pick / 3 % unsigned(files.size()))];
            folders.removeAll(FolderOf(file));
            if (folders.isEmpty())
                break;
            const QString into = folders[int(step.pick / 7 % unsigned(folders.size()))];
            changed = !QFileInfo::exists(Local(o, In(into, QFileInfo(file).fileName())));
            if (changed)
                Rename(o, file, In(into, QFileInfo(file).fileName()));
            break;
        }
        default: {
            // Two files of one folder, each taking the other's name.
            const QStringList files = Files(o);
            for (int i = 0; i < files.size(); ++i) {
                const QString first = files[int((step.pick + unsigned(i)) % unsigned(files.size()))];
                const auto second = std::find_if(files.begin(), files.end(), [&](const QString& file) {
                    return file != first && FolderOf(file) == FolderOf(first);
                });
                if (second == files.end())
                    continue;
                const QString aside = In(FolderOf(first), QStringLiteral("t%1.txt").arg(++m_serial));
                Rename(o, first, aside);
                Rename(o, *second, first);
                Rename(o, aside, *second);
                changed = true;
                break;
            }
            break;
        }
        }
        if (changed && !Pump([&] { return m_api.tree().version() != before && Query(o).done(); }, 20000))
            Trace("the cloud has no change of " + Who(o) + "'s");
    }
    if (device.state != Device::Up || device.stepHeld || device.offlineRule != 0)
        return Trace(Who(d) + " is not up to be killed");
    device.driver->Send(QStringLiteral("KillAt \"%1\"").arg(QLatin1String(at)));
    WaitForResult(*device.driver, "KillAt", 20000);
    // Asked to look until it does (a look within two seconds of the last is not made).
    auto asked = Clock::now() - std::chrono::seconds(10);
    const bool killed = Pump(
        [&] {
            if (device.driver->WaitForExit(0))
                return true;
            if (Clock::now() - asked > std::chrono::milliseconds(2100)) {
                device.driver->Send(QStringLiteral("Request 4"));
                asked = Clock::now();
            }
            return false;
        },
        10000);
    if (killed) {
        EXPECT_EQ(device.driver->TermSignal(), SIGKILL)
            << Who(d) << " ended by itself at " << at << " (exit code " << device.driver->ExitCode() << ")";
        Trace(Who(d) + " killed at " + at);
        return StopDevice(d, true);
    }
    device.driver->Send(QStringLiteral("KillAt \"\""));
    WaitForResult(*device.driver, "KillAt", 20000);
    Trace(Who(d) + " never reached " + at);
}

} // namespace random_run
