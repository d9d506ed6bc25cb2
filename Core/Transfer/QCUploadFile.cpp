/*
 * Uploads one local file as a chain of steps run on the upload pool. It hashes the file into
 * blocks, then asks the service about it (upload info), and either lets the service place it at
 * once, sends a small file whole (fast upload), or sends the block list, the blocks the service
 * lacks and a commit, with an add request when a reply asks for one. Each start bumps m_run, and
 * every posted step, retry and reply that carries an older run drops itself, as do steps of a
 * paused, ended or dirty task. Block states under m_blockLock (0 waiting, 1 in flight, 2 held, 3
 * failed) drive ProcBlocks. The plan, stamp, tokens and the parked check-before-commit step sit
 * under m_planLock, and failed exchanges queue delayed retries under m_retryLock that CheckRetry
 * posts when due. A file found changed while its blocks are read, or before the fast upload or the
 * commit, marks the task dirty instead of sending stale bytes.
 */
#include "Transfer/QCUploadFile.h"

#include "Database/QCGlobalConfig.h"
#include "Transfer/ZlibStreams.h"
#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/Hash.h"
#include "common/LocalScan.h"
#include "common/QCClock.h"
#include "common/SafePath.h"
#include "network/QCRequestCommon.h"
#include "network/QCResponseCommon.h"
#include "network/QCResponseHandler.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

namespace {

// The size of every block but the last, and the largest input a fast upload or CheckZip accepts.
constexpr int kBlockSize = 0x80000;
// Failures of one exchange key that are retried, after delays of 1000, 2000 and 4000 ms; the
// fourth failure in a row ends the task with a network error.
constexpr int kRetries = 3;
constexpr int kNetworkCap = 2; // address steps of one exchange; the task retries after a pause
// Retry keys of blocks are kBlockKey plus the block's position in the plan, so each block counts
// its failures apart from the others.
constexpr int kBlockKey = 1000;
constexpr int kCheckKey = 999; // the engine's look at the cloud before the file is placed

QCRequestCommon& Requests() {
    return *QCRequestCommon::GetInstance();
}

// The same file with the same content as far as the disk can tell (the commit's check).
bool SameContentStamp(const LocalStat& a, const LocalStat& b) {
    // Both stamps must be regular files, so a stamp with is_file false matches nothing, not even
    // itself, and a file deleted since hashing counts as changed.
    return a.is_file && b.is_file && a.size == b.size && a.mtime_ns == b.mtime_ns && a.inode == b.inode;
}

// What the service was seen to hold of uploads that did not finish, by account and file read: a
// task that takes such an upload up again (resumed, or made anew once the sync runs again or its
// folder is back) shows that much done while it hashes the file again, until the service's answer
// to the block list says what it holds now. Shared by the tasks of every file, as the tasks of one
// file come and go; a file changed since is matched no more. Any thread.
class HeldUploads {
public:
    // Bytes held of `key` while the file is still `stamp`; 0 when unknown or changed since.
    quint64 Bytes(const QString& key, const LocalStat& stamp) const {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_held.find(key);
        // An entry of a changed file yields 0 but stays in the map until a later Set replaces or
        // drops it.
        return it != m_held.end() && SameContentStamp(it->second.stamp, stamp) ? it->second.bytes : 0;
    }
    // The same, the file known by its size and modification second alone (not looked at yet).
    quint64 Bytes(const QString& key, quint64 size, quint32 mtime) const {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_held.find(key);
        // Only size and whole-second mtime are compared, so a file rewritten within the same
        // second at the same size still matches.
        return it != m_held.end() && it->second.stamp.size == size && it->second.stamp.Mtime() == mtime
                   ? it->second.bytes
                   : 0;
    }
    // The service holds `bytes` of the file `stamp` (`add`: `bytes` more than known).
    void Set(const QString& key, const LocalStat& stamp, quint64 bytes, bool add = false) {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_held.find(key);
        // With add, the bytes are summed only onto an entry of the same stamp; e.g. with 1000 held
        // for stamp S, Set(key, S, 500, true) stores 1500, while Set(key, S2, 500, true) stores
        // 500.
        if (it != m_held.end() && add && SameContentStamp(it->second.stamp, stamp))
            bytes += it->second.bytes;
        // A total of 0 removes the entry, which is how Forget drops a key.
        if (bytes == 0) {
            if (it != m_held.end())
                m_held.erase(it);
            return;
        }
        // Replacing an existing key never evicts; a new key beyond kKept evicts the smallest key
        // in QString order, not the oldest one.
        if (it == m_held.end() && m_held.size() >= kKept)
            m_held.erase(m_held.begin()); // any: it only shows a row's start
        m_held[key] = Held{stamp, bytes};
    }
    void Forget(const QString& key) { Set(key, LocalStat(), 0); }

private:
    struct Held {
        LocalStat stamp;
        quint64 bytes = 0;
    };
    static constexpr size_t kKept = 1000;
    mutable std::mutex m_lock;
    std::map<QString, Held> m_held; // guarded by m_lock
};

// One instance for the process, built on first use; the initialisation of a function-local static
// is thread-safe in C++11 and later.
HeldUploads& Held() {
    static HeldUploads held;
    return held;
}

// The extension of the last path element, with its dot, ASCII lower-cased, at most 8 bytes.
QString Extension(const QString& name) {
    // Both separators count, so a dot that sits only in a directory name ('a.b/c') gives no
    // extension.
    const int slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // Trace: 'dir/Photo.JPG' has slash 3 and dot 9, which gives '.JPG' and then '.jpg'.
    if (dot < 0 || dot < slash)
        return QString();
    QString ext = name.mid(dot);
    // Only ASCII A to Z are lowered; other characters stay as they are.
    for (QChar& c : ext)
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + 32);
    QByteArray utf8 = ext.toUtf8();
    // The limit is in UTF-8 bytes: '.jpeg' (5) passes whole, while '.markdown1' (10) becomes
    // '.markdow'.
    if (utf8.size() > 8)
        utf8.truncate(8);
    return QString::fromUtf8(utf8);
}

} // namespace

