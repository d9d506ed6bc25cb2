#include "main/CImageListView.h"

#include "main/CFileOptions.h"
#include "main/CImageListDelegate.h"
#include "main/CImageListModel.h"
#include "main/CImageListViewMgr.h"
#include "main/CListWidget.h"
#include "main/FileChooser.h"
#include "main/ViewText.h"

#include "common/CommonDef.h"
#include "common/PathUtils.h"
#include "sync/VUZeroz.h"

#include <QBoxLayout>
#include <QCursor>
#include <QDir>
#include <QMenu>
#include <QSet>
#include <QTimer>

#include <algorithm>

namespace {
// A name editor's property: the table key of the tile it was opened on.
const char kRenameKey[] = "nimboRenameKey";

// A name the mirror folder cannot hold as one item.
bool IsValidName(const QString& name) {
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}
} // namespace

CImageListView::CImageListView(QWidget* parent, QBoxLayout* layout, QString path)
    : QWidget(parent), m_path(path) {
    m_model = new CImageListModel(this);
    m_grid = new CListWidget(parent);
    m_grid->setViewMode(QListView::IconMode);
    m_grid->setResizeMode(QListView::Adjust);
    m_grid->setMovement(QListView::Static);
    m_grid->setFrameShape(QFrame::NoFrame);
    m_grid->setSpacing(8);
    m_grid->setIconSize(QSize(48, 48));
    // Every tile has the same size: the grid lays out a row of numbers, not one tile after another.
    m_grid->setUniformItemSizes(true);
    m_grid->setSelectionMode(QAbstractItemView::NoSelection);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setItemDelegate(new CImageListDelegate(m_model, m_grid));
    m_grid->setModel(m_model);
    layout->addWidget(m_grid);
    connect(m_grid, &CListWidget::MultiSelect, this, &CImageListView::Slot_MultiSelect);
    connect(m_grid, &CListWidget::ListWidgetRClicked, this, &CImageListView::Slot_ListWidgetRClicked);
    const auto choose = [this](const QModelIndex& index) {
        if (CImageListItem* item = m_model->itemAt(index))
            slot_itemClicked(item);
    };
    connect(m_grid, &CListWidget::TileClicked, this, choose);
    // A tile the keys reach is chosen as a click chooses it.
    connect(m_grid, &CListWidget::TileKeyed, this, choose);
    connect(m_grid, &CListWidget::TileDoubleClicked, this, [this](const QModelIndex& index) {
        if (CImageListItem* item = m_model->itemAt(index))
            slot_itemDoubleClicked(item);
    });
    // Menus and messages run event loops of their own, in which the tile may be removed; they
    // start after the grid's event handling and find the tile again by its key.
    connect(m_grid, &CListWidget::TileRClicked, this, [this](const QModelIndex& index) {
        if (CImageListItem* item = m_model->itemAt(index))
            slot_itemRClicked(item);
    });
    m_grid->hide();
}

CImageListView::~CImageListView() {
    // The grid belongs to the manager's layout widget; it goes with its view, before the tiles.
    delete m_grid.data();
}

CImageListItem* CImageListView::getAddItem(_IMAGELISTITEMINFO_* info) {
    auto* item = new CImageListItem(this);
    item->setFileInfo(info);
    m_model->append(item);
    return item;
}

QString CImageListView::tileKey(const QString& realFolder, const QString& name) const {
    return IsSearchPath(m_path) ? realFolder + name : name;
}

QString CImageListView::tileKey(const QString& key) const {
    if (IsSearchPath(m_path))
        return key;
    return key.startsWith(m_path) ? key.mid(m_path.size()) : QString();
}

bool CImageListView::addItem(_IMAGELISTITEMINFO_* info) {
    CImageListItem* item = getAddItem(info);
    m_tiles.insert(tileKey(info->realFolder, item->getName()), item);
    return true;
}

bool CImageListView::repair(_IMAGELISTITEMINFO_* info) {
    CImageListItem* item = m_tiles.value(tileKey(info->realFolder, info->name));
    if (!item)
        return false;
    item->setFileInfo(info);
    if (item->isSelected() && m_mgr)
        m_mgr->selectionChanged(this);
    return true;
}

bool CImageListView::delItem(QString key) {
    removeTile(tileKey(key));
    return true;
}

