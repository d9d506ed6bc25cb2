/*
 * Reads and writes small INI files, one whole file per call. Reads open a fresh QSettings on the
 * file and return one value or one section's keys. A write reads every existing value through
 * QSettings, adds the new one, and builds the full INI text with the functions in the anonymous
 * namespace. It then replaces the file in one IuCoreUtils::PutFileContents call, while a
 * process-wide mutex keeps writes one at a time. PreparePrivateFile gives a file mode 0600 and its
 * folder mode 0700 before WritePrivateIni stores a value in it.
 */
#include "Database/IniProfile.h"

#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/IuCoreUtils.h"
#include "common/SharedTypes.h"
#include "common/TsanAnnotations.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPoint>
#include <QRect>
#include <QSettings>
#include <QSize>
#include <QVariant>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Joins the two parts with one slash, e.g. ("net", "host") gives "net/host". An empty section
// gives "/host", which NormalizedKey reduces to "host", a key that IniText places under [General].
QString SettingsKey(const QString& section, const QString& key) {
    return section + QLatin1Char('/') + key;
}

// QSettings shares one cache of parsed files between the threads of the process, behind Qt's own
// locks; every use of a QSettings below holds a TsanIgnoreAccesses so that ThreadSanitizer does
// not take that sharing for races.

std::mutex g_writeLock;

// QSettings' own form of a key: no slash at either end, none doubled.
QString NormalizedKey(const QString& key) {
    // A slash is kept only when text precedes it and the output does not already end in one. For
    // example, "//a//b/" becomes "a/b/" in the loop and "a/b" after the final chop.
    QString out;
    for (const QChar c : key) {
        if (c != QLatin1Char('/') || (!out.isEmpty() && !out.endsWith(QLatin1Char('/'))))
            out += c;
    }
    if (out.endsWith(QLatin1Char('/')))
        out.chop(1);
    return out;
}

// --- The INI text, as QSettings writes it ---
// The files are QSettings' INI format, and QSettings reads them. Its own writer cannot be used:
// it writes to a file only, through a copy it syncs itself, and reports success on a full disk.
// These functions give the bytes it writes for a new file holding the same values: the sections
// sorted, the keys without one under "[General]", each section's keys sorted.

const char kHex[] = "0123456789ABCDEF";

// Keeps letters, digits, "_", "-" and "." as they are. Any other Latin-1 character becomes "%XX"
// and anything higher becomes "%UXXXX", so a space is "%20" and U+4E2D is "%U4E2D".
void AppendEscapedKey(const QString& key, QByteArray& out) {
    for (const QChar c : key) {
        const ushort ch = c.unicode();
        // A slash inside a key is written as a backslash, since a slash would split the key into
        // groups.
        if (ch == '/') {
            out += '\\';
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                   ch == '_' || ch == '-' || ch == '.') {
            out += char(ch);
        } else if (ch <= 0xff) {
            out += '%';
            // The high and low nibbles give two uppercase digits, e.g. "=" (0x3D) becomes "%3D".
            out += kHex[ch / 16];
            out += kHex[ch % 16];
        } else {
            out += "%U";
            // Emits the four nibbles from the highest down.
            for (int shift = 12; shift >= 0; shift -= 4)
                out += kHex[(ch >> shift) & 0xf];
        }
    }
}

// Control characters and everything past ASCII are written "\x" and their hex number (a hex
// digit right after one is escaped too); a text holding ";", "," or "=", or beginning or ending
// with a blank, is quoted.
void AppendEscapedText(const QString& text, QByteArray& out) {
    // Marks where this text begins, because `out` may already hold earlier list items, and quotes
    // must surround this text only.
    const int start = out.size();
    bool quote = false;
    bool escapeHexDigit = false;
    for (const QChar c : text) {
        const ushort ch = c.unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            quote = true;
        // After a "\x" or "\0" escape, a following hex digit would be read as part of that number,
        // so it is escaped too. The `continue` leaves the flag set, so a run of such digits is
        // escaped one by one: U+00E9 then "b" gives "\xe9\x62".
        if (escapeHexDigit && ch < 0x80 && std::isxdigit(ch)) {
            out += "\\x" + QByteArray::number(ch, 16);
            continue;
        }
        escapeHexDigit = false;
        if (ch == 0) {
            out += "\\0";
            escapeHexDigit = true;
        } else if (ch >= '\a' && ch <= '\r') {
            out += '\\';
            out += "abtnvfr"[ch - '\a'];
        } else if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch <= 0x1f || ch >= 0x7f) {
            out += "\\x" + QByteArray::number(ch, 16);
            escapeHexDigit = true;
        } else {
            out += char(ch);
        }
    }
    // Checks the escaped text from `start`, so " x" is written as "\" x\"".
    if (quote || (out.size() > start && (out.at(start) == ' ' || out.endsWith(' ')))) {
        out.insert(start, '"');
        out += '"';
    }
}