QCUploadFile::QCUploadFile(QCTransferHost& host, QCUploadHost& upload, const FILE_INFO& info)
    : QCSyncFile(host, info, false), m_upload(upload) {
    // The record is made an upload whatever the caller passed.
    EditFileInfo([](FILE_INFO& record) { record.is_download = false; });
    // Listed from the start with what the service held of an unfinished upload of the file.
    ShowHeld(Held().Bytes(HeldKey(), info.size, info.mtime));
    // Fills the bytes done and percent from the held bytes, without a report, before any start.
    ComputeSpeed(false);
}

QString QCUploadFile::HeldKey() const {
    // The account id and the path read, joined by a newline, key the shared HeldUploads map, so
    // each source path of an account has its own entry.
    return GetFileInfo().qid + QLatin1Char('\n') + ReadPath();
}

void QCUploadFile::ShowHeld(quint64 bytes) {
    // A count of 0 clears both marks, which is what a file with no matching held entry gets.
    SetHeldBefore(bytes);
    SetServerHave(bytes); // no part of the speed
}

QCUploadFile::~QCUploadFile() = default;

// --- Pure pieces ---------------------------------------------------------------------------------

bool QCUploadFile::MakeBlocks(QFile& file, qint64 keepUpTo, const std::function<bool()>& stop, Plan& plan) {
    // Cleared first; on false the plan may still hold the blocks read so far, and callers drop it
    // then.
    plan = Plan();
    if (!file.seek(0))
        return false;
    plan.size = quint64(file.size());
    // The content is kept for a fast upload only when the whole file fits both keepUpTo and one
    // block; a negative keepUpTo keeps nothing. E.g. keepUpTo 100000 with a 4000-byte file keeps
    // all 4000 bytes.
    const bool keep = qint64(plan.size) <= std::min<qint64>(keepUpTo, kBlockSize);
    QByteArray joined;
    // A small file needs no block-sized buffer (one more byte shows a file that grew meanwhile).
    const qint64 room = std::min<qint64>(kBlockSize, qint64(plan.size) + 1);
    // E.g. a 10-byte file reads into an 11-byte buffer; if it grew, 11 bytes are read and the
    // final offset 11 differs from size 10, so the check below fails.
    QByteArray piece(int(room), Qt::Uninitialized);
    quint64 offset = 0;
    for (quint32 index = 1;; ++index) {
        if (stop && stop())
            return false;
        qint64 got = 0;
        // QFile::read may return fewer bytes than asked before the end, so it loops until the
        // buffer is full or read returns 0 (end of file).
        while (got < room) {
            const qint64 n = file.read(piece.data() + got, room - got);
            if (n < 0)
                return false;
            if (n == 0)
                break;
            got += n;
        }
        if (got == 0)
            break;
        BLOCK_INFO block;
        block.bidx = index;
        // Blocks are numbered from 1; hash and bhash both carry the SHA-1 of the block's bytes as
        // HashBuffer gives it.
        block.bhash = QString::fromLatin1(HashBuffer(piece.constData(), int(got), HASH_SHA1));
        block.hash = block.bhash;
        block.bsize = quint32(got);
        block.boffset = offset;
        plan.blocks.push_back(block);
        // The file hash is the SHA-1 of the block hash strings joined in order, not of the file's
        // bytes: two blocks give SHA-1(h1 + h2).
        joined += block.bhash.toLatin1();
        if (keep)
            plan.content.append(piece.constData(), int(got));
        offset += quint64(got);
        // A short block is the last. A file that is an exact multiple of kBlockSize makes one more
        // pass that reads 0 bytes and stops. An empty file gives no blocks and the hash of empty
        // input.
        if (got < kBlockSize)
            break;
    }
    if (offset != plan.size)
        return false; // the file changed size while it was read
    plan.hash = QString::fromLatin1(HashBuffer(joined.constData(), joined.size(), HASH_SHA1));
    return true;
}

bool QCUploadFile::CheckZip(const char* src, int len, QByteArray& dst, const QString& name, bool& noZip) {
    // A local copy of the level: the setting itself is not the transfer's to correct.
    const int level = std::clamp(g_Config.zip_lv, 0, 9);
    // Returns without touching noZip when compression is off, already ruled out for this file, or
    // the input is empty, smaller than zip_minsize, or larger than a block.
    if (noZip || level == 0 || len < g_Config.zip_minsize || len <= 0 || len > kBlockSize)
        return false;
    noZip = true; // stays on unless this block pays
    const QString ext = Extension(name);
    // The blacklist is a string of extensions, each followed by '|'; a match returns with noZip
    // left set, which rules compression out for later blocks that share the flag.
    if (!ext.isEmpty() && !g_Config.zip_blacklist.isEmpty() &&
        g_Config.zip_blacklist.contains(ext + QLatin1Char('|')))
        return false;
    // compressBound gives the worst-case output size, so the buffer holds any result; length comes
    // back as the real compressed size.
    uLongf length = compressBound(uLong(len));
    dst.resize(int(length));
    const qint64 started = QCClock::NowMs();
    if (ZlibStreams::Compress(reinterpret_cast<Bytef*>(dst.data()), &length,
                              reinterpret_cast<const Bytef*>(src), uLong(len), level) != Z_OK ||
        length == 0)
        return false;
    // The compressed size as a percentage of the input: 300000 out of 500000 gives 60; above
    // zip_minrate the block goes raw and noZip stays set.
    const unsigned rate = unsigned(length * 100 / unsigned(len));
    CoreDebug("[upload] %s rate:%u%% %lldms", qUtf8Printable(name), rate,
              static_cast<long long>(QCClock::NowMs() - started));
    if (int(rate) > g_Config.zip_minrate)
        return false;
    // The buffer is trimmed to the compressed bytes; only this path clears noZip again.
    dst.resize(int(length));
    noZip = false;
    return true;
}

// --- Start ---------------------------------------------------------------------------------------

int QCUploadFile::DoSync() {
    // Always returns 0: the hashing runs on the pool, and any failure shows later through
    // MarkDirty or CompleteMe, not through this return.
    m_step = 0;
    Post([](QCUploadFile& task) { task.HashAndAsk(); });
    return 0;
}

