/*
 * Tests the small pieces between the program's logic and its Qt widgets: error texts, progress
 * bar, status label, log, message boxes, date field and filter captions. Several tests count paint
 * events on subclassed widgets to hold repainting to a limit, and these need a window that is
 * really on screen. Modal dialogs block their caller, so a timer is armed before each one and
 * answers it from inside the dialog's own event loop.
 */
#include "errorbox.h"
#include "filtercaptions.h"
#include "dateedit.h"
#include "qtoperator.h"

#include "app_fixture.h"
#include "startup.h"

#include <QAbstractButton>
#include <QPaintEvent>
#include <QThread>
#include <QWindow>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

// The code of the last character decides. The full stop is 0x2E: a slash, 0x2F, lies just above it
// and gets one, while a hyphen, 0x2D, does not. A text already ending in a full stop is left
// alone, since the character must be strictly above, and an empty message stays empty.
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

TEST(OperatorWidgets, BarShowsPositionsBeyondTheMaximumAsFull)
{
    ensureApp();
    QProgressBar widget;
    BarProgress bar(&widget);
    // Position 15 of 10 is drawn full and -1 of 3 empty. A maximum of 0 has no fraction to
    // compute, so 0 of 0 is drawn empty and 1 of 0 full.
    const struct {
        int maximum, position;
        double shownFraction;
    } cases[] = {
        {10, 0, 0.0}, {10, 4, 0.4}, {10, 10, 1.0}, {10, 15, 1.0}, {0, 0, 0.0}, {0, 1, 1.0}, {3, -1, 0.0},
    };
    for (const auto &c : cases) {
        bar.setMaximum(c.maximum);
        bar.setPosition(c.position);
        // The bar reports the numbers it was given, even out of range; limiting applies only to
        // what the widget draws.
        EXPECT_EQ(bar.maximum(), c.maximum);
        EXPECT_EQ(bar.position(), c.position);
        // A QProgressBar whose minimum and maximum are both 0 shows a moving busy indicator. The
        // check also keeps the division below from dividing by zero.
        ASSERT_GT(widget.maximum(), widget.minimum()) << "a busy indicator instead of a bar";
        // Compares fractions because the widget's own range need not be the maximum that was set.
        const double shown = double(widget.value() - widget.minimum()) / (widget.maximum() - widget.minimum());
        EXPECT_DOUBLE_EQ(shown, c.shownFraction) << c.maximum << "/" << c.position;
    }
    bar.setMaximum(2);
    bar.setPosition(0);
    // Three steps with a maximum of 2: the position goes on to 3 while the widget stays full.
    for (int i = 0; i < 3; ++i)
        bar.step();
    EXPECT_EQ(bar.position(), 3);
    EXPECT_EQ(widget.value(), widget.maximum());
}

