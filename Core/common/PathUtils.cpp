/*
 * Implements the header's path, name, number and system helpers with Qt strings and a few POSIX
 * calls. Private helpers in the anonymous namespace find a path's last name and extension dot,
 * detect URL schemes, walk folder trees, encode UTF-8 into a bounded buffer and map full-width
 * characters to ASCII, and the public functions build on them. GetNewFileName composes
 * GetOnlyFilename, GetParentPath and MyCombinePath and probes the disk through ExistsOnDisk.
 * MyFindAllFiles gives each walk its own ancestry set, so nothing carries over between calls.
 */
#include "common/PathUtils.h"

#include "common/CoreLog.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

namespace {

bool IsSeparator(QChar c) {
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

// Index just after the last separator of `path` (0 when it has none).
int NameStart(const QString& path) {
    for (int i = path.size() - 1; i >= 0; --i) {
        if (IsSeparator(path.at(i)))
            return i + 1;
    }
    return 0;
}

// Index of the last "." of the last component, or -1 when a separator or the start comes first.
int ExtensionDot(const QString& path) {
    // Scans from the end, so the first "." met belongs to the last component: "/a.b/c" gives -1
    // because "/" comes first, and ".bashrc" gives 0.
    for (int i = path.size() - 1; i >= 0; --i) {
        const QChar c = path.at(i);
        if (c == QLatin1Char('.'))
            return i;
        if (IsSeparator(c))
            return -1;
    }
    return -1;
}

bool HasUrlScheme(const QString& rel) {
    static const char* const schemes[] = {"qrc:/", "file:/", "http://", "https://"};
    for (const char* scheme : schemes) {
        if (rel.startsWith(QLatin1String(scheme), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// `ancestors` holds the canonical paths of the folders on the current branch only. Each folder is
// removed again on the way out, so a sibling link to an already walked folder is walked again;
// only a folder that leads back into its own ancestry is cut off.
void FindAllFilesIn(const QString& dir, QStringList& list, const QString& suffix, QSet<QString>& ancestors) {
    QDir folder(dir);
    // Empty when the folder does not exist, which also ends the walk there.
    const QString canonical = folder.canonicalPath();
    // A link that leads back into its own ancestry would make the walk endless.
    if (canonical.isEmpty() || ancestors.contains(canonical))
        return;
    ancestors.insert(canonical);

    // NoSymLinks keeps links to files out of the list. The folder listing below has no such flag,
    // so linked folders are entered, and the ancestry check guards that walk.
    const QFileInfoList files =
        folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& file : files) {
        if (suffix.isEmpty() || file.suffix().compare(suffix, Qt::CaseInsensitive) == 0)
            list.append(file.absoluteFilePath());
    }
    const QFileInfoList dirs =
        folder.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& sub : dirs)
        FindAllFilesIn(sub.absoluteFilePath(), list, suffix, ancestors);

    ancestors.remove(canonical);
}

// Writes the UTF-8 form of text[from..] into out, at most `room` bytes, whole characters only.
int EncodeUtf8Bounded(const QString& text, int from, char* out, int room) {
    int written = 0;
    for (int i = from; i < text.size(); ++i) {
        // A character outside the BMP is held as a surrogate pair and is combined here into one
        // code point before encoding.
        uint cp = text.at(i).unicode();
        if (QChar::isHighSurrogate(cp) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text.at(i).unicode(), text.at(i + 1).unicode());
            ++i;
        } else if (QChar::isSurrogate(cp)) {
            cp = 0xFFFD; // a lone surrogate has no UTF-8 form
        }
        char bytes[4];
        int n;
        // Standard UTF-8 lengths. For example, U+00E9 is below 0x800 and becomes the two bytes
        // 0xC3 0xA9.
        if (cp < 0x80) {
            bytes[0] = char(cp);
            n = 1;
        } else if (cp < 0x800) {
            bytes[0] = char(0xC0 | (cp >> 6));
            bytes[1] = char(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            bytes[0] = char(0xE0 | (cp >> 12));
            bytes[1] = char(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = char(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            bytes[0] = char(0xF0 | (cp >> 18));
            bytes[1] = char(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = char(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = char(0x80 | (cp & 0x3F));
            n = 4;
        }
        // The whole character is dropped rather than split: with two bytes of room left, a
        // three-byte character ends the loop.
        if (written + n > room)
            break;
        for (int k = 0; k < n; ++k)
            out[written++] = bytes[k];
    }
    return written;
}

// Full-width capitals map to lower-case ASCII, like the full-width small letters, so keywords
// compare without case. The ASCII comma, space and "?" are turned into the ";" separator along
// with their full-width forms.
QChar HalfWidthOf(QChar c) {
    const ushort u = c.unicode();
    switch (u) {
    case 0xFF1B: // full-width semicolon
    case u',':
    case 0xFF0C: // full-width comma
    case u' ':
    case 0x3000: // ideographic space
    case u'?':
    case 0xFF1F: // full-width question mark
        return QLatin1Char(';');
    case 0x3002:
        return QLatin1Char('.');
    case 0xFF0B:
        return QLatin1Char('+');
    case 0xFF0D:
        return QLatin1Char('-');
    case 0xFF05:
        return QLatin1Char('%');
    case 0xFF20:
        return QLatin1Char('@');
    case 0xFF03:
        return QLatin1Char('#');
    case 0xFF06:
        return QLatin1Char('&');
    case 0xFF01:
        return QLatin1Char('!');
    case 0xFF08:
        return QLatin1Char('(');
    case 0xFF09:
        return QLatin1Char(')');
    case 0x3010:
    case 0x300E:
        return QLatin1Char('[');
    case 0x3011:
    case 0x300F:
        return QLatin1Char(']');
    case 0x300A:
        return QLatin1Char('<');
    case 0x300B:
        return QLatin1Char('>');
    case 0xFF1A:
        return QLatin1Char(':');
    default:
        break;
    }
    if (u >= 0xFF10 && u <= 0xFF19)
        return QChar(u'0' + (u - 0xFF10));
    if (u >= 0xFF41 && u <= 0xFF5A)
        return QChar(u'a' + (u - 0xFF41));
    if (u >= 0xFF21 && u <= 0xFF3A)
        return QChar(u'a' + (u - 0xFF21));
    return c;
}

bool ExistsOnDisk(const QString& path) {
    QFileInfo info(path);
    // exists() follows a link and is false for a dangling one; isSymLink still reports that name
    // as taken.
    return info.exists() || info.isSymLink();
}

} // namespace

bool IsSubPath(QString parent, QString path, bool allow_prefix) {
    if (parent.endsWith(QLatin1Char('/')))
        parent.chop(1);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // Both sides are trimmed of one trailing "/" first. Parent "/a/" with "/a/b" compares "/a"
    // against "/a/b", where the character at index 2 is "/", so the result is true; "/ab" is true
    // only with allow_prefix.
    if (path.size() < parent.size())
        return false;
    if (!path.startsWith(parent, Qt::CaseInsensitive))
        return false;
    if (path.size() == parent.size() || allow_prefix)
        return true;
    return path.at(parent.size()) == QLatin1Char('/');
}

QString GetParentPath(const QString& path) {
    int pos = path.lastIndexOf(QLatin1Char('/'));
    if (pos < 0)
        pos = path.lastIndexOf(QLatin1Char('\\'));
    return pos < 0 ? QString() : path.left(pos);
}

QString GetOnlyFilename(const QString& path) {
    QString name = path;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        name = path.mid(slash + 1);
    const int backslash = path.lastIndexOf(QLatin1Char('\\'));
    if (backslash >= 0)
        name = path.mid(backslash + 1);
    return name;
}

QString FindChildChild(const QString& parent, const QString& path) {
    if (parent.isEmpty() || path.isEmpty() || path.size() <= parent.size())
        return QString();
    QString prefix = parent;
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    if (!path.startsWith(prefix, Qt::CaseInsensitive))
        return QString();
    // The search starts after the prefix. Parent "/a" with "/a/b/c" finds the "/" at 4 and returns
    // "/a/b"; "/a/b" alone has no further "/" and returns empty.
    const int slash = path.indexOf(QLatin1Char('/'), prefix.size());
    return slash < 0 ? QString() : path.left(slash);
}

QString MyCombinePath(QString base, QString rel) {
    if (HasUrlScheme(rel))
        return rel;
    const QString doubled = QStringLiteral("//");
    const QString single = QStringLiteral("/");
    // Removes doubled separators inside each side before the edges are trimmed, so the join adds
    // exactly one "/".
    base.replace(doubled, single);
    rel.replace(doubled, single);

    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    while (rel.startsWith(QLatin1Char('/')))
        rel.remove(0, 1);

    // "." and ".." are never names of real items; dropping them keeps the result below `base`.
    QStringList parts = rel.split(QLatin1Char('/'));
    const int before = parts.size();
    parts.removeAll(QStringLiteral("."));
    parts.removeAll(QStringLiteral(".."));
    // Rejoining only when something was removed leaves `rel` untouched otherwise. "../y" becomes
    // "y", so base "/x/" gives "/x/y".
    if (parts.size() != before) {
        rel = parts.join(QLatin1Char('/'));
        while (rel.startsWith(QLatin1Char('/')))
            rel.remove(0, 1);
    }
    return base + QLatin1Char('/') + rel;
}

QString GetFileNameFast(const QString& path, bool& flag) {
    const QString name = path.mid(NameStart(path));
    flag = name.isEmpty();
    return name;
}

QString GetFileExt(const QString& path, bool with_dot) {
    const int dot = ExtensionDot(path);
    if (dot < 0)
        return QString();
    return path.mid(with_dot ? dot : dot + 1).toLower();
}

void GetFileExtFastNoMalloc(const QString& path, bool with_dot, char* buffer, int size) {
    if (!buffer || size <= 0)
        return;
    buffer[0] = 0;
    // Zeroed up front so that every early return leaves a terminated, empty string.
    buffer[size - 1] = 0;
    if (size < 2)
        return;
    const int dot = ExtensionDot(path);
    if (dot < 0)
        return;
    // room is size - 2, so for size 2 nothing is copied and buffer[0] stays 0. Lower-casing
    // afterwards touches only ASCII bytes, never the bytes of a multi-byte character.
    const int n = EncodeUtf8Bounded(path, with_dot ? dot : dot + 1, buffer, size - 2);
    for (int i = 0; i < n; ++i) {
        if (buffer[i] >= 'A' && buffer[i] <= 'Z')
            buffer[i] = char(buffer[i] - 'A' + 'a');
    }
    buffer[n] = 0;
}

void MyFindAllFiles(const QString& dir, QStringList& list, const QString& suffix) {
    QSet<QString> ancestors;
    FindAllFilesIn(dir, list, suffix, ancestors);
}

QString GetNewFileName(const QString& path, const QString& who, const QString& word, const QString& device,
                       const std::function<bool(const QString&)>& taken) {
    const QDateTime now = QDateTime::currentDateTime();
    QString date = now.toString(QStringLiteral("yyyyMMdd"));
    if (!device.isEmpty())
        date += QLatin1Char('-') + device;
    const QString tag =
        QStringLiteral("(%1-%2-%3-%4)").arg(word, who, now.toString(QStringLiteral("HHmmss")), date);
    const QString name = GetOnlyFilename(path);
    const QString parent = GetParentPath(path);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot >= 0 ? name.left(dot) : name;
    const QString ext = dot >= 0 ? name.mid(dot) : QString();

    QString candidate = MyCombinePath(parent, stem + tag + ext);
    // The counter starts at 2: "/d/a.txt" becomes "/d/a(tag).txt", then "/d/a(tag)(2).txt",
    // "/d/a(tag)(3).txt" and so on, until neither the disk nor `taken` reports the name.
    for (int counter = 2; ExistsOnDisk(candidate) || (taken && taken(candidate)); ++counter)
        candidate = MyCombinePath(parent, stem + tag + QStringLiteral("(%1)").arg(counter) + ext);
    return candidate;
}

bool CompCharNoCase(wchar_t a, wchar_t b) {
    // Only ASCII letters are folded; any other character must match exactly.
    if (a >= L'A' && a <= L'Z')
        a = a - L'A' + L'a';
    if (b >= L'A' && b <= L'Z')
        b = b - L'A' + L'a';
    return a == b;
}

int FindNoCase(const wchar_t* text, const wchar_t* pattern) {
    if (!text || !pattern)
        return -1;
    if (!*pattern)
        return 0;
    // Naive search that tries every start position; the inner loop also stops at the end of
    // `text`, so a pattern running past it fails at that start.
    for (int i = 0; text[i]; ++i) {
        int k = 0;
        while (pattern[k] && text[i + k] && CompCharNoCase(text[i + k], pattern[k]))
            ++k;
        if (!pattern[k])
            return i;
    }
    return -1;
}

QString FormatBytesSize(qint64 bytes) {
    // Anything from 1 to 1023 bytes shows as "1 KB"; 1536 gives "1.5 KB".
    if (bytes < 1)
        return QStringLiteral("0 KB");
    if (bytes < 1024)
        return QStringLiteral("1 KB");
    const float value = float(bytes);
    if (bytes < 1048576)
        return QString::asprintf("%0.1f KB", double(value / 1024.0f));
    if (bytes < 1073741824)
        return QString::asprintf("%0.1f MB", double(value / 1048576.0f));
    if (bytes < 1099511627776LL)
        return QString::asprintf("%0.1f GB", double(value / 1073741824.0f));
    return QString::asprintf("%0.1f TB", double(value / 1099511627776.0f));
}

QString GetNumDotString(quint64 n) {
    QString digits = QString::number(n);
    // Inserting from the right keeps the earlier positions valid: 1234567 gets "," at 4, giving
    // "1234,567", then at 1, giving "1,234,567".
    for (int pos = digits.size() - 3; pos > 0; pos -= 3)
        digits.insert(pos, QLatin1Char(','));
    return digits;
}

QString GetIpString(quint32 ip) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg((ip >> 24) & 0xFF)
        .arg((ip >> 16) & 0xFF)
        .arg((ip >> 8) & 0xFF)
        .arg(ip & 0xFF);
}

quint64 GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds times 1000 plus nanoseconds divided by 1,000,000, so 3 s and 250,000,000 ns give
    // 3250.
    return quint64(ts.tv_sec) * 1000 + quint64(ts.tv_nsec) / 1000000;
}

quint64 DiskFreeSpace(const QByteArray& path) {
    struct statvfs info {};
    if (path.isEmpty() || statvfs(path.constData(), &info) != 0)
        return 0;
    // f_bavail counts the blocks available to an unprivileged user, so the result can be below the
    // raw free space.
    return quint64(info.f_bavail) * quint64(info.f_frsize);
}

bool MyChangeFileTime(const QString& path, qint64 access_time, qint64 modification_time) {
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty())
        return false;
    // Nanoseconds stay zero, so both times are set to the whole second. Flag 0 makes utimensat
    // follow a link to its target.
    timespec times[2]{};
    times[0].tv_sec = time_t(access_time);
    times[1].tv_sec = time_t(modification_time);
    return utimensat(AT_FDCWD, native.constData(), times, 0) == 0;
}

QString SymbolFullToHalf(QString& text) {
    for (int i = 0; i < text.size(); ++i)
        text[i] = HalfWidthOf(text.at(i));
    return text;
}

bool FindQTFromPwd(const QString& credential, QString& q, QString& t) {
    if (credential.isEmpty()) {
        CoreDebug("[pwd] empty credential");
        return false;
    }
    // Only pairs closed by ";" count: the text after the last ";" is unterminated.
    QStringList pairs = credential.split(QLatin1Char(';'));
    // Drops the text after the last ";". "Q=1; T=2;" splits into "Q=1", " T=2" and "", and the
    // trailing empty piece goes.
    pairs.removeLast();
    QString foundQ;
    QString foundT;
    bool haveQ = false;
    bool haveT = false;
    for (const QString& raw : pairs) {
        const QString pair = raw.trimmed();
        // The first pair of each name wins; a later "Q=" or "T=" is ignored.
        if (!haveQ && pair.startsWith(QLatin1String("Q="))) {
            foundQ = pair.mid(2);
            haveQ = true;
        } else if (!haveT && pair.startsWith(QLatin1String("T="))) {
            foundT = pair.mid(2);
            haveT = true;
        }
    }
    if (!haveQ)
        CoreDebug("[pwd] no Q= in credential");
    else if (!haveT)
        CoreDebug("[pwd] no T= in credential");
    if (!haveQ || !haveT)
        return false; // half a credential is none: the outputs stay as they were
    q = foundQ;
    t = foundT;
    return true;
}

QString ClusterIDFromHost(const QString& host, const QString& marker) {
    if (marker.isEmpty())
        return QString();
    const int at = host.indexOf(marker);
    if (at < 0)
        return QString();
    const int dot = host.indexOf(QLatin1Char('.'), at);
    // The offset of 3 is fixed whatever the marker's length. With marker "m" and host "am01x.b":
    // at is 1, start is 4, the dot is at 5, and the result is "x".
    const int start = at + 3;
    if (dot < 0 || dot < start)
        return QString();
    return host.mid(start, dot - start);
}