void QCUploadFile::Post(std::function<void(QCUploadFile&)> step) {
    // Captures a strong reference and the run current at posting; the step runs only when no new
    // start has happened since, and the task is neither paused nor ended.
    m_upload.RunUploadWork([self = Me(), run = m_run.load(), step = std::move(step)] {
        // A stop or cancel is each step's own to notice (hashing turns the task dirty then). A
        // task that left the queue (its change cancelled, or the engine stopped) starts nothing.
        if (self->m_run.load() == run && !self->IsPause() && !self->IsEnded())
            step(*self);
    });
}

bool QCUploadFile::Restart() {
    // Only a task marked new, not paused, not dirty and without an error is started again;
    // anything else returns false with nothing changed.
    if (!IsNew() || IsPause() || m_dirty.load() || ErrorType() != 0)
        return false;
    SetNew();
    // SetNew() leaves the task marked new; the mark is dropped here so that the queue's next pass
    // does not start it a second time.
    QCSyncFile::SetNew(false);
    return DoSync() == 0;
}

void QCUploadFile::SetNew() {
    // The run moves on first, so that steps of the old run that meet the cleared state below
    // know it is not theirs.
    {
        std::lock_guard<std::mutex> lock(m_blockLock);
        ++m_run;
        // The state and the request map are cleared under the lock that bumps the run, so a
        // SendBlock or OnUploadBlock of the old run finds its request gone and stops.
        m_blockState.clear();
        m_blockOfRequest.clear();
        m_inFlight = 0;
        m_zipTried = false;
        m_commitQueued = false;
    }
    // ClearAll cancels the requests in flight and forgets blocks and hosts, so a step of the old
    // run that asks for a host finds none (see NoTransferHost).
    ClearAll();
    m_step = 0;
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        // With no parked step, a late CommitChecked or HeldByCloud of the old run returns at once.
        m_afterCheck = nullptr;
        m_checkedVersion = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_retryLock);
        // CheckRetry posts a retry with the run current at that moment, so a retry left queued
        // here would run in the new run.
        m_failures.clear();
        m_retries.clear();
    }
    // Marked new last, so the queue's next pass or Restart starts the task again.
    QCSyncFile::SetNew(true);
}

QString QCUploadFile::ReadPath() const {
    // m_source, when set, names the file read in place of the disk name; the root is then not used
    // to open or stat it.
    return m_source.isEmpty() ? GetDiskName() : m_source;
}

FILE_INFO QCUploadFile::ListedInfo() const {
    FILE_INFO info = GetFileInfo();
    // Lists show the path that is read, which may differ from the record's own local path.
    info.local_path = ReadPath();
    return info;
}

bool QCUploadFile::OpenRead(QFile& file) const {
    // Without a root, or with a separate source, the QFile opens the path it was built with
    // (callers build it from ReadPath). Otherwise the disk name is opened below the root through
    // SafePath, and the QFile takes over the descriptor.
    if (m_root.isEmpty() || !m_source.isEmpty())
        return file.open(QIODevice::ReadOnly);
    const int fd = SafePath::Open(m_root, GetDiskName(), O_RDONLY);
    if (fd >= 0 && file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return true;
    // A descriptor that QFile did not take over is closed here.
    if (fd >= 0)
        ::close(fd);
    return false;
}

LocalStat QCUploadFile::Stamp() const {
    // The root-relative case asks SafePath; otherwise the path is stat'ed, and on failure the
    // stamp keeps its defaults with exists unset.
    if (!m_root.isEmpty() && m_source.isEmpty())
        return SafePath::Stat(m_root, GetDiskName());
    LocalStat here;
    struct stat st {};
    if (::stat(QFile::encodeName(ReadPath()).constData(), &st) != 0)
        return here;
    here.exists = true;
    here.is_file = S_ISREG(st.st_mode);
    here.size = quint64(st.st_size);
    // Nanoseconds since the epoch: 12 s and 345 ns give 12000000345.
    here.mtime_ns = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    here.ctime_ns = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    here.inode = quint64(st.st_ino);
    return here;
}

bool QCUploadFile::Stopping() const {
    // The one stop test shared by every step and the hashing loop: dirty, failed, paused, ended,
    // or the upload host cancelled uploads of this service path.
    return m_dirty.load() || ErrorType() != 0 || IsPause() || IsEnded() ||
           m_upload.UploadCancelled(GetSvrPath());
}

void QCUploadFile::MarkDirty(const char* why) {
    // Dirty reports nothing by itself: it stops the task's steps and replies, and Restart refuses
    // a dirty task.
    CoreDebug("[upload] %s dirty: %s", qUtf8Printable(GetSvrPath()), why);
    m_dirty = true;
}

void QCUploadFile::Placed() {
    // The service now holds the file, so the shared held count for it goes before the success
    // result is posted.
    Held().Forget(HeldKey());
    CompleteMe(SYNC_ERROR::OK, 0, QString());
}

void QCUploadFile::HashAndAsk() {
    QFile file(ReadPath());
    // The stamp is taken before the file is read; it is stored with the plan and is what the fast
    // upload and the commit compare the disk with later.
    const LocalStat stamp = Stamp();
    // Read-only: a file the user may only read uploads too.
    if (!stamp.is_file || !OpenRead(file))
        return MarkDirty("cannot open");
    if (m_source.isEmpty()) {
        // Before the first byte is read: whoever compares the disk with this record meanwhile
        // sees any later write as a change.
        EditFileInfo([&](FILE_INFO& record) { KeepStat(record, stamp); });
    }
    // While the file is hashed again, the row shows what the service held of it, unless it changed.
    ShowHeld(Held().Bytes(HeldKey(), stamp));
    // Reports at once, so the row shows the held bytes while the hashing runs.
    UpdateSpeed(false);
    Plan plan;
    // Captured before hashing, so the stop callback also ends the read when a new start bumps the
    // run.
    const unsigned run = m_run.load();
    const bool whole = MakeBlocks(
        file, g_Config.fast_up_filesize, [&] { return Stopping() || m_run.load() != run; }, plan);
    file.close();
    if (!whole && (IsPause() || m_run.load() != run))
        return; // paused: the task starts over when resumed
    // Any other short hash (read error, size changed while reading, dirty, failed, ended or
    // cancelled) marks the task dirty.
    if (!whole)
        return MarkDirty("hashing ended short");
    // The blocks go to the base class for progress; the hash and size go to the record.
    SetBlocks(plan.blocks);
    EditFileInfo([&](FILE_INFO& record) {
        record.file_hash = plan.hash;
        record.size = plan.size;
    });
    {
        std::lock_guard<std::mutex> lock(m_blockLock);
        // Checked under the lock that SetNew bumps the run under, so the block states are sized
        // only for this run; all of them start at 0 (waiting).
        if (m_run.load() != run)
            return;
        m_blockState.assign(plan.blocks.size(), 0);
    }
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        m_plan = std::move(plan);
        m_stamp = stamp;
    }
    UpdateSpeed(false);
    // The service may place the file at once when it holds the content already.
    AfterCheck(run, [](QCUploadFile& task) { task.SendUploadInfo(); });
}

