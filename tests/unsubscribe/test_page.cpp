#include "service_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace unsubscribe_test;

// The link's page in Debian's Chromium, headless, without a script of its own: the button, clicked as
// a person clicks, posts the one-click request, the confirmation follows, and the journal has the
// request. The screenshots of both pages go to AVISORA_SCREENSHOTS (scripts/screenshots names
// docs/screenshots), else to a temporary folder.
TEST(ServicePage, TheButtonInChromiumUnsubscribes)
{
    if (QStandardPaths::findExecutable(u"chromium"_s).isEmpty()) {
        if (!qEnvironmentVariableIsEmpty("CI"))
            FAIL() << "chromium is not installed under CI: scripts/install-deps installs it";
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    }
    Service service;
    ASSERT_TRUE(service.start());
    const QByteArray token = tokenFor(4242);
    QTemporaryDir temp;
    const QString folder = qEnvironmentVariableIsEmpty("AVISORA_SCREENSHOTS") ? temp.path()
                                                                              : qEnvironmentVariable("AVISORA_SCREENSHOTS");
    const QString before = QDir(folder).filePath(u"descadastro.png"_s);
    const QString after = QDir(folder).filePath(u"descadastro-recebido.png"_s);
    QFile::remove(before);
    QFile::remove(after);

    QProcess driver;
    driver.start(u"/usr/bin/python3"_s,
                 {QString::fromUtf8(AVISORA_SOURCE_DIR "/tests/unsubscribe/page_in_chromium.py"),
                  u"http://127.0.0.1:%1/d/%2"_s.arg(service.port()).arg(QString::fromLatin1(token)), u"#descadastrar"_s,
                  before, after});
    // The driver bounds its own run; this only keeps a hung one from outliving the test.
    if (!driver.waitForFinished(180000)) {
        driver.kill();
        driver.waitForFinished();
        FAIL() << "the driver did not end";
    }
    const QByteArray page = driver.readAllStandardOutput();
    ASSERT_EQ(driver.exitCode(), 0) << driver.readAllStandardError().toStdString();
    EXPECT_TRUE(page.contains("<h1>Descadastro recebido</h1>")) << page.toStdString();
    for (const QString &shot : {before, after}) {
        QFile f(shot);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << shot.toStdString();
        EXPECT_TRUE(f.read(8) == "\x89PNG\r\n\x1a\n") << shot.toStdString();
    }

    const QList<QByteArray> journal = journalLines(service.port());
    ASSERT_EQ(journal.size(), 2) << journal.join('\n').toStdString();
    EXPECT_TRUE(journal[1].startsWith("{\"id\":1,\"token\":\"" + token + "\"")) << journal[1].toStdString();
}
