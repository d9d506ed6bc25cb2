/*
 * Keeps one view per folder or search path and routes the core's folder notifications (add, del,
 * fill) to the view whose path they name, making that view on first use. Navigation sets the work
 * path and asks the core to list or search it. BeginItemUpdate then hides the previous work path's
 * view, and EndItemUpdate shows only the current one and refreshes the status line. The history is
 * a list with an index that back, forward and new steps move, and the two buttons follow that
 * index. Cut and copy store the selected names with their folder, and paste moves or cloud-copies
 * them once into a view's folder.
 */
#include "main/CImageListViewMgr.h"

#include "main/CImageListView.h"
#include "main/ViewText.h"

#include "common/CommonDef.h"
#include "common/FileInfo.h"
#include "common/PathUtils.h"
#include "common/SharedTypes.h"
#include "sync/VUZeroz.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// The item of a tile: in a search view the hit's own folder holds it.
QString ItemPath(const CImageListView* view, const CImageListItem* item) {
    // A search view's own path is a search path, not a folder, so the hit's real folder is used
    // instead.
    const QString folder = IsSearchPath(view->GetPath()) ? item->getRealPath() : view->GetPath();
    return MyCombinePath(folder, item->getName());
}
} // namespace

// Every view is parented to the host and puts its grid into this one layout, so showing or hiding
// views swaps what the host shows.
CImageListViewMgr::CImageListViewMgr(QWidget* host) : QObject(host), m_host(host) {
    m_layout = new QVBoxLayout(host);
    m_layout->setContentsMargins(0, 0, 0, 0);
}

void CImageListViewMgr::init(QPushButton* prior, QPushButton* next) {
    m_priorButton = prior;
    m_nextButton = next;
}

void CImageListViewMgr::setBottomUpdate(QLabel* label) {
    m_statusLabel = label;
}

// Views are keyed by the exact path string and stay until removeall. Any caller, including the
// status and paste code, can therefore create a view just by naming its path.
CImageListView* CImageListViewMgr::getImageListView(QString path) {
    if (path.isEmpty())
        return nullptr;
    if (CImageListView* view = m_views.value(path))
        return view;
    auto* view = new CImageListView(m_host, m_layout, path);
    view->setMgr(this);
    m_views.insert(path, view);
    return view;
}

// The old work path is kept so that BeginItemUpdate can hide its view. For example, "docs" becomes
// "docs/", matching the keys of folder views.
void CImageListViewMgr::SetWorkPath(QString path) {
    m_lastWorkPath = m_workPath;
    if (!path.endsWith(QLatin1Char('/')))
        path.append(QLatin1Char('/'));
    m_workPath = path;
    VUZeroz::GetInstance()->ViewList(path, -1);
}

// A search path is not listed. Instead its keyword is searched again and mapped back to this view,
// so the answer lands here even if the same keyword was last searched from another scope.
void CImageListViewMgr::ListAgain() {
    if (m_workPath.isEmpty())
        return;
    if (!IsSearchPath(m_workPath)) {
        VUZeroz::GetInstance()->ViewList(m_workPath, -1);
        return;
    }
    // The answer belongs to this view, whichever scope the keyword was searched in last.
    m_searchViews.insert(SearchKeyword(m_workPath), m_workPath);
    VUZeroz::GetInstance()->ViewSearch(SearchKeyword(m_workPath), -1);
}

// When a search is already shown, the new search keeps the folder that search started in. For
// example, keyword "cat" with current true gives the work path "search|current|cat/". The views
// are not swapped here.
void CImageListViewMgr::Search(QString keyword, bool current) {
    if (keyword.isEmpty())
        return;
    m_lastWorkPath = m_workPath;
    const QString folder = IsSearchPath(m_workPath) ? GetSearchFolder() : m_workPath;
    m_workPath = QStringLiteral("%1%2%3/")
                     .arg(QStringLiteral("search|"), current ? QStringLiteral("current|") : QStringLiteral("all|"),
                          keyword);
    m_searchFolders.insert(m_workPath, folder);
    m_searchViews.insert(keyword, m_workPath);
    VUZeroz::GetInstance()->ViewSearch(keyword, -1);
    addLinkedList(m_workPath);
}

void CImageListViewMgr::UpdateRootPath() {
    m_rootPath = VUZeroz::GetInstance()->GetUserString(CLOUD_CFG_USER::syncpath, QString());
}

QStringList CImageListViewMgr::getCurSelectList() {
    CImageListView* view = getImageListView(m_workPath);
    return view ? view->getCurSelectList() : QStringList();
}

// The record's folderPath picks the view. The result is false only when that folder is empty. An
// existing key is refreshed in place; otherwise a tile is appended.
bool CImageListViewMgr::add(_IMAGELISTITEMINFO_* info) {
    CImageListView* view = getImageListView(info->folderPath);
    if (!view)
        return false;
    if (!view->repair(info))
        view->addItem(info);
    return true;
}