void QCUploadFile::AfterCheck(unsigned run, std::function<void(QCUploadFile&)> placing) {
    // Without m_checkFirst the placing step runs at once on this thread; otherwise it is parked
    // with its run, and the upload host is asked to look at the cloud, which answers through
    // CommitChecked or HeldByCloud.
    if (!m_checkFirst)
        return placing(*this);
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        m_afterCheck = std::move(placing);
        m_checkRun = run;
    }
    m_upload.CheckBeforeCommit(Me(), run);
}

void QCUploadFile::CommitChecked(unsigned run, bool looked, quint32 cloudVersion) {
    // The parked step is swapped out under the lock, so of two answers for one run only the first
    // acts.
    std::function<void(QCUploadFile&)> placing;
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        if (run != m_checkRun || !m_afterCheck)
            return; // an answer for an earlier start
        placing.swap(m_afterCheck);
        if (looked)
            m_checkedVersion = cloudVersion;
    }
    // A successful look clears the check key's failures and posts the parked step; a failed one
    // retries the whole AfterCheck with the same run and step after the usual delay.
    if (looked) {
        ExchangeSucceeded(kCheckKey);
        Post(std::move(placing));
    } else {
        ExchangeFailed(kCheckKey, 0, [run, placing](QCUploadFile& task) { task.AfterCheck(run, placing); });
    }
}

// The cloud already holds this content: the parked step is dropped, and the task ends as placed
// with the version and nv the check found and all its bytes counted as held.
void QCUploadFile::HeldByCloud(unsigned run, quint32 version, quint64 nv) {
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        if (run != m_checkRun || !m_afterCheck)
            return; // an answer for an earlier start
        m_afterCheck = nullptr;
        m_checkedVersion = version;
    }
    ExchangeSucceeded(kCheckKey);
    SetServerCommitted(true);
    SetNewVersion(version);
    SetServerHave(GetFileSize());
    EditFileInfo([&](FILE_INFO& record) { record.nv = nv; });
    Placed();
}

quint32 QCUploadFile::CheckedVersion() const {
    // The cloud version the last check saw for this start; 0 when none answered since SetNew.
    std::lock_guard<std::mutex> lock(m_planLock);
    return m_checkedVersion;
}

// --- Exchanges (pool threads) ----------------------------------------------------------------------

bool QCUploadFile::Adopt(unsigned id) {
    AddRequestId(id);
    // Pause marks the task before it cancels the ids it holds: one of them, or this check, sees it.
    if (!IsPause())
        return true;
    // Already paused: the request is cancelled and forgotten here, and the caller sends nothing.
    Requests().CancelTask(id);
    RemoveRequestId(id);
    return false;
}

QString QCUploadFile::Hosts(QString& addresses) {
    // Both come from the upload info reply; they are empty once a pause, stop or new start has
    // cleared them.
    std::lock_guard<std::mutex> lock(m_hostMutex);
    addresses = m_addrList;
    return m_hostInUse;
}

bool QCUploadFile::Exchange(unsigned run, int command, unsigned id, const char* verb,
                            std::function<void(QCUploadFile&)> again) {
    // An id of 0, or one the registry no longer knows, is handled as a missing transfer host.
    const QSharedPointer<NetworkClient> client = id ? Requests().GetRequestByID(id) : nullptr;
    if (!client) {
        NoTransferHost(run);
        return false;
    }
    // The client walks at most kNetworkCap address steps; beyond that the failure returns here and
    // goes through the task's own retry delays.
    client->setRetryCap(kNetworkCap);
    if (!Adopt(id))
        return false;
    const QByteArray how(verb);
    // verb picks the call: 'get', 'post', and anything else is a multipart upload.
    const bool ok = how == "get"    ? client->doGet(QString())
                    : how == "post" ? client->doPost(QString())
                                    : client->doUploadMultipartData();
    if (ok) {
        // On success the command's failure count resets, and the reply goes to the response
        // handler by command and id.
        ExchangeSucceeded(command);
        ResponseHandlerOrDrop().SendCoreProcEvent(command, id);
        return true;
    }
    const int code = client->getCurlResult();
    // The request is cancelled and forgotten before the retry is queued, so no retry finds its old
    // id still registered.
    Requests().CancelTask(id);
    RemoveRequestId(id);
    ExchangeFailed(command, code, std::move(again));
    return false;
}

void QCUploadFile::NoTransferHost(unsigned run) {
    // A pause, stop or new start clears the hosts the service named: a step of an earlier run
    // then finds none, which is no fault of the service. A resumed task is marked new before it is
    // unpaused and its run moves on before the hosts are cleared, so such a step always sees one
    // of the three.
    if (Stopping() || IsNew() || m_run.load() != run)
        return;
    // Only a host the service named can be missing or malformed here.
    CompleteMe(SYNC_ERROR::ServerProtocol, 0, QStringLiteral("no usable transfer host"));
}

void QCUploadFile::SendUploadInfo() {
    if (Stopping())
        return;
    FILE_INFO record = GetFileInfo();
    // m_step names the stage reached: 0 hashing, 1 info, 2 block list, 3 blocks, 4 fast upload or
    // commit, 5 add.
    m_step = 1;
    // The request carries its own bounded walk (see QCRequestCommon) and is performed at once.
    const unsigned id = Requests().DoUploadInfo(record);
    // An id of 0 means the request did not go out; it is retried like any failed exchange, with
    // code 0.
    if (id == 0)
        return ExchangeFailed(CMD::UploadInfo, 0, [](QCUploadFile& task) { task.SendUploadInfo(); });
    // Once sent, the info exchange's failure count resets; Adopt still drops the request when the
    // task was paused meanwhile.
    ExchangeSucceeded(CMD::UploadInfo);
    if (Adopt(id))
        ResponseHandlerOrDrop().SendCoreProcEvent(CMD::UploadInfo, id);
}

