#pragma once

#include <QListWidget>
#include <QStringList>

// The files of one folder that match a mask, without sub-folders, sorted by name without regard to
// case, several selectable at once. Items are file names exactly as stored.
class FileListBox : public QListWidget {
    Q_OBJECT
public:
    // Lists the working directory of the moment of creation.
    explicit FileListBox(const QString &mask, QWidget *parent = nullptr);

    QString mask() const { return m_mask; }
    QString directory() const { return m_directory; }
    // Re-reads the list.
    void setDirectory(const QString &directory);
    void reread();

    QStringList items() const;
    bool isSelected(int index) const;
    // The directory joined with the focused item's name when that item is also selected; else empty.
    QString fileName() const;

signals:
    // A click, or a move of the focused item by keyboard.
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QString m_mask;
    QString m_directory;
};