namespace {

// A widget painted only once its window is on screen: a repaint before that paints nothing.
void showOnScreen(QWidget &widget, int width, int height)
{
    widget.resize(width, height);
    widget.show();
    // The window handle exists only after show(). The wait ends after 100 rounds even if the
    // window was never exposed, and does not report that itself.
    for (int i = 0; i < 100 && !widget.windowHandle()->isExposed(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

// A bar is repainted at once when a step moves what it draws, and not for steps that do not: a bar
// of millions is stepped once a contact.
TEST(OperatorWidgets, BarRepaintsAtOnceOnlyWhenAStepShows)
{
    ensureApp();
    // Counts the paints and still draws the bar through the base class.
    struct Counting : QProgressBar {
        int paints = 0;
        void paintEvent(QPaintEvent *e) override
        {
            ++paints;
            QProgressBar::paintEvent(e);
        }
    } widget;
    showOnScreen(widget, 200, 20);
    BarProgress bar(&widget);
    bar.setMaximum(10);
    bar.setPosition(0);
    for (int i = 1; i <= 10; ++i) {
        // No events are processed between the two readings, so a higher count means the paint
        // happened inside step() itself.
        const int before = widget.paints;
        bar.step();
        ASSERT_GT(widget.paints, before) << "step " << i << " of 10 not shown at once";
    }
    bar.setMaximum(1'000'000);
    bar.setPosition(0);
    widget.paints = 0;
    // Even asking the widget whether a value shows costs a style query.
    int handedOver = 0;
    // Counts the values that reach the widget, which is separate from paints: handing over a value
    // costs time even when nothing on screen moves.
    QObject::connect(&widget, &QProgressBar::valueChanged, [&] { ++handedOver; });
    // Stops one step short of the maximum. On a bar 200 pixels wide, a million steps come to about
    // 5000 for each pixel, so almost none of them may reach the widget.
    for (int i = 0; i < 999'999; ++i)
        bar.step();
    EXPECT_GT(widget.paints, 10) << "the bar stood still";
    EXPECT_LE(widget.paints, widget.width()) << "repainted for steps that do not show";
    EXPECT_LE(handedOver, widget.width()) << "values handed over that move no pixel";
    const int before = widget.paints;
    // The step to 1,000,000 moves far less than a pixel, yet it has to paint, or a finished run
    // could look unfinished.
    bar.step();
    EXPECT_GT(widget.paints, before) << "the full bar not shown at once";
}

// A run sending hundreds of messages a second asks for a window repaint with each: the window is
// painted at once at most once a frame, and the asks in between leave a paint for the next pass.
TEST(OperatorWidgets, WindowPaintsWhatChangedAtOnceAtMostOnceAFrame)
{
    ensureApp();
    struct Counting : QWidget {
        int paints = 0;
        void paintEvent(QPaintEvent *) override { ++paints; }
    } window;
    showOnScreen(window, 200, 100);
    QtEventPump events(&window);
    // Showing the window has already painted it, so the count starts again here.
    window.paints = 0;
    window.update();
    events.repaint();
    EXPECT_EQ(window.paints, 1) << "what changed is painted at once";
    // Longer than a 16 ms frame, so the limit on paints cannot be why the next call paints
    // nothing: there is simply nothing to update.
    QThread::msleep(20);
    events.repaint();
    EXPECT_EQ(window.paints, 1) << "what did not change is not painted again";
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 1000; ++i) {
        window.update();
        events.repaint();
    }
    // One paint was counted above, the loop may paint once at its start, and after that once for
    // each 16 ms. If the loop takes 50 ms, the limit is 2 + 3 = 5.
    EXPECT_LE(window.paints, 2 + clock.elapsed() / 16);
    // Lets the paint left over from the loop happen now, so that the count taken next is settled.
    QCoreApplication::processEvents();
    const int beforePause = window.paints;
    QThread::msleep(20);
    window.update();
    events.repaint();
    EXPECT_EQ(window.paints, beforePause + 1) << "a change a frame after the last paint is painted at once";
}

// A run sets its status a hundred times a second: a new text must not lay the window out again, which
// repaints the whole tab around the label, grid and all.
TEST(OperatorWidgets, ANewStatusRepaintsItsLabelAlone)
{
    ensureApp();
    struct Counting : QWidget {
        int paints = 0;
        void paintEvent(QPaintEvent *) override { ++paints; }
    };
    // The tab widget takes over the page, and the page its layout, label and grid, so nothing here
    // is deleted by hand.
    QTabWidget tabs;
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    auto *label = new QLabel(u"...Aguardando comando do usuário..."_s);
    auto *grid = new Counting;
    layout->addWidget(label);
    // The stretch gives the grid all spare height. Were the label to ask for a new size, the
    // layout would run again and the grid would be painted, which is what the count catches.
    layout->addWidget(grid, 1);
    tabs.addTab(page, u"Envio de Emails"_s);
    LabelStatus status(label);
    showOnScreen(tabs, 400, 200);
    QCoreApplication::processEvents();
    // The paints from first showing the window are finished by now; anything counted from here on
    // comes from the status texts.
    grid->paints = 0;
    for (int i = 1; i <= 20; ++i) {
        // The number grows from 3 nines to 60, so the later texts ask for far more room than the
        // earlier ones.
        status.setText(u"...Enviando email - %1 de 9800211"_s.arg(QString(i * 3, u'9')));
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(grid->paints, 0);
    EXPECT_TRUE(label->isVisible());
    // In a vertical layout both widgets fill the same width, so the grid serves as the measure for
    // the label.
    EXPECT_EQ(label->width(), grid->width()) << "the label keeps the width of its place";
    // The label's width is not frozen either: it follows when the window is resized.
    tabs.resize(600, 200);
    QCoreApplication::processEvents();
    EXPECT_EQ(label->width(), grid->width());
    // The tooltip carries the whole text, including whatever does not fit in the label.
    EXPECT_EQ(label->toolTip(), label->text());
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
    // An empty log gives an empty list, not a list holding one empty line.
    EXPECT_TRUE(log.lines().isEmpty());
    log.append(u"primeira"_s);
    log.append(QString());
    log.append(u"  terceira  "_s);
    // Empty lines and leading or trailing blanks are kept as written.
    EXPECT_EQ(log.lines(), (QStringList{u"primeira"_s, QString(), u"  terceira  "_s}));
    log.clear();
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_TRUE(edit.toPlainText().isEmpty());
}

namespace {

// Answers the next modal dialog with `answer` once it is up. A dialog of another kind is closed and
// counted as a failure, so a wrong dialog cannot leave the test waiting.
template <typename Dialog>
void answerNextDialog(std::function<void(Dialog *)> answer, int triesLeft = 200)
{
    // Call this before the code that opens the dialog, since that code blocks. The answer is
    // captured by value because this function has returned by the time the timer fires. With 200
    // further tries 10 ms apart, it waits about two seconds.
    QTimer::singleShot(10, [answer, triesLeft] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *dialog = qobject_cast<Dialog *>(modal)) {
            answer(dialog);
        } else if (modal || triesLeft == 0) {
            ADD_FAILURE() << "expected dialog did not come up";
            // Rejecting the wrong dialog ends its event loop, so the test goes on and reports the
            // failure.
            if (auto *other = qobject_cast<QDialog *>(modal))
                other->reject();
        } else {
            // Nothing modal is up yet: try again with one try fewer.
            answerNextDialog(answer, triesLeft - 1);
        }
    });
}

} // namespace

TEST(OperatorWidgets, BoxesAndInputBoxBehaveAsTheOperatorSeesThem)
{
    ensureApp();
    QWidget window;
    QtDialogs dialogs(&window);

    struct Seen {
        QMessageBox::Icon icon;
        QString title, text;
        QList<QMessageBox::StandardButton> buttons;
    } seen{};
    // Shared by the three boxes below. It empties the button list each time and clicks OK last,
    // because the click closes the box.
    auto recordAndOk = [&](QMessageBox *box) {
        seen.icon = box->icon();
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.buttons.clear();
        for (QAbstractButton *b : box->buttons())
            seen.buttons << box->standardButton(b);
        box->button(QMessageBox::Ok)->click();
    };
    const QList<QMessageBox::StandardButton> justOk = {QMessageBox::Ok};

    answerNextDialog<QMessageBox>(recordAndOk);
    showApplicationErrorBox(&window, u"Erro de conexão."_s);
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.title, u"Avisora"_s);
    EXPECT_EQ(seen.text, u"Erro de conexão."_s);
    EXPECT_EQ(seen.buttons, justOk);

    answerNextDialog<QMessageBox>(recordAndOk);
    dialogs.information(u"Envio concluído!"_s);
    // A plain notice carries no icon, unlike the two error boxes.
    EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
    EXPECT_EQ(seen.title, u"Avisora"_s);
    EXPECT_EQ(seen.text, u"Envio concluído!"_s);
    EXPECT_EQ(seen.buttons, justOk);

    answerNextDialog<QMessageBox>(recordAndOk);
    dialogs.error(u"Falha no bloco"_s);
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.text, u"Falha no bloco"_s);
    EXPECT_EQ(seen.buttons, justOk);

    QString caption, prompt;
    answerNextDialog<QInputDialog>([&](QInputDialog *d) {
        caption = d->windowTitle();
        prompt = d->labelText();
        // The third argument of input() is the text the field starts with.
        EXPECT_EQ(d->textValue(), u"0"_s);
        d->setTextValue(u"7"_s);
        d->accept();
    });
    EXPECT_EQ(dialogs.input(u"Motivo:"_s, u"Motivo:"_s, u"0"_s), u"7"_s);
    EXPECT_EQ(caption, u"Motivo:"_s);
    EXPECT_EQ(prompt, u"Motivo:"_s);

    // Cancel and Esc both answer nothing, whatever was typed.
    answerNextDialog<QInputDialog>([](QInputDialog *d) {
        d->setTextValue(u"outro@example.com"_s);
        d->reject();
    });
    // nullopt tells a cancelled input apart from an empty text that was accepted, and the typed
    // address is dropped.
    EXPECT_EQ(dialogs.input(u"Informe email:"_s, u"Email:"_s, u"a@example.com"_s), std::nullopt);
    answerNextDialog<QInputDialog>([](QInputDialog *d) {
        d->setTextValue(u"3"_s);
        // Key events go to the widget with the focus, as they would from a keyboard; without one,
        // the dialog itself gets the key.
        keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_Escape);
    });
    EXPECT_EQ(dialogs.input(u"Motivo:"_s, u"Motivo:"_s, u"0"_s), std::nullopt);