void QCUploadFile::SendFastUpload() {
    // Read before the stop check, so a new start after this point makes a missing host go
    // unreported in NoTransferHost.
    const unsigned run = m_run.load();
    if (Stopping())
        return;
    // The bytes kept from the hashing place the file as a commit does: only while the file is
    // still the one hashed. Deleted meanwhile, they would land over whatever holds the name now.
    QByteArray content;
    bool same = false;
    const LocalStat now = Stamp();
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        same = SameContentStamp(now, m_stamp);
        content = m_plan.content;
    }
    if (!same)
        return MarkDirty("file changed before the upload");
    // A local copy of the service's refusal of compression is used; what CheckZip does to it is
    // not kept.
    bool noZip = m_noZipByService.load();
    QByteArray zipped;
    const bool compressed = CheckZip(content.constData(), content.size(), zipped, GetSvrPath(), noZip);
    UP_FAST_REQ request;
    request.file = GetFileInfo();
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        request.token = m_tk;
    }
    // An empty file sends a null data pointer and a length of 0.
    const QByteArray& data = compressed ? zipped : content;
    request.data = data.isEmpty() ? nullptr : data.constData();
    request.data_len = quint32(data.size());
    request.compressed = compressed;
    QString addresses;
    const QString host = Hosts(addresses);
    m_step = 4;
    const unsigned id = Requests().DoFastUpload(request, host, addresses, m_secure.load());
    Exchange(run, CMD::UploadFast, id, "multipart", [](QCUploadFile& task) { task.SendFastUpload(); });
}

void QCUploadFile::SendMeta() {
    const unsigned run = m_run.load();
    if (Stopping())
        return;
    UP_EX_REQ request;
    request.file = GetFileInfo();
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        request.blocks = m_plan.blocks;
        request.token = m_tk;
    }
    QString addresses;
    const QString host = Hosts(addresses);
    m_step = 2;
    const unsigned id = Requests().DoUploadMeta(request, host, addresses, m_secure.load());
    // The block list travels in two forms: the file's fields as query parameters, and a JSON body
    // sent as the multipart file 'file.dat'.
    if (const QSharedPointer<NetworkClient> client = id ? Requests().GetRequestByID(id) : nullptr) {
        const FILE_INFO& file = request.file;
        client->addQueryParam("fname", file.path.toStdString());
        client->addQueryParam("fsize", std::to_string(file.size));
        client->addQueryParam("fhash", file.file_hash.toStdString());
        client->addQueryParam("fctime", std::to_string(file.ctime));
        client->addQueryParam("fmtime", std::to_string(file.mtime));
        client->addQueryParam("fattr", std::to_string(file.attrs));
        client->addQueryParam("tk", request.token.toStdString());
        QJsonArray list;
        for (const BLOCK_INFO& block : request.blocks)
            list.append(QJsonObject{{QStringLiteral("bidx"), double(block.bidx)},
                                    {QStringLiteral("bsize"), double(block.bsize)},
                                    {QStringLiteral("boffset"), QString::number(block.boffset)},
                                    {QStringLiteral("bhash"), block.bhash}});
        // The body has the form
        // {"request":{"totalblock":2,"block_info":[{"bidx":1,"bsize":…,"boffset":"0","bhash":…},…]}},
        // with boffset as a string and the other numbers as JSON doubles.
        const QJsonObject body{{QStringLiteral("request"),
                                QJsonObject{{QStringLiteral("totalblock"), double(request.blocks.size())},
                                            {QStringLiteral("block_info"), list}}}};
        const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
        client->addQueryParamFile("file", "file.dat", json.constData(), json.size(), std::string());
    }
    // With id 0 nothing above is built, and Exchange reports the missing host.
    Exchange(run, CMD::UploadMeta, id, "multipart", [](QCUploadFile& task) { task.SendMeta(); });
}

void QCUploadFile::ProcBlocks(unsigned run) {
    // Each pass hands one waiting block to the pool, until the in-flight allowance is reached, no
    // block waits, the run moves on or the task stops; each block completion calls it again.
    for (;;) {
        if (Stopping())
            return;
        size_t index = 0;
        BLOCK_INFO block;
        QByteArray bytes(kBlockSize, Qt::Uninitialized);
        QByteArray zipped;
        bool compressed = false;
        bool decided = false;
        {
            std::lock_guard<std::mutex> lock(m_blockLock);
            if (m_run.load() != run)
                return;
            // At most 2 blocks in flight, or min_upload_block_queue when that is larger and the
            // upload host's weight is at most 1.0; e.g. weight 0.8 with a setting of 6 allows 6.
            int allowance = 2;
            if (m_upload.UploadWeight() <= 1.0 && g_Config.min_upload_block_queue > allowance)
                allowance = g_Config.min_upload_block_queue;
            if (m_inFlight >= allowance)
                return;
            // The first waiting block goes next; a failed block (3) waits for its retry to set it
            // back to 0.
            const auto next = std::find(m_blockState.begin(), m_blockState.end(), 0);
            if (next == m_blockState.end()) {
                // With none waiting, the commit is queued once, and only when every block is held
                // (2); blocks still in flight or failed leave it to a later call.
                const bool all =
                    std::all_of(m_blockState.begin(), m_blockState.end(), [](int s) { return s == 2; });
                if (!all || m_commitQueued)
                    return;
                m_commitQueued = true;
            } else {
                index = size_t(next - m_blockState.begin());
                {
                    std::lock_guard<std::mutex> planLock(m_planLock);
                    block = m_plan.blocks.at(index);
                }
                // Read again and checked in block order, so that nothing from a changed block on
                // is ever sent under its old hash.
                QFile file(ReadPath());
                if (!OpenRead(file) || !file.seek(qint64(block.boffset)))
                    return MarkDirty("cannot read a block");
                // A short read means the file shrank, and a hash mismatch means its bytes changed
                // since hashing; either way the task turns dirty and the block is not sent.
                const qint64 got = file.read(bytes.data(), block.bsize);
                if (got != qint64(block.bsize))
                    return MarkDirty("block read short");
                bytes.resize(int(got));
                if (QString::fromLatin1(HashBuffer(bytes.constData(), bytes.size(), HASH_SHA1)) !=
                    block.bhash)
                    return MarkDirty("block changed since hashing");
                if (!m_zipTried) {
                    // The first block decides whether compression pays for this file.
                    m_zipTried = true;
                    decided = true;
                    // The first block's verdict lands in m_noZip under the lock; later blocks
                    // compress on the pool with a copy of the flag.
                    compressed = CheckZip(bytes.constData(), bytes.size(), zipped, GetSvrPath(), m_noZip);
                }
                // Marked in flight under the lock, so no other pass picks the same block.
                m_blockState[index] = 1;
                ++m_inFlight;
            }
        }
        // A default block (bidx 0) means the commit was queued above, since planned blocks are
        // numbered from 1.
        if (block.bidx == 0)
            return AfterCheck(run, [](QCUploadFile& task) { task.SendCommit(); });
        // The reading and hash check stay under the lock; compression and the send run on the
        // pool, so several blocks can be in flight at once.
        m_upload.RunUploadWork([self = Me(), run, index, bytes = std::move(bytes), zipped = std::move(zipped),
                                compressed, decided]() mutable {
            if (!decided) {
                bool noZip = false;
                {
                    std::lock_guard<std::mutex> lock(self->m_blockLock);
                    noZip = self->m_noZip;
                }
                compressed = CheckZip(bytes.constData(), bytes.size(), zipped, self->GetSvrPath(), noZip);
                // A block that did not pay turns compression off for blocks compressed after it;
                // one that paid leaves m_noZip as it is.
                if (noZip) {
                    std::lock_guard<std::mutex> lock(self->m_blockLock);
                    self->m_noZip = true;
                }
            }
            self->SendBlock(run, index, std::move(bytes), std::move(zipped), compressed);
        });
    }
}