bool CImageListViewMgr::del(QString folder, QString key) {
    CImageListView* view = getImageListView(folder);
    if (!view)
        return false;
    return view->delItem(key);
}

void CImageListViewMgr::fill(QString folder, const QList<_IMAGELISTITEMINFO_>& list) {
    if (CImageListView* view = getImageListView(folder))
        view->fill(list);
}

// After this, every path gets a fresh view on its next use. The status view pointer becomes null
// once its view is deleted.
bool CImageListViewMgr::removeall() {
    for (CImageListView* view : qAsConst(m_views)) {
        view->clear();
        // A view may be running a menu or a message of its own right now.
        view->deleteLater();
    }
    m_views.clear();
    return true;
}

// The trailing "/" is dropped, so "docs/" and "docs" are one entry. Entries after the index are
// discarded first. For example, [a,b,c] at index 0 plus d gives [a,d] at index 1. A repeat of the
// last entry changes neither the index nor the buttons.
int CImageListViewMgr::addLinkedList(QString path) {
    if (!path.isEmpty() && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (m_historyIndex != -1) {
        while (m_history.size() > m_historyIndex + 1)
            m_history.removeLast();
    }
    if (!m_history.isEmpty() && m_history.last() == path)
        return 0;
    m_history.append(path);
    m_historyIndex = m_history.size() - 1;
    updateButtons();
    return 1;
}

// An index of -1 counts as standing on the last entry. The buttons are not updated here, so
// callers must do it.
QString CImageListViewMgr::PreviousStep() {
    if (m_historyIndex == -1)
        m_historyIndex = m_history.size() - 1;
    if (m_historyIndex < 1)
        return QString();
    --m_historyIndex;
    return m_history.at(m_historyIndex);
}

// An empty history also returns empty, because the index -1 is not below size - 1, which is -1.
QString CImageListViewMgr::NextStep() {
    if (m_historyIndex >= m_history.size() - 1)
        return QString();
    ++m_historyIndex;
    return m_history.at(m_historyIndex);
}

// The back button is enabled from the second entry on, and the forward button while entries follow
// the index. Buttons that were deleted are skipped.
void CImageListViewMgr::updateButtons() {
    if (m_priorButton)
        m_priorButton->setEnabled(m_historyIndex >= 1);
    if (m_nextButton)
        m_nextButton->setEnabled(m_historyIndex < m_history.size() - 1);
}

void CImageListViewMgr::BeginItemUpdate() {
    if (m_lastWorkPath.isEmpty())
        return;
    if (CImageListView* view = getImageListView(m_lastWorkPath))
        view->showview(false);
}

// The work path's view may be created here. The status line is rebuilt only when it named another
// view, since selectionChanged keeps it current for the shown view.
void CImageListViewMgr::EndItemUpdate() {
    if (m_workPath.isEmpty())
        return;
    CImageListView* shown = getImageListView(m_workPath);
    // Exactly the work path's view is shown, whatever was shown before.
    for (CImageListView* view : qAsConst(m_views)) {
        if (view != shown)
            view->showview(false);
    }
    shown->showview(true);
    if (shown != m_statusView)
        showSelection(shown);
}

// The work path does not change: it is recorded in the history and its view is shown again.
void CImageListViewMgr::ClickHomeBtn() {
    addLinkedList(m_workPath);
    BeginItemUpdate();
    EndItemUpdate();
}

// SetWorkPath puts back the "/" that addLinkedList removed from folder entries.
void CImageListViewMgr::showHistoryEntry(const QString& entry) {
    if (!IsSearchPath(entry)) {
        SetWorkPath(entry);
        return;
    }
    // A search view has no folder to list: its search is asked again.
    m_lastWorkPath = m_workPath;
    m_workPath = entry.endsWith(QLatin1Char('/')) ? entry : entry + QLatin1Char('/');
    ListAgain();
}

// The buttons are refreshed even when nothing is shown, because PreviousStep may have moved the
// index away from -1.
void CImageListViewMgr::ClickPreviousBtn() {
    const QString entry = PreviousStep();
    if (!entry.isEmpty()) {
        showHistoryEntry(entry);
        BeginItemUpdate();
        EndItemUpdate();
    }
    updateButtons();
}

void CImageListViewMgr::ClickNextBtn() {
    const QString entry = NextStep();
    if (!entry.isEmpty()) {
        showHistoryEntry(entry);
        BeginItemUpdate();
        EndItemUpdate();
    }
    updateButtons();
}

// A double-click on an item the core does not know is ignored. A folder becomes the work path and
// a history entry. The signal is emitted for both files and folders. Cut and copy replace any
// earlier clipboard with the view's path and its selected names.
int CImageListViewMgr::callbackFromListView(callback_status kind, CImageListView* view, CImageListItem* item) {
    if (!view)
        return 1;
    switch (kind) {
    case click:
        if (item)
            showSelection(view);
        return 1;
    case doubleClick: {
        if (!item)
            return 1;
        const QString full = ItemPath(view, item);
        FileInfo info;
        if (!VUZeroz::GetInstance()->GetFileInfo(full, info))
            return 1;
        if (info.is_dir) {
            SetWorkPath(full);
            addLinkedList(full);
        }
        emit doubleClickItem(full);
        return 1;
    }
    case cut:
    case copy:
        m_clipboardFolder = view->GetPath();
        m_clipboardNames = view->getCurSelectList();
        m_clipboardMode = kind;
        return 1;
    case paste:
        pasteInto(view);
        return 1;
    }
    return 1;
}

// The view is only looked up here, never created.
void CImageListViewMgr::selectionChanged(CImageListView* view) {
    if (view && view == m_views.value(m_workPath))
        showSelection(view);
}

// The view is recorded even without a label, so that EndItemUpdate can tell whether the line names
// it.
void CImageListViewMgr::showSelection(CImageListView* view) {
    m_statusView = view;
    if (!m_statusLabel)
        return;
    const QVector<CImageListItem*>& selected = view->selection();
    if (selected.size() != 1) {
        m_statusLabel->setText(selected.isEmpty() ? QString()
                                                  : QStringLiteral("已选择%1个项目").arg(selected.size()));
        return;
    }
    const CImageListItem* item = selected.first();
    const QString name = item->getName();
    FileInfo info;
    if (!VUZeroz::GetInstance()->GetFileInfo(ItemPath(view, item), info)) {
        // Its figures follow with the core's record of it, which refreshes the tile.
        m_statusLabel->setText(name);
        return;
    }
    if (info.is_dir)
        m_statusLabel->setText(QStringLiteral("%1(文件夹：%2，文件：%3，总大小：%4)")
                                   .arg(name)
                                   .arg(info.dir_count)
                                   .arg(info.file_count)
                                   .arg(FormatBytesSize(qint64(info.size))));
    else
        m_statusLabel->setText(QStringLiteral("%1(大小：%2，修改时间：%3)")
                                   .arg(name, FormatBytesSize(qint64(info.size)), LocalTimeText(info.mtime)));
}

void CImageListViewMgr::pasteInto(CImageListView* view) {
    // A search view has no folder to paste into.
    if (IsSearchPath(view->GetPath()))
        return;
    // A message box runs an event loop during which removeall may delete the view, so the final
    // message goes through this guard.
    QPointer<CImageListView> guard(view);
    if (m_clipboardFolder.isEmpty()) {
        ShowViewMessage(view, QStringLiteral("没有需要粘贴的文件"));
        return;
    }
    // The clipboard pastes once; it is emptied before any message runs an event loop.
    const QString sourceFolder = m_clipboardFolder;
    const QStringList names = m_clipboardNames;
    const int mode = m_clipboardMode;
    const QString targetFolder = view->GetPath();
    m_clipboardFolder.clear();
    m_clipboardNames.clear();
    VUZeroz* core = VUZeroz::GetInstance();
    QStringList messages;
    // Each source is the stored folder followed by the name. A cut reports only failed moves. A
    // copy skips names that are now missing and refuses folders and names already present,
    // including pasting an item onto itself, whatever its case.
    for (const QString& name : names) {
        const QString source = QStringLiteral("%1%2").arg(sourceFolder, name);
        if (mode == cut) {
            if (core->Move(source, targetFolder) != 0)
                messages.append(QStringLiteral("\"%1\"移动失败。").arg(name));
            continue;
        }
        FileInfo info;
        if (!core->GetFileInfo(source, info))
            continue;
        if (info.is_dir) {
            messages.append(QStringLiteral("\"%1\"云复制暂不支持文件夹。").arg(name));
            continue;
        }
        // The service's copy would replace an item of that name: the item the user has stays.
        const QString target = MyCombinePath(targetFolder, name);
        FileInfo existing;
        if (source.compare(target, Qt::CaseInsensitive) == 0 || core->GetFileInfo(target, existing)) {
            messages.append(QStringLiteral("\"%1\"已存在。").arg(name));
            continue;
        }
        core->CloudCopyTo(source, target);
    }
    // One refresh is requested for the whole batch, not one per item.
    core->Request(REQUEST_REFRESH);
    // One message for the whole paste, a line per item it could not take.
    if (!messages.isEmpty())
        ShowViewMessage(guard.data(), messages.join(QLatin1Char('\n')));
}
