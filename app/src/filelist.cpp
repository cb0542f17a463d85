#include "filelist.h"

#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>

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
    addItems(dir.entryList({m_mask}, QDir::Files, QDir::Name | QDir::IgnoreCase));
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
    const QListWidgetItem *focused = currentItem();
    if (!focused || !focused->isSelected())
        return {};
    return QDir(m_directory).filePath(focused->text());
}

void FileListBox::mouseReleaseEvent(QMouseEvent *event)
{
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