void QCUploadFile::SendBlock(unsigned run, size_t index, QByteArray bytes, QByteArray zipped,
                             bool compressed) {
    BLOCK_INFO block;
    UP_BLOCK_REQ request;
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        block = m_plan.blocks.at(index);
        request.tid = m_tid;
        request.sess_key = m_sessKey;
    }
    request.bhash = block.bhash;
    request.bsize = block.bsize;
    request.bidx = block.bidx;
    request.boffset = block.boffset;
    const QByteArray& data = compressed ? zipped : bytes;
    request.data = data.constData();
    request.data_len = quint32(data.size());
    request.compressed = compressed;
    QString addresses;
    const QString host = Hosts(addresses);
    unsigned unused = 0;
    const unsigned id = Requests().DoUploadBlock(request, host, addresses, unused, m_secure.load());
    const QSharedPointer<NetworkClient> client = id ? Requests().GetRequestByID(id) : nullptr;
    // A missing client is handled as for the other exchanges.
    if (!client) {
        NoTransferHost(run);
        return;
    }
    client->setRetryCap(kNetworkCap);
    // Adopt fails only when the task is paused; the block's state is then left for the next start
    // to clear.
    if (!Adopt(id))
        return;
    {
        // The block is recorded only after the run check under this lock: a new start before it
        // cancels the request here, and one after it clears the map, so the reply is ignored.
        std::lock_guard<std::mutex> lock(m_blockLock);
        if (m_run.load() != run || Stopping()) { // started over or stopped meanwhile
            Requests().CancelTask(id);
            RemoveRequestId(id);
            return;
        }
        m_blockOfRequest[id] = index;
    }
    bytes.clear();
    zipped.clear();
    // Each block retries under its own key: the block at plan position 3 uses key 1003.
    const int key = kBlockKey + int(index);
    if (client->doUploadMultipartData()) {
        ExchangeSucceeded(key);
        QCRequestCommon::ParseResponse(CMD::UploadBlock, id, client); // reaches OnUploadBlock here
        // The reply has been parsed already, so the request is cancelled and forgotten at once.
        Requests().CancelTask(id);
        RemoveRequestId(id);
        return;
    }
    const int code = client->getCurlResult();
    Requests().CancelTask(id);
    RemoveRequestId(id);
    {
        std::lock_guard<std::mutex> lock(m_blockLock);
        if (m_blockOfRequest.erase(id) == 0)
            return; // the task started over meanwhile
        // The failed block leaves the in-flight count and waits as state 3, so ProcBlocks neither
        // resends it nor commits until its retry runs.
        m_blockState[index] = 3;
        --m_inFlight;
    }
    // The retry sets the block back to waiting only within the same run, and then lets ProcBlocks
    // send it together with whatever else waits.
    ExchangeFailed(key, code, [run, index](QCUploadFile& task) {
        {
            std::lock_guard<std::mutex> lock(task.m_blockLock);
            if (task.m_run.load() != run)
                return;
            if (task.m_blockState[index] == 3)
                task.m_blockState[index] = 0;
        }
        task.ProcBlocks(run);
    });
}

void QCUploadFile::SendCommit() {
    const unsigned run = m_run.load();
    if (Stopping())
        return;
    // Blocks the service held were never read again: only an unchanged file may be committed.
    UP_COMMIT_REQ request;
    bool same = false;
    const LocalStat now = Stamp();
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        // Only the stamp is compared: the blocks the service already held were never read again,
        // so this check is what keeps a changed file from being committed.
        same = SameContentStamp(now, m_stamp);
        request.tid = m_tid;
    }
    if (!same)
        return MarkDirty("file changed before the commit");
    QString addresses;
    const QString host = Hosts(addresses);
    m_step = 4;
    const unsigned id = Requests().DoUploadCommit(request, host, addresses, m_secure.load());
    Exchange(run, CMD::UploadCommit, id, "get", [](QCUploadFile& task) { task.SendCommit(); });
}

