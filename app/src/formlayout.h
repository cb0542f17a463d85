#pragma once

// What the files that lay out the window's tabs share: small widget makers and the naming of controls.

#include "uEnviarEmails.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>

namespace formlayout {

constexpr int kRowHeight = 17;
constexpr int kEditHeight = 21;

// A caption over a control: the control takes it as its accessible name, and the caption's mnemonic
// and a screen reader lead to the control.
inline QLabel *caption(const QString &text, QWidget *parent, QWidget *buddy = nullptr)
{
    auto *label = new QLabel(text, parent);
    label->setFixedHeight(14);
    if (buddy) {
        label->setBuddy(buddy);
        buddy->setAccessibleName(text);
    }
    return label;
}

inline QFrame *panel(QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setFrameShape(QFrame::NoFrame);
    return frame;
}

inline QPlainTextEdit *memo(QWidget *parent, bool wrap, Qt::ScrollBarPolicy vertical, Qt::ScrollBarPolicy horizontal)
{
    auto *m = new QPlainTextEdit(parent);
    m->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    m->setVerticalScrollBarPolicy(vertical);
    m->setHorizontalScrollBarPolicy(horizontal);
    return m;
}

inline QComboBox *editableCombo(const QStringList &items, QWidget *parent)
{
    auto *c = new QComboBox(parent);
    c->setEditable(true);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->addItems(items);
    return c;
}

// The width a column gets from its field's display width in characters (and its title).
inline int standardWidth(const QFontMetrics &fm, const QString &title, int characters)
{
    return std::max(characters * fm.horizontalAdvance(u'0'), fm.horizontalAdvance(title)) + 16;
}

} // namespace formlayout

// Names a control and keeps it, so that every named control also gets its name as accessible
// description once the window is built.
template <typename W>
W *TForm1::named(W *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    m_named << widget;
    return widget;
}