void CImageListView::removeTile(const QString& key) {
    CImageListItem* item = key.isEmpty() ? nullptr : m_tiles.value(key);
    if (!item)
        return;
    // The others stay selected: a removal the sync makes must not empty a selection that a
    // command is about to act on.
    const bool wasSelected = m_selection.contains(item);
    clearSelectedList({item});
    m_tiles.remove(key);
    // A rename running on the tile ends without its item, which the user is told. Its editor is
    // closed first: left to the removal, it would be released without ending the grid's editing,
    // and no rename would open again.
    if (CLineEdit* editor = editorOf(item))
        endRename(editor);
    m_grid->dropEditor(m_model->indexOf(item));
    m_model->remove(item);
    if (wasSelected && m_mgr)
        m_mgr->selectionChanged(this);
}

void CImageListView::fill(const QList<_IMAGELISTITEMINFO_>& list) {
    QSet<QString> left;
    left.reserve(m_tiles.size());
    for (auto it = m_tiles.cbegin(); it != m_tiles.cend(); ++it)
        left.insert(it.key());
    for (const _IMAGELISTITEMINFO_& record : list) {
        _IMAGELISTITEMINFO_ info = record;
        if (repair(&info))
            left.remove(tileKey(info.realFolder, info.name));
        else
            addItem(&info);
    }
    for (const QString& key : qAsConst(left))
        removeTile(key);
}

bool CImageListView::clear() {
    clearAllSelected();
    m_tiles.clear();
    m_model->clear();
    return true;
}

CImageListItem* CImageListView::findItem(QString key) const {
    const QString tile = tileKey(key);
    return tile.isEmpty() ? nullptr : m_tiles.value(tile);
}

QList<CImageListItem*> CImageListView::items() const {
    m_model->flush();
    QList<CImageListItem*> result;
    result.reserve(int(m_model->rows().size()));
    for (CImageListItem* item : m_model->rows())
        result.append(item);
    return result;
}

QRect CImageListView::tileRect(const CImageListItem* item) const {
    m_model->flush();
    return m_grid->visualRect(m_model->indexOf(item));
}

void CImageListView::showview(bool show) {
    m_grid->setVisible(show);
}

void CImageListView::tileChanged(CImageListItem* item) {
    m_model->changed(item);
}

void CImageListView::repaintTile(CImageListItem* item) {
    const QModelIndex index = m_model->indexOf(item);
    if (index.isValid())
        m_grid->update(index);
}

void CImageListView::startRename(CImageListItem* item) {
    m_model->flush();
    const QModelIndex index = m_model->indexOf(item);
    if (!index.isValid())
        return;
    m_grid->scrollTo(index);
    m_grid->edit(index);
    // The name is hidden under the editor.
    m_grid->update(index);
    CLineEdit* editor = editorOf(item);
    if (!editor || editor->property(kRenameKey).isValid())
        return; // none, or the one already running goes on
    // The rename is the tile's the editor was opened on, found by its key when the edit ends.
    editor->setProperty(kRenameKey, tileKey(item->getRealPath(), item->getName()));
    connect(editor, &QLineEdit::editingFinished, this, [this, editor] { endRename(editor); });
}

void CImageListView::endRename(CLineEdit* editor) {
    // Once: the editor may lose the focus again before it goes.
    disconnect(editor, nullptr, this, nullptr);
    const QString key = editor->property(kRenameKey).toString();
    if (key.isEmpty())
        return;
    CImageListItem* item = m_tiles.value(key);
    if (!item) {
        renameGone(GetOnlyFilename(key));
        return;
    }
    const QString text = editor->text();
    if (!item->finishRename(text))
        return;
    const QString oldName = item->GetOldName();
    // Messages run event loops of their own: the rename is settled after the editor's signal.
    // The table keeps the tile under its old name until then.
    QTimer::singleShot(0, this, [this, item, key, oldName, text] {
        if (m_tiles.value(key) != item) {
            renameGone(oldName);
            return;
        }
        if (!item->takeRename())
            return;
        // A refresh meanwhile showed the name the cloud still holds.
        if (item->getName() != text)
            item->setName(text);
        slot_itemRename(item);
    });
}

void CImageListView::renameGone(const QString& name) {
    QTimer::singleShot(0, this, [this, name] {
        ShowViewMessage(this, QStringLiteral("\"%1\"已不存在，无法重命名。").arg(name));
    });
}

CLineEdit* CImageListView::editorOf(const CImageListItem* item) const {
    const QModelIndex index = m_model->indexOf(item);
    return index.isValid() ? qobject_cast<CLineEdit*>(m_grid->indexWidget(index)) : nullptr;
}

QStringList CImageListView::getCurSelectList() const {
    QStringList names;
    names.reserve(m_selection.size());
    for (const CImageListItem* item : m_selection)
        names.append(item->getName());
    return names;
}