// tk and etk come from the reply that asked for the add and travel in the retry closure; they are
// not stored on the task.
void QCUploadFile::SendAdd(const QString& tk, const QString& etk) {
    const unsigned run = m_run.load();
    if (Stopping())
        return;
    UP_ADD_REQ request;
    request.file = GetFileInfo();
    request.token = tk;
    request.etk = etk;
    // The owner is the account of the record itself.
    request.owner_qid = request.file.qid;
    m_step = 5;
    const unsigned id = Requests().DoUploadAdd(request, false);
    // A request that could not be built is retried; one that was built goes through Exchange as a
    // post.
    if (id == 0)
        return ExchangeFailed(CMD::UploadAdd, 0, [tk, etk](QCUploadFile& task) { task.SendAdd(tk, etk); });
    Exchange(run, CMD::UploadAdd, id, "post", [tk, etk](QCUploadFile& task) { task.SendAdd(tk, etk); });
}

// --- Retries -------------------------------------------------------------------------------------

void QCUploadFile::ExchangeFailed(int key, int code, std::function<void(QCUploadFile&)> send) {
    // A transfer aborted by callback, or any failure while stopping, is not counted, since the
    // stop caused it.
    if (code == CURLE_ABORTED_BY_CALLBACK || Stopping())
        return; // stopped on purpose
    int failures = 0;
    {
        std::lock_guard<std::mutex> lock(m_retryLock);
        // Failures are counted per key: e.g. the 2nd failure of a key waits 2000 ms and the 3rd
        // 4000 ms, while the 4th ends the task.
        failures = ++m_failures[key];
        if (failures <= kRetries)
            m_retries.push_back({QCClock::NowMs() + (1000LL << (failures - 1)), std::move(send)});
    }
    CoreDebug("[upload] %s exchange %d failed (%d), try %d", qUtf8Printable(GetSvrPath()), key, code,
              failures);
    // The error code carries the last curl result, or 0 when the request never went out.
    if (failures > kRetries)
        CompleteMe(SYNC_ERROR::Network, unsigned(code), QStringLiteral("upload exchange failed"));
}

void QCUploadFile::ExchangeSucceeded(int key) {
    std::lock_guard<std::mutex> lock(m_retryLock);
    // A success resets the count, so only failures in a row end the task.
    m_failures.erase(key);
}

void QCUploadFile::CheckRetry() {
    // The due retries are collected under the lock and posted after it is released, so the posting
    // does not hold the retry lock.
    std::vector<std::function<void(QCUploadFile&)>> due;
    {
        std::lock_guard<std::mutex> lock(m_retryLock);
        const qint64 now = QCClock::NowMs();
        // Due entries are taken out in queue order; later ones stay queued.
        for (auto it = m_retries.begin(); it != m_retries.end();) {
            if (it->dueMs <= now) {
                due.push_back(std::move(it->send));
                it = m_retries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::function<void(QCUploadFile&)>& send : due)
        Post(std::move(send));
}

// --- Replies -------------------------------------------------------------------------------------

void QCUploadFile::OnSyncInfo(int command, unsigned taskId, QJsonObject& reply) {
    // The id is forgotten whatever the command; a dirty task then ignores the reply.
    RemoveRequestId(taskId);
    if (m_dirty.load())
        return;
    switch (command) {
    case CMD::UploadInfo:
        OnUploadInfo(reply);
        break;
    case CMD::UploadMeta:
        OnUploadMeta(reply);
        break;
    case CMD::UploadBlock:
        OnUploadBlock(reply, taskId);
        break;
    case CMD::UploadCommit:
    // A fast upload's reply has the commit's form and is handled the same way.
    case CMD::UploadFast:
        OnUploadCommit(reply);
        break;
    case CMD::UploadAdd:
        OnUploadAdd(reply);
        break;
    default:
        break;
    }
}

// Returns true when the reply carried an error, after acting on it: an unreadable reply ends the
// task as a protocol error, 4021 on a commit or fast upload marks it dirty instead, and any other
// errno ends it as a logic error carrying that code.
bool QCUploadFile::ReplyFailed(QJsonObject& reply, bool commit) {
    QString msg;
    const int err = ParseErr(reply, msg);
    if (err == 0)
        return false;
    if (err == QCRequestCommon::ERRNO_BAD_REPLY)
        CompleteMe(SYNC_ERROR::ServerProtocol, 0, msg);
    else if (commit && err == 4021)
        MarkDirty("the service refused the commit (4021)");
    else
        CompleteMe(SYNC_ERROR::Logic, unsigned(err), msg);
    return true;
}

void QCUploadFile::OnUploadInfo(QJsonObject& reply) {
    if (ReplyFailed(reply, false))
        return;
    QJsonObject data = JsonData(reply);
    // An info reply without data leads straight to sending the block list.
    if (data.isEmpty()) {
        Post([](QCUploadFile& task) { task.SendMeta(); });
        return;
    }
    const std::shared_ptr<UP_INFO_ACK> ack = QCResponseCommon().parseUploadInfo(data);
    if (!ack)
        return CompleteMe(SYNC_ERROR::ServerProtocol, 0, QStringLiteral("unreadable upload info"));
    QString addresses;
    // With DNS both addresses go in; otherwise only entries of mode 'd' or 'p'. The backup list
    // follows, e.g. 'a,b,' + backup.
    if (g_Config.UseDns()) {
        addresses = ack->addr_1.address + QLatin1Char(',') + ack->addr_2.address + QLatin1Char(',');
    } else {
        for (const IP_INFO* entry : {&ack->addr_1, &ack->addr_2}) {
            if (entry->mode == QLatin1String("d") || entry->mode == QLatin1String("p"))
                addresses += entry->address + QLatin1Char(',');
        }
    }
    addresses += ack->backup;
    {
        std::lock_guard<std::mutex> lock(m_hostMutex);
        m_hostInUse = ack->http;
        m_addrList = addresses;
    }
    // https is used only when the service offers it and the SSL flag is off.
    m_secure = ack->is_https != 0 && !g_Config.SslFlag();
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        m_tk = ack->tk;
    }
    // The service's refusal holds for the fast upload and for every block of this start.
    if (!ack->compress) {
        m_noZipByService = true;
        std::lock_guard<std::mutex> lock(m_blockLock);
        m_noZip = true;
    }
    const quint64 size = GetFileSize();
    if (ack->autoCommit) {
        // The service holds the content and has made the file.
        SetServerCommitted(true);
        SetNewVersion(ack->ver);
        SetServerHave(size);
        EditFileInfo([&](FILE_INFO& record) { record.nv = ack->nv.toULongLong(); });
        // Every block is marked done, so the progress reads complete.
        std::vector<BLOCK_INFO> blocks;
        {
            std::lock_guard<std::mutex> lock(m_planLock);
            blocks = m_plan.blocks;
        }
        for (const BLOCK_INFO& block : blocks)
            SetBlockExist(block.bhash, true);
        // The global counters of files the service already held grow by this file.
        g_Config.finish_task_have_count += 1;
        g_Config.finish_task_have_size += qint64(size);
        g_Config.pending_bytes += qint64(size);
        Placed();
        return;
    }
    // No transfer host means the service asks for an add with its token. A file within
    // fast_up_filesize (when that is not negative) and within one block goes whole; any other goes
    // by block list.
    if (ack->http.isEmpty()) {
        SetAddNeeded(true);
        Post([tk = ack->tk](QCUploadFile& task) { task.SendAdd(tk, QString()); });
    } else if (g_Config.fast_up_filesize >= 0 && size <= quint64(g_Config.fast_up_filesize) &&
               size <= quint64(kBlockSize)) {
        Post([](QCUploadFile& task) { task.SendFastUpload(); });
    } else {
        Post([](QCUploadFile& task) { task.SendMeta(); });
    }
}

void QCUploadFile::OnUploadMeta(QJsonObject& reply) {
    if (ReplyFailed(reply, false))
        return;
    QJsonObject data = JsonData(reply);
    std::vector<BLOCK_INFO> blocks;
    LocalStat stamp;
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        blocks = m_plan.blocks;
        stamp = m_stamp;
        // Empty data replies are counted over the task's life; the 4th ends the task as a protocol
        // error, and before that the block list is sent again.
        if (data.isEmpty() && ++m_emptyMetaReplies > kRetries)
            blocks.clear();
    }
    if (data.isEmpty()) {
        if (blocks.empty())
            return CompleteMe(SYNC_ERROR::ServerProtocol, 0, QStringLiteral("empty block list reply"));
        Post([](QCUploadFile& task) { task.SendMeta(); });
        return;
    }
    const std::shared_ptr<UP_EX_ACK> ack = QCResponseCommon().parseUploadMeta(data, blocks);
    if (!ack || ack->tid.isEmpty())
        return CompleteMe(SYNC_ERROR::ServerProtocol, 0, QStringLiteral("unreadable block list reply"));
    {
        std::lock_guard<std::mutex> lock(m_planLock);
        m_tid = ack->tid;
    }
    quint64 have = 0;
    {
        std::lock_guard<std::mutex> lock(m_blockLock);
        // The reply's entries are matched to the plan by position, and entries beyond the plan are
        // ignored.
        for (size_t i = 0; i < ack->block_info.size() && i < m_blockState.size(); ++i) {
            if (ack->block_info[i].found) {
                m_blockState[i] = 2;
                have += blocks[i].bsize;
            }
        }
    }
    for (size_t i = 0; i < ack->block_info.size(); ++i)
        if (ack->block_info[i].found)
            SetBlockExist(blocks[i].bhash, true);
    // The service's own word from now on.
    SetHeldBefore(0);
    SetServerHave(have);
    // The shared held count is replaced by the service's own figure for this stamp.
    Held().Set(HeldKey(), stamp, have);
    m_step = 3;
    UpdateSpeed(false);
    // The blocks start on the pool with the run current now.
    Post([run = m_run.load()](QCUploadFile& task) { task.ProcBlocks(run); });
}

