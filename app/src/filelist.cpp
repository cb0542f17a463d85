/*
 * Fills a list widget with the matching file names of one folder and reports user moves through it
 * as clicked(). The list is a snapshot: it changes only when reread() runs, directly or through
 * setDirectory().
 */
#include "filelist.h"

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>

#include <sys/stat.h>

FileListBox::FileListBox(const QString &mask, QWidget *parent)
    : QListWidget(parent), m_mask(mask), m_directory(QDir::currentPath())
{
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    reread();
}

void FileListBox::setDirectory(const QString &directory)
{
    m_directory = directory;
    reread();
}

void FileListBox::reread()
{
    clear();
    const QDir dir(m_directory);
    // Regular files only, links to them included: reading a FIFO or a device would hold the window.
    QStringList names;
    for (const QString &name : dir.entryList({m_mask}, QDir::Files | QDir::System, QDir::Name | QDir::IgnoreCase)) {
        struct stat st {};
        // stat() follows links, so a link counts by its target, and a broken one fails and is left
        // out.
        if (::stat(QFile::encodeName(dir.filePath(name)).constData(), &st) == 0 && S_ISREG(st.st_mode))
            names << name;
    }
    addItems(names);
}

QStringList FileListBox::items() const
{
    QStringList out;
    out.reserve(count());
    for (int i = 0; i < count(); ++i)
        out << item(i)->text();
    return out;
}

bool FileListBox::isSelected(int index) const
{
    const QListWidgetItem *it = item(index);
    return it && it->isSelected();
}

QString FileListBox::fileName() const
{
    // With several files selected, the focused one counts; Ctrl+click can leave the focus on a
    // deselected item, which gives an empty name.
    const QListWidgetItem *focused = currentItem();
    if (!focused || !focused->isSelected())
        return {};
    return QDir(m_directory).filePath(focused->text());
}

void FileListBox::mouseReleaseEvent(QMouseEvent *event)
{
    // The base class goes first, so receivers of clicked() find the selection updated.
    QListWidget::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton)
        emit clicked();
}

void FileListBox::keyPressEvent(QKeyEvent *event)
{
    const int before = currentRow();
    QListWidget::keyPressEvent(event);
    if (currentRow() != before)
        emit clicked();
}
