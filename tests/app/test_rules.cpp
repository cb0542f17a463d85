#include "errorbox.h"
#include "qtoperator.h"

#include "app_fixture.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

TEST(ErrorBoxText, FullStopOnlyAfterCharactersAboveIt)
{
    const struct {
        QString message;
        QString shown;
    } cases[] = {
        {u"Erro de conexão"_s, u"Erro de conexão."_s},
        {u"Unable to complete network request to host \"x\""_s, u"Unable to complete network request to host \"x\""_s},
        {u"Já termina com ponto."_s, u"Já termina com ponto."_s},
        {u"linha\n"_s, u"linha\n"_s},
        {u"linha\r\n"_s, u"linha\r\n"_s},
        {u"branco "_s, u"branco "_s},
        {u"tab\t"_s, u"tab\t"_s},
        {u"exclama!"_s, u"exclama!"_s},
        {u"hash#"_s, u"hash#"_s},
        {u"parêntese)"_s, u"parêntese)"_s},
        {u"vírgula,"_s, u"vírgula,"_s},
        {u"hífen-"_s, u"hífen-"_s},
        {u"barra/"_s, u"barra/."_s},
        {u"dígito 7"_s, u"dígito 7."_s},
        {u"dois pontos:"_s, u"dois pontos:."_s},
        {u"acento é"_s, u"acento é."_s},
        {u"x"_s, u"x."_s},
        {QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorBoxText(c.message), c.shown) << c.message.toStdString();
}

TEST(ApplicationTitle, NameUpToFirstDotWithOnlyTheFirstLetterAsIs)
{
    const struct {
        QString path;
        QString title;
    } cases[] = {
        {u"/opt/avisora/Avisora"_s, u"Avisora"_s},
        {u"/opt/avisora/AVISORA.EXE"_s, u"Avisora"_s},
        {u"C:/Torvel/AvisoraEmails.v2.exe"_s, u"Avisoraemails"_s},
        {u"/usr/bin/avisora"_s, u"avisora"_s},
        {u"/x/ÉMAIL.bin"_s, u"Émail"_s},
        {u"/x/.hidden"_s, QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(applicationTitle(c.path), c.title) << c.path.toStdString();
}

TEST(OperatorWidgets, BarShowsPositionsBeyondTheMaximumAsFull)
{
    ensureApp();
    QProgressBar widget;
    BarProgress bar(&widget);
    const struct {
        int maximum, position;
        double shownFraction;
    } cases[] = {
        {10, 0, 0.0}, {10, 4, 0.4}, {10, 10, 1.0}, {10, 15, 1.0}, {0, 0, 0.0}, {0, 1, 1.0}, {3, -1, 0.0},
    };
    for (const auto &c : cases) {
        bar.setMaximum(c.maximum);
        bar.setPosition(c.position);
        EXPECT_EQ(bar.maximum(), c.maximum);
        EXPECT_EQ(bar.position(), c.position);
        ASSERT_GT(widget.maximum(), widget.minimum()) << "a busy indicator instead of a bar";
        const double shown = double(widget.value() - widget.minimum()) / (widget.maximum() - widget.minimum());
        EXPECT_DOUBLE_EQ(shown, c.shownFraction) << c.maximum << "/" << c.position;
    }
    bar.setMaximum(2);
    bar.setPosition(0);
    for (int i = 0; i < 3; ++i)
        bar.step();
    EXPECT_EQ(bar.position(), 3);
    EXPECT_EQ(widget.value(), widget.maximum());
}

TEST(OperatorWidgets, StatusAndLogWriteTheirWidgets)
{
    ensureApp();
    QLabel label;
    LabelStatus status(&label);
    status.setText(u"...Obtendo emails"_s);
    EXPECT_EQ(label.text(), u"...Obtendo emails"_s);
    EXPECT_EQ(status.text(), u"...Obtendo emails"_s);

    QPlainTextEdit edit;
    MemoLog log(&edit);
    EXPECT_TRUE(log.lines().isEmpty());
    log.append(u"primeira"_s);
    log.append(QString());
    log.append(u"  terceira  "_s);
    EXPECT_EQ(log.lines(), (QStringList{u"primeira"_s, QString(), u"  terceira  "_s}));
    log.clear();
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_TRUE(edit.toPlainText().isEmpty());
}
