/*
 * Helpers for the folder views: they take the keyword out of a search view's path, format Unix
 * times in the window's locale, and show modal information boxes. ShowDownloadRefused picks one of
 * three texts from the core's state and shows it through ShowViewMessage.
 */
#include "main/ViewText.h"

#include "main/AppLocale.h"

#include "common/CommonDef.h"
#include "sync/VUZeroz.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QMessageBox>

namespace {
const QString kSearch = QStringLiteral("search|");
const QString kAll = QStringLiteral("all|");
const QString kCurrent = QStringLiteral("current|");
} // namespace

bool IsSearchPath(const QString& path) {
    return path.startsWith(kSearch);
}

// The scope prefix is optional: "search|current|abc/" becomes "abc" after dropping "search|",
// "current|" and the trailing slash, while "search|abc" gives "abc" as it stands.
QString SearchKeyword(const QString& path) {
    if (!IsSearchPath(path))
        return QString();
    QString rest = path.mid(kSearch.size());
    if (rest.startsWith(kAll))
        rest = rest.mid(kAll.size());
    else if (rest.startsWith(kCurrent))
        rest = rest.mid(kCurrent.size());
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    return rest;
}

QString LocalTimeText(quint64 unixSeconds) {
    return WindowLocale().toString(QDateTime::fromSecsSinceEpoch(qint64(unixSeconds)), QLocale::ShortFormat);
}

void ShowViewMessage(QWidget* parent, const QString& text, bool selectable) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), text, QMessageBox::Ok, parent);
    if (selectable)
        box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
}

void ShowDownloadRefused(QWidget* parent, const QString& target) {
    VUZeroz* core = VUZeroz::GetInstance();
    // A path in the sync folder is its own mirror path, as the core tells its paths apart.
    const QString folder = QDir::fromNativeSeparators(target);
    QString text;
    // The sync folder test comes first, so a target the core maps to itself gets this text even
    // when the sync is paused or gone. An empty target skips straight to the state checks.
    if (!folder.isEmpty() && core->GetCachePath(folder) == folder)
        text = QStringLiteral("下载未开始：“%1”在同步文件夹中，同步文件夹不能作为下载位置。\n"
                              "请选择同步文件夹以外的文件夹。")
                   .arg(target);
    else if (core->Status().error_type == SYNC_ERROR::FolderGone)
        text = QStringLiteral(
            "下载未开始：同步文件夹不可用。\n请先放回同步文件夹，或在传输列表中点“重新开始”。");
    else
        text = QStringLiteral("下载未开始：同步已暂停。\n请在传输列表中点“全部恢复”后再下载。");
    ShowViewMessage(parent, text);
}