// Turns one value into the text QSettings reads back as the same type, using "@Type(...)" forms
// for types that are not plain text.
QString ValueAsText(const QVariant& value) {
    switch (value.userType()) {
    case QMetaType::UnknownType:
        return QStringLiteral("@Invalid()");
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        // Each byte becomes one Latin-1 character; AppendEscapedText later writes bytes above 0x7E
        // as "\x" escapes.
        return QStringLiteral("@ByteArray(") + QLatin1String(bytes.constData(), bytes.size()) +
               QLatin1Char(')');
    }
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
    case QMetaType::Double: {
        QString text = value.toString();
        if (text.contains(QChar::Null))
            return QStringLiteral("@String(") + text + QLatin1Char(')');
        // A leading "@" is doubled so the text is not read as a type tag, e.g. "@home" is stored
        // as "@@home".
        if (text.startsWith(QLatin1Char('@')))
            text.prepend(QLatin1Char('@'));
        return text;
    }
    case QMetaType::QRect: {
        const QRect r = value.toRect();
        return QString::asprintf("@Rect(%d %d %d %d)", r.x(), r.y(), r.width(), r.height());
    }
    case QMetaType::QSize: {
        const QSize size = value.toSize();
        return QString::asprintf("@Size(%d %d)", size.width(), size.height());
    }
    case QMetaType::QPoint: {
        const QPoint p = value.toPoint();
        return QString::asprintf("@Point(%d %d)", p.x(), p.y());
    }
    default: {
        const bool dateTime = value.userType() == QMetaType::QDateTime;
        QByteArray bytes;
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        // Other types are written as QDataStream bytes: version Qt_5_6 for QDateTime, Qt_4_0 for
        // the rest.
        stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
        stream << value;
        return QLatin1String(dateTime ? "@DateTime(" : "@Variant(") +
               QLatin1String(bytes.constData(), bytes.size()) + QLatin1Char(')');
    }
    }
}

// String lists, and variant lists with other than one item, become comma-joined escaped items, and
// an empty list becomes "@Invalid()". A one-item variant list goes through ValueAsText as a single
// value.
void AppendValue(const QVariant& value, QByteArray& out) {
    const bool list = value.userType() == QMetaType::QStringList ||
                      (value.userType() == QMetaType::QVariantList && value.toList().size() != 1);
    if (!list)
        return AppendEscapedText(ValueAsText(value), out);
    const QVariantList items = value.toList();
    if (items.isEmpty())
        out += "@Invalid()";
    for (int i = 0; i < items.size(); ++i) {
        if (i != 0)
            out += ", ";
        AppendEscapedText(ValueAsText(items.at(i)), out);
    }
}

// `values` by their normalized keys "section/key".
QByteArray IniText(const QMap<QString, QVariant>& values) {
    // Splits each key at its first slash, so "a/b/c" becomes section "a", key "b/c", and
    // AppendEscapedKey writes that key as "b\c". QMap ordering sorts both sections and keys, with
    // the empty section first.
    QMap<QString, QMap<QString, QVariant>> sections;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        sections[slash < 0 ? QString() : it.key().left(slash)].insert(it.key().mid(slash + 1), it.value());
    }
    QByteArray out;
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        QByteArray name;
        AppendEscapedKey(section.key(), name);
        // The empty section is written as [General]; a real section named "general" in any case is
        // written "%General" so the two are kept apart.
        if (name.isEmpty())
            name = "General";
        else if (name.compare("general", Qt::CaseInsensitive) == 0)
            name = "%General";
        // A blank line separates each section from the one before it.
        if (!out.isEmpty())
            out += '\n';
        out += '[' + name + "]\n";
        for (auto key = section->cbegin(); key != section->cend(); ++key) {
            AppendEscapedKey(key.key(), out);
            out += '=';
            AppendValue(key.value(), out);
            out += '\n';
        }
    }
    return out;
}

// QSettings reads an unquoted value that contains commas as a list; the caller asked for text.
QString ValueText(const QVariant& value) {
    // For example, a stored "a,b" that QSettings reads as the list ("a", "b") is returned as
    // "a,b".
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

} // namespace

