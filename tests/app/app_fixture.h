#pragma once

#include "fake_operator.h"
#include "scripted_dns.h"
#include "smtp_peer.h"
#include "tempdb.h"

#include "settings.h"
#include "startup.h"
#include "termination.h"
#include "uEnviarEmails.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QWidget>
#include <QTemporaryDir>

#include <functional>
#include <memory>

// The one QApplication of the test program, made on first use. The user's configuration and data
// folders point at temporary folders before anything can read them.
inline QApplication *ensureApp()
{
    static QApplication *app = [] {
        static QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        // The default work folder lies under the data folder: never the tester's own.
        static QTemporaryDir data;
        qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
        // The window is made for a screen of 1280×800, and shown on one here (the offscreen
        // platform's own screen is 800×800).
        const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        if (platform.isEmpty() || platform == "offscreen")
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" AVISORA_SOURCE_DIR "/tests/fixtures/screen-1280x800.json");
        static int argc = 1;
        static char name[] = "test_app";
        static char *argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    // A termination signal an earlier test raised ends that test's windows only.
    clearTerminationRequest();
    return app;
}

// Input as the operator gives it: press and release through the application's event delivery.
inline void mouseClick(QWidget *widget, QPoint pos = {-1, -1}, Qt::KeyboardModifiers modifiers = {})
{
    if (pos == QPoint(-1, -1))
        pos = widget->rect().center();
    const QPointF local(pos);
    const QPointF global(widget->mapToGlobal(pos));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, modifiers);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, modifiers);
    QApplication::sendEvent(widget, &release);
}

inline void keyClick(QWidget *widget, int key, Qt::KeyboardModifiers modifiers = {})
{
    const QString text = key >= 0x20 && key < 0x7f ? QString(QChar(key)) : QString();
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(widget, &release);
}

// The window's events until `done` holds, however long the machine takes (a minute at most: what
// never comes fails the test instead of hanging it).
inline bool processEventsUntil(const std::function<bool()> &done, int ms = 60000)
{
    const QDeadlineTimer stall(ms);
    while (!done() && !stall.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The window's events until the listing's count has ended (a minute at most: a count that never ends
// fails the test instead of hanging it).
inline void waitForCount(TForm1 &f)
{
    const QDeadlineTimer stall(60000);
    while (f.store().listingCount.isRunning() && !stall.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
}

// "Filtrar" pressed, and its count waited for.
inline void filtrar(TForm1 &f)
{
    mouseClick(f.Button3);
    waitForCount(f);
}

inline Settings settingsFor(const store::ConnectionParams &params)
{
    ensureApp();
    Settings s;
    s.DatabaseName = params.databaseName;
    s.DatabaseUserName = params.userName;
    s.DatabasePassword = params.password;
    s.DatabaseCodePage = params.codePage;
    return s;
}

// The same, sending through a loopback SMTP peer with its account.
inline Settings settingsFor(const store::ConnectionParams &params, const fixtures::SmtpPeer &peer)
{
    Settings s = settingsFor(params);
    s.SmtpHost = QStringLiteral("127.0.0.1");
    s.SmtpPort = QString::number(peer.port());
    s.SmtpUserName = peer.options().user;
    s.SmtpPassword = peer.options().password;
    return s;
}

// A started window whose dialogs and application error boxes are recorded instead of shown.
struct StartedWindow {
    ScriptedDialogs dialogs;
    QStringList errorBoxes;
    std::unique_ptr<TForm1> form;

    explicit StartedWindow(const Settings &settings)
    {
        ensureApp();
        form = createMainWindow(settings, &dialogs, [this](const QString &text) { errorBoxes << text; });
        // No test asks the machine's DNS.
        form->setDnsResolverFactory(
            [] { return std::make_unique<fixtures::ScriptedDnsResolver>(fixtures::ScriptedDnsResolver::Table{}, false); });
        // The pickers' lists come over a connection of their own; tests begin once they are in.
        form->finishPickerLists();
    }
};