void QCUploadFile::OnUploadBlock(QJsonObject& reply, unsigned taskId) {
    if (ReplyFailed(reply, false))
        return;
    BLOCK_INFO block;
    LocalStat stamp;
    unsigned run = 0;
    {
        std::lock_guard<std::mutex> lock(m_blockLock);
        run = m_run.load();
        const auto it = m_blockOfRequest.find(taskId);
        // A reply whose request the map no longer knows (a new start cleared it) is dropped.
        if (it == m_blockOfRequest.end())
            return;
        const size_t index = it->second;
        m_blockOfRequest.erase(it);
        m_blockState[index] = 2;
        --m_inFlight;
        // m_planLock is taken inside m_blockLock here and in ProcBlocks; no shown code takes them
        // in the other order.
        std::lock_guard<std::mutex> planLock(m_planLock);
        block = m_plan.blocks.at(index);
        stamp = m_stamp;
    }
    // Adds this block's size to the shared held count, summed only onto an entry with the same
    // stamp.
    Held().Set(HeldKey(), stamp, block.bsize, true);
    SetBlockExist(block.bhash, true);
    UpdateSpeed(false);
    // Frees one in-flight slot, so the next waiting block, or the commit, can go.
    ProcBlocks(run);
}

void QCUploadFile::OnUploadCommit(QJsonObject& reply) {
    if (ReplyFailed(reply, true))
        return;
    QJsonObject data = JsonData(reply);
    if (data.isEmpty())
        return CompleteMe(SYNC_ERROR::ServerProtocol, 0, QString());
    const std::shared_ptr<UP_COMMIT_ACK> ack = QCResponseCommon().parseUploadCommit(data);
    if (!ack)
        return CompleteMe(SYNC_ERROR::ServerProtocol, 0, QString());
    // With autoCommit the service placed the file itself; otherwise an add with the reply's tokens
    // finishes it.
    if (ack->autoCommit) {
        SetServerCommitted(true);
        SetNewVersion(ack->ver);
        Placed();
        return;
    }
    SetAddNeeded(true);
    Post([tk = ack->tk, etk = ack->etk](QCUploadFile& task) { task.SendAdd(tk, etk); });
}

void QCUploadFile::OnUploadAdd(QJsonObject& reply) {
    if (ReplyFailed(reply, false))
        return;
    QJsonObject data = JsonData(reply);
    if (data.isEmpty())
        return CompleteMe(SYNC_ERROR::ServerProtocol, 0, QString());
    const std::shared_ptr<UP_ADD_ACK> ack = QCResponseCommon().parseUploadAdd(data);
    if (!ack)
        return CompleteMe(SYNC_ERROR::ServerProtocol, 0, QString());
    // The add's reply only sets the new version; no nv is taken from it here.
    SetNewVersion(ack->ver);
    Placed();
}
