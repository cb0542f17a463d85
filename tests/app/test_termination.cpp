/*
 * Tests termination signals twice over: with a callback installed in the test process, and with
 * the real program as a child process. The first test wants the callback to run from the event
 * loop and the former handler back once the guard is gone. The second points the program at a
 * database that cannot be opened, so that it stays in its error box, and then ends it with
 * SIGTERM.
 */
#include "termination.h"

#include "app_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <csignal>

using namespace Qt::StringLiterals;

TEST(TerminationSignals, ArriveOnTheEventLoopAndHandBackTheHandlersAfterwards)
{
    ensureApp();
    struct sigaction before = {};
    ::sigaction(SIGTERM, nullptr, &before);

    int calls = 0;
    {
        // The guard lives to the end of this block, and the handler is read again only after that.
        const auto guard = TerminationSignals::install([&] { ++calls; });
        ASSERT_NE(guard, nullptr);
        ::raise(SIGTERM);
        ::raise(SIGHUP);
        EXPECT_EQ(calls, 0) << "nothing runs inside the signal handler";
        QElapsedTimer waited;
        waited.start();
        while (calls == 0 && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // Two signals were raised, but the loop stops at the first call, so just a lower bound is
        // certain.
        EXPECT_GE(calls, 1);
    }
    struct sigaction after = {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// The real program: a termination signal while the start-up error box is showing ends it, and the
// process may never write a core dump (one would hold the passwords).
TEST(TerminationSignals, EndTheProgramWhileTheStartUpErrorBoxShows)
{
    ensureApp();
    QTemporaryDir config;
    // QFile does not create directories, so the folder must exist before the file is opened.
    QDir().mkpath(config.filePath(u"Torvel"_s));
    QFile ini(config.filePath(u"Torvel/Avisora.ini"_s));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // The folder "missing" is never created, which makes the start-up fail.
    ini.write("[General]\nDatabaseName=" + QFile::encodeName(config.filePath(u"missing/contacts.fdb"_s)) +
              "\nDatabaseUserName=SYSDBA\n");
    ini.close();

    QTemporaryDir data, runtime;
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Private folders keep the operator's own configuration out of the test; the second start gets
    // the same ones, so it meets the first.
    env.insert(u"XDG_CONFIG_HOME"_s, config.path());
    env.insert(u"XDG_DATA_HOME"_s, data.path());
    env.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(AVISORA_BIN_DIR "/Avisora"), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    EXPECT_FALSE(program.waitForFinished(2500)) << "the error box waits for the operator";

    // One window per user: a second start says so and goes, leaving the first one as it was.
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(AVISORA_BIN_DIR "/Avisora"), {});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(second.readAllStandardError()).trimmed(), u"O Avisora já está aberto"_s);
    EXPECT_EQ(program.state(), QProcess::Running);

    QFile limits(u"/proc/%1/limits"_s.arg(program.processId()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    // The line reads like "Max core file size 0 0 bytes": split at blanks, part 4 is the soft
    // limit.
    const QString coreLine = QString::fromLatin1(limits.readAll()).split(u'\n').filter(u"Max core file size"_s).value(0);
    EXPECT_EQ(coreLine.split(u' ', Qt::SkipEmptyParts).value(4), u"0"_s) << coreLine.toStdString();

    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    const bool ended = program.waitForFinished(15000);
    // A child that ignored SIGTERM is killed, so that it does not outlive the test.
    if (!ended)
        program.kill();
    EXPECT_TRUE(ended) << "the signal was swallowed";
}