    // The question before a command that cannot be undone: Sim/Não, Não unless Sim is chosen.
    struct Answer {
        const char *name;
        std::function<void(QMessageBox *)> act;
        bool yes;
    };
    // Each way of leaving the box is tried once. Enter goes to whichever button has the focus, so
    // that case proves Não is the default.
    const Answer answers[] = {
        {"Sim", [](QMessageBox *b) { b->button(QMessageBox::Yes)->click(); }, true},
        {"Não", [](QMessageBox *b) { b->button(QMessageBox::No)->click(); }, false},
        {"Esc", [](QMessageBox *b) { keyClick(b, Qt::Key_Escape); }, false},
        {"Enter", [](QMessageBox *b) { keyClick(b->focusWidget() ? b->focusWidget() : b, Qt::Key_Return); }, false},
    };
    for (const Answer &a : answers) {
        QStringList buttonTexts;
        QString name, description;
        answerNextDialog<QMessageBox>([&](QMessageBox *box) {
            name = box->objectName();
            description = box->accessibleDescription();
            for (QAbstractButton *b : box->buttons())
                buttonTexts << b->text();
            // Done last, after names and texts have been read, because it closes the box.
            a.act(box);
        });
        EXPECT_EQ(dialogs.confirm(u"Bloquear os 3 contato(s) listados?"_s), a.yes) << a.name;
        EXPECT_EQ(name, u"DlgConfirmar"_s);
        EXPECT_EQ(description, u"DlgConfirmar"_s);
        // Sorted because the order of the buttons in a box depends on the platform's style.
        buttonTexts.sort();
        EXPECT_EQ(buttonTexts, (QStringList{u"Não"_s, u"Sim"_s})) << a.name;
    }

