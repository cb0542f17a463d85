#pragma once

#include <QString>
#include <QStringList>

// What a subsystem may show or ask while it runs. The window implements these with Qt widgets;
// tests implement them with scripted answers.
namespace common {

class StatusText {
public:
    virtual ~StatusText() = default;
    // Sets the text and repaints at once, so it is visible while the operation goes on.
    virtual void setText(const QString &text) = 0;
    virtual QString text() const = 0;
};

class ProgressBar {
public:
    virtual ~ProgressBar() = default;
    virtual void setMaximum(int maximum) = 0;
    virtual int maximum() const = 0;
    // Repaints at once. A position beyond the maximum shows as a full bar.
    virtual void setPosition(int position) = 0;
    virtual int position() const = 0;
    void step() { setPosition(position() + 1); }
};

class LogMemo {
public:
    virtual ~LogMemo() = default;
    virtual void clear() = 0;
    virtual void append(const QString &line) = 0;
    virtual QStringList lines() const = 0;
    // Replaces the content with these lines (a whole file at once).
    virtual void setLines(const QStringList &lines)
    {
        clear();
        for (const QString &l : lines)
            append(l);
    }
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Modal error dialog (error icon, OK); returns when the operator closes it.
    virtual void error(const QString &text) = 0;
    // Modal information box without icon, captioned with the application's title.
    virtual void information(const QString &text) = 0;
    // One-line input box; OK returns the edited text, Cancel returns defaultText.
    virtual QString input(const QString &caption, const QString &prompt, const QString &defaultText) = 0;
    // File-open dialog without a type filter; the empty text when cancelled.
    virtual QString openFile() = 0;
};

// The window's event loop, as far as a long run may touch it.
class EventPump {
public:
    virtual ~EventPump() = default;
    // Lets the window handle its pending events (repaints and input) once.
    virtual void processEvents() = 0;
    // Repaints the whole window at once.
    virtual void repaint() = 0;
};

} // namespace common
