#pragma once
// Small helpers shared by the folder views, their manager and the properties dialog. User
// interface thread only.

#include <QString>
#include <QtGlobal>

class QWidget;

// A view path names a search when it begins with this text (case-sensitive).
bool IsSearchPath(const QString& path);
// The keyword of a search view's path ("search|all|abc/" gives abc); empty for a folder path.
QString SearchKeyword(const QString& path);
// Unix seconds as local time in the short date and time form of the window's (Chinese) locale.
QString LocalTimeText(quint64 unixSeconds);
// A short message of the views: an information box titled "提示" with one OK button, run modally.
// With `selectable` its text can be selected and copied (an address to take elsewhere).
void ShowViewMessage(QWidget* parent, const QString& text, bool selectable = false);
// Tells the user why the core refused a download into the folder `target` (it lies in the sync
// folder, or the sync does not run) and what to do instead.
void ShowDownloadRefused(QWidget* parent, const QString& target);