    // While the window is closing no dialog shows: nothing is typed and nothing is confirmed.
    QtDialogs closing(&window, [] { return true; });
    // No answer is armed for these two calls, so a dialog opening here would leave the test
    // waiting; they have to return by themselves.
    EXPECT_EQ(closing.input(u"Motivo:"_s, u"Motivo:"_s, u"0"_s), std::nullopt);
    EXPECT_FALSE(closing.confirm(u"Enviar?"_s));
}

TEST(OperatorWidgets, QtTextsArePortuguese)
{
    ensureApp();
    // Has to come before the box is built, because its buttons take their texts when they are
    // created.
    ASSERT_TRUE(installTranslations()) << "qtbase pt_BR translation not installed";
    QMessageBox box(QMessageBox::Question, u"t"_s, u"?"_s,
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel | QMessageBox::Open);
    QStringList texts;
    // Looks the buttons up by kind, so their order in the box does not matter, and strips the &
    // that marks the keyboard shortcut.
    for (QMessageBox::StandardButton b : {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel, QMessageBox::Open})
        texts << box.button(b)->text().remove(u'&');
    EXPECT_EQ(texts, (QStringList{u"Sim"_s, u"Não"_s, u"Cancelar"_s, u"Abrir"_s}));
}

TEST(OperatorWidgets, DateEditHoldsADayOrNothing)
{
    ensureApp();
    DateEdit edit;
    // An empty field still shows its mask: two blanks, two blanks and four blanks with slashes
    // between them.
    EXPECT_EQ(edit.text(), u"  /  /    "_s);
    EXPECT_FALSE(edit.date().isValid());

    edit.setDate(QDate(2016, 10, 4));
    EXPECT_EQ(edit.text(), u"04/10/2016"_s);
    EXPECT_EQ(edit.date(), QDate(2016, 10, 4));

    edit.setDate(QDate());
    EXPECT_EQ(edit.text(), u"  /  /    "_s);

    edit.lineEdit()->setFocus();
    // Typing starts at the first position of the mask, and the slashes are passed over without
    // being typed.
    edit.lineEdit()->home(false);
    keyClick(edit.lineEdit(), Qt::Key_1);
    keyClick(edit.lineEdit(), Qt::Key_4);
    keyClick(edit.lineEdit(), Qt::Key_1);
    EXPECT_EQ(edit.text(), u"14/1 /    "_s) << "the text as shown";
    // A day with half a month is not a date yet, so the field reports none until it is complete.
    EXPECT_FALSE(edit.date().isValid());
    // With 1, 4 and 1 already typed, these five digits complete 14/10/2016.
    for (Qt::Key k : {Qt::Key_0, Qt::Key_2, Qt::Key_0, Qt::Key_1, Qt::Key_6})
        keyClick(edit.lineEdit(), k);
    EXPECT_EQ(edit.date(), QDate(2016, 10, 14));
}