bool CImageListView::IsSelectHasDir() const {
    return std::any_of(m_selection.cbegin(), m_selection.cend(),
                       [](const CImageListItem* item) { return item->IsDir(); });
}

bool CImageListView::findSelected(const QList<CImageListItem*>& items) const {
    return items.size() == 1 && m_selection.contains(items.first());
}

void CImageListView::addSelected(const QList<CImageListItem*>& items) {
    QSet<CImageListItem*> selected(m_selection.cbegin(), m_selection.cend());
    for (CImageListItem* item : items) {
        if (!selected.contains(item)) {
            selected.insert(item);
            m_selection.append(item);
        }
    }
}

void CImageListView::clearSelectedList(const QList<CImageListItem*>& items) {
    const QSet<CImageListItem*> dropped(items.cbegin(), items.cend());
    unselectWhere([&](CImageListItem* item) { return dropped.contains(item); });
}

void CImageListView::clearAllSelected() {
    unselectWhere([](CImageListItem*) { return true; });
}

void CImageListView::clearAllSelected(CImageListItem* keep) {
    unselectWhere([keep](CImageListItem* item) { return item != keep; });
}

void CImageListView::unselectWhere(const std::function<bool(CImageListItem*)>& drop) {
    const auto kept = std::stable_partition(m_selection.begin(), m_selection.end(),
                                            [&](CImageListItem* item) { return !drop(item); });
    for (auto it = kept; it != m_selection.end(); ++it)
        (*it)->select(false);
    m_selection.erase(kept, m_selection.end());
}

CImageListItem* CImageListView::menuItem() const {
    return m_menuKey.isEmpty() ? nullptr : m_tiles.value(m_menuKey);
}

QString CImageListView::folderOf(const CImageListItem* item) const {
    return IsSearchPath(m_path) ? item->getRealPath() : m_path;
}

void CImageListView::slot_itemClicked(CImageListItem* item) {
    if (m_selection.contains(item)) {
        clearAllSelected(item);
    } else {
        clearAllSelected();
        m_selection.append(item);
    }
    item->select(true);
    if (m_mgr)
        m_mgr->callbackFromListView(CImageListViewMgr::click, this, item);
}

void CImageListView::slot_itemDoubleClicked(CImageListItem* item) {
    if (m_mgr)
        m_mgr->callbackFromListView(CImageListViewMgr::doubleClick, this, item);
}

void CImageListView::slot_itemRClicked(CImageListItem* item) {
    const QString key = tileKey(item->getRealPath(), item->getName());
    QTimer::singleShot(0, this, [this, key] { popupItemMenu(key); });
}

void CImageListView::popupItemMenu(const QString& key) {
    CImageListItem* item = m_tiles.value(key);
    if (IsSearchPath(m_path) || !item)
        return;
    m_menuKey = key;
    // The menu acts on what the user clicked: a tile outside the selection becomes the selection.
    if (!m_selection.contains(item)) {
        clearAllSelected();
        m_selection.append(item);
        item->select(true);
        if (m_mgr)
            m_mgr->selectionChanged(this);
    }
    // Parented to the grid: removing the tile while the menu is open leaves the menu alone, and
    // its actions then find no tile.
    auto* menu = new QMenu(m_grid);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("剪切"), this, &CImageListView::Slot_Cut);
    const bool hasDir = IsSelectHasDir();
    if (!hasDir)
        menu->addAction(QStringLiteral("复制"), this, &CImageListView::Slot_Copy);
    menu->addSeparator();
    menu->addAction(QStringLiteral("重命名"), this, &CImageListView::Slot_Rename);
    menu->addSeparator();
    menu->addAction(QStringLiteral("下载"), this, &CImageListView::Slot_StartDownload);
    menu->addSeparator();
    if (!hasDir)
        menu->addAction(QStringLiteral("历史版本"), this, &CImageListView::Slot_History);
    menu->addAction(QStringLiteral("属性"), this, &CImageListView::Slot_Options);
    // The view or the menu may be gone when exec returns: nothing is touched afterwards.
    menu->exec(QCursor::pos());
}

void CImageListView::Slot_ListWidgetRClicked(CListWidget* grid) {
    // A search view has no folder to paste into.
    if (IsSearchPath(m_path))
        return;
    auto* menu = new QMenu(grid);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("粘贴"), this, &CImageListView::Slot_Paste);
    menu->exec(QCursor::pos());
}

void CImageListView::Slot_Cut() {
    if (m_mgr)
        m_mgr->callbackFromListView(CImageListViewMgr::cut, this, nullptr);
}