QString GetPrivateProfileString(QString section, QString key, QString def, QString file) {
    // With no path, no file is opened.
    if (file.isEmpty())
        return def;
    const TsanIgnoreAccesses qtSettingsCache;
    const QSettings settings(file, QSettings::IniFormat);
    // `def` is handed to QSettings, so an absent key yields it unchanged.
    return ValueText(settings.value(SettingsKey(section, key), def));
}

int GetPrivateProfileInt(QString section, QString key, int def, QString file) {
    // `def` goes in as text, so an absent key parses back to `def`, while a present "12a" fails
    // toInt and gives 0.
    const QString text = GetPrivateProfileString(section, key, QString::number(def), file);
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

bool WritePrivateProfileString(QString section, QString key, QString value, QString file, int* failure) {
    const QString name = NormalizedKey(SettingsKey(section, key));
    // Logs the failure, reports its kind through `failure` when given, and returns false, so each
    // error path is a single return.
    const auto fail = [&](int kind) {
        CoreDebug("[config] %s not written to %s: %s", qUtf8Printable(name), qUtf8Printable(file),
                  qUtf8Printable(GetSyncErrTypeString(kind)));
        if (failure)
            *failure = kind;
        return false;
    };
    // Also catches keys that normalize to nothing, e.g. section "" and key "/".
    if (file.isEmpty() || name.isEmpty())
        return fail(SYNC_ERROR::DiskWrite);
    // The parent folder must exist before the file can be written; errno of the failure is mapped
    // to a SYNC_ERROR kind.
    if (!IuCoreUtils::createDirectory(QFile::encodeName(QFileInfo(file).absolutePath()).toStdString(), 0777))
        return fail(SyncErrorOfErrno(errno));
    // Each write rewrites the whole file: two at once would lose one's key.
    const std::lock_guard<std::mutex> lock(g_writeLock);
    // Held until return, which covers the QSettings read below.
    const TsanIgnoreAccesses qtSettingsCache;
    QMap<QString, QVariant> values;
    {
        // The inner scope closes this QSettings before the file is replaced.
        const QSettings current(file, QSettings::IniFormat);
        if (current.status() != QSettings::NoError) // unreadable or malformed: not replaced blindly
            return fail(current.status() == QSettings::AccessError ? SYNC_ERROR::NoPerm
                                                                   : SYNC_ERROR::DiskWrite);
        for (const QString& k : current.allKeys())
            values.insert(k, current.value(k));
    }
    // Replaces any existing value stored under the same normalized key.
    values.insert(name, value);
    const QByteArray bytes = IniText(values);
    // The whole file is replaced with the new text; errno is mapped on failure.
    if (!IuCoreUtils::PutFileContents(QFile::encodeName(file).toStdString(), bytes.constData(),
                                      size_t(bytes.size())))
        return fail(SyncErrorOfErrno(errno));
    return true;
}

bool WritePrivateProfileInt(QString section, QString key, int value, QString file) {
    return WritePrivateProfileString(section, key, QString::number(value), file);
}

void MyIniReadSection(QString section, QStringList& list, QString file) {
    list.clear();
    if (file.isEmpty())
        return;
    const TsanIgnoreAccesses qtSettingsCache;
    QSettings settings(file, QSettings::IniFormat);
    // Limits childKeys and value to the keys directly inside `section`.
    settings.beginGroup(section);
    const QStringList keys = settings.childKeys();
    for (const QString& key : keys) {
        const QString value = ValueText(settings.value(key));
        if (key.isEmpty() || value.isEmpty())
            continue;
        // Both sides are trimmed before joining, so " a " with value "1 " gives "a=1".
        list.append(key.trimmed() + QLatin1Char('=') + value.trimmed());
    }
    settings.endGroup();
}

bool PreparePrivateFile(const QString& file) {
    const QString folder = QFileInfo(file).absolutePath();
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // Only the last folder is set to 0700; parents made by mkpath keep their modes.
    if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, ownerOnly)) {
        CoreDebug("[config] cannot make %s private", qUtf8Printable(folder));
        return false;
    }
    const QByteArray native = QFile::encodeName(file);
    // Creates the file with 0600 when it is missing. Without O_TRUNC an existing file keeps its
    // contents, and the read-only descriptor serves only for fchmod.
    const int fd = ::open(native.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        CoreDebug("[config] cannot create %s: %s", native.constData(), strerror(errno));
        return false;
    }
    // The mode given to open applies only at creation, so fchmod also sets an existing file to
    // 0600.
    const bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ::close(fd);
    return ok;
}

bool WritePrivateIni(const QString& section, const QString& key, const QString& value, const QString& file) {
    // Short-circuit order: the write happens only after the file was made private.
    return !file.isEmpty() && PreparePrivateFile(file) && WritePrivateProfileString(section, key, value, file);
}