// The editable filter boxes select a choice only with their exact captions.
TEST(FilterCaptions, OnlyTheExactCaptionSelectsAChoice)
{
    using store::BlockState;
    using store::SendState;
    EXPECT_EQ(sendStateFromCaption(u"Somente Enviados"_s), SendState::SentOnly);
    // The captions differ in case: Não is capitalised here but não is lower case in the blocked
    // one. The capitalised blocked form is therefore among the texts below that select nothing.
    EXPECT_EQ(sendStateFromCaption(u"Somente Não Enviados"_s), SendState::NotSentOnly);
    EXPECT_EQ(blockStateFromCaption(u"Somente Bloqueados"_s), BlockState::BlockedOnly);
    EXPECT_EQ(blockStateFromCaption(u"Somente não Bloqueados"_s), BlockState::NotBlockedOnly);
    EXPECT_EQ(blockStateFromCaption(u"Na lista de bloqueio"_s), BlockState::OnListOnly);
    EXPECT_EQ(blockStateFromCaption(u"Endereços com problema"_s), BlockState::ProblemsOnly);
    // An unknown text, a difference in case or an empty box filters nothing: both functions fall
    // back to Any.
    for (const QString &other : {u"Todos"_s, u"somente enviados"_s, u"Somente Não Bloqueados"_s, QString()}) {
        EXPECT_EQ(sendStateFromCaption(other), SendState::Any) << other.toStdString();
        EXPECT_EQ(blockStateFromCaption(other), BlockState::Any) << other.toStdString();
    }
    // A saved segment sets the boxes back to a caption that selects the same choice.
    for (SendState s : {SendState::Any, SendState::SentOnly, SendState::NotSentOnly})
        EXPECT_EQ(sendStateFromCaption(sendStateCaption(s)), s);
    // Every value listed must survive the trip through its caption. For Any the check is weak,
    // since an unrecognised caption gives Any as well.
    for (BlockState b : {BlockState::Any, BlockState::BlockedOnly, BlockState::NotBlockedOnly, BlockState::OnListOnly,
                         BlockState::ProblemsOnly})
        EXPECT_EQ(blockStateFromCaption(blockStateCaption(b)), b);
}