void CImageListView::Slot_Copy() {
    if (m_mgr)
        m_mgr->callbackFromListView(CImageListViewMgr::copy, this, nullptr);
}

void CImageListView::Slot_Paste() {
    if (m_mgr)
        m_mgr->callbackFromListView(CImageListViewMgr::paste, this, nullptr);
}

void CImageListView::Slot_Rename() {
    if (CImageListItem* item = menuItem())
        item->Rename();
}

void CImageListView::Slot_StartDownload() {
    if (m_selection.isEmpty())
        return;
    // Fixed before the chooser runs: the selection may change meanwhile.
    const QStringList names = getCurSelectList();
    QPointer<CImageListView> guard(this);
    if (!m_mgr)
        return;
    const QString target = m_mgr->fileChooser()->existingFolder(this, QStringLiteral("浏览文件夹"));
    if (!guard || target.isEmpty())
        return;
    bool refused = false;
    for (const QString& name : names) {
        if (!VUZeroz::GetInstance()->DownloadStart(QStringLiteral("%1%2").arg(m_path, name), target))
            refused = true;
    }
    if (refused)
        ShowDownloadRefused(this, target);
}

void CImageListView::Slot_History() {
    if (CImageListItem* item = menuItem())
        VUZeroz::GetInstance()->GetFileOperateJumpUrl(
            CLOUD_WEB_JUMP::FileHistory, QStringLiteral("%1%2").arg(folderOf(item), item->getName()));
}

void CImageListView::Slot_Options() {
    CImageListItem* item = menuItem();
    if (!item)
        return;
    CFileOptions dialog;
    dialog.updateInfo(QStringLiteral("%1%2").arg(folderOf(item), item->getName()));
    dialog.exec();
}

void CImageListView::Slot_MultiSelect(const QRect& band) {
    const int left = qMin(band.x(), band.x() + band.width());
    const int top = qMin(band.y(), band.y() + band.height());
    const QRect area(left, top, qAbs(band.width()), qAbs(band.height()));
    clearAllSelected();
    if (area.isEmpty()) {
        if (m_mgr)
            m_mgr->selectionChanged(this);
        return;
    }
    m_model->flush();
    QList<QPair<QRect, CImageListItem*>> hit;
    for (CImageListItem* item : m_model->rows()) {
        const QRect rect = m_grid->visualRect(m_model->indexOf(item));
        if (rect.intersects(area)) {
            item->select(true);
            hit.append({rect, item});
        }
    }
    // The band's scan order: column by column from the left, each from the top.
    std::stable_sort(hit.begin(), hit.end(), [](const auto& a, const auto& b) {
        return a.first.left() != b.first.left() ? a.first.left() < b.first.left()
                                                : a.first.top() < b.first.top();
    });
    QList<CImageListItem*> items;
    items.reserve(hit.size());
    for (const auto& tile : qAsConst(hit))
        items.append(tile.second);
    addSelected(items);
    if (m_mgr)
        m_mgr->selectionChanged(this);
}

void CImageListView::slot_itemRename(CImageListItem* item) {
    const QString storedOld = item->GetOldName();
    const QString oldName = storedOld.trimmed();
    const QString newName = item->getName().trimmed();
    // Every refusal gives the tile its old name back, so that it never shows a name the cloud
    // does not hold.
    auto refuse = [&](const QString& message) {
        item->setName(storedOld);
        ShowViewMessage(this, message);
    };
    if (newName.isEmpty()) {
        refuse(QStringLiteral("\"%1\"重命名不能为空。").arg(oldName));
        return;
    }
    if (!IsValidName(newName)) {
        refuse(QStringLiteral("\"%1\"不是有效的文件名。").arg(newName));
        return;
    }
    const QString folder = folderOf(item);
    const QString oldPath = QStringLiteral("%1%2").arg(folder, storedOld);
    const QString newPath = QStringLiteral("%1%2").arg(folder, newName);
    const int result = VUZeroz::GetInstance()->Rename(oldPath, newPath);
    if (result == 1) {
        refuse(QStringLiteral("\"%1\"已存在。").arg(newName));
        return;
    }
    if (result != 0) {
        refuse(QStringLiteral("\"%1\"重命名失败。").arg(oldName));
        return;
    }
    item->setName(newName);
    const QString oldKey = tileKey(item->getRealPath(), storedOld);
    if (m_tiles.value(oldKey) == item) {
        const QString newKey = tileKey(item->getRealPath(), newName);
        m_tiles.remove(oldKey);
        m_tiles.insert(newKey, item);
        if (m_menuKey == oldKey)
            m_menuKey = newKey;
    }
}
