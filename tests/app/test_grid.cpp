/*
 * Drives the contact grid of a whole main window over a database of 3000 generated contacts. The
 * database is made once for the suite, while each test gets its own window with a listing ordered
 * by e-mail address. The tests compare two sides that must agree, the listing's records and the
 * view's rows: rows are fetched as the view needs them, and the current row moves with the listing
 * and back. Where fetching depends on the event loop, the tests call settle() before they look.
 */
#include "contactgrid.h"

#include "app_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTableView>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int kContacts = 3000;

struct GridTest : ::testing::Test {
    static TempDatabase *temp;
    std::unique_ptr<StartedWindow> w;
    TForm1 *f = nullptr;
    QTableView *grid = nullptr;

    static void SetUpTestSuite()
    {
        temp = new TempDatabase;
        // Contact i gets the address "c" followed by i in five digits, so ordering by EMAIL
        // follows the numbers: "c00002" comes before "c00010", where "c2" would not. DATA_CAD is i
        // days after 1 January 2016, which makes it 2 January for contact 1.
        temp->exec({u"execute block as declare i integer = 1; begin "
                    u"while (i <= %1) do begin "
                    u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME, ESTADO, DATA_CAD) values "
                    u"(:i, 'c' || lpad(:i, 5, '0') || '@example.com', 'Empresa ' || :i, 'SP', "
                    u"dateadd(:i day to date '2016-01-01')); "
                    u"i = i + 1; end end"_s.arg(kContacts)});
    }
    static void TearDownTestSuite()
    {
        delete temp;
        temp = nullptr;
    }

    void SetUp() override
    {
        w = std::make_unique<StartedWindow>(settingsFor(temp->params()));
        ASSERT_TRUE(w->errorBoxes.isEmpty());
        f = w->form.get();
        grid = f->JvDBUltimGrid1;
        f->resize(1200, 800);
        f->show();
        f->iConsulta.open(u"select * from CMP_EMAILS order by EMAIL"_s);
        f->store().openLinkedViews();
        settle();
    }
    void TearDown() override { w.reset(); }

    // Several passes, because handling one event can post another that a single pass may leave
    // waiting.
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    QString cell(int row, const QString &field) const
    {
        const int column = static_cast<int>(ContactGridModel::columnFields().indexOf(field));
        return grid->model()->index(row, column).data().toString();
    }
};
TempDatabase *GridTest::temp = nullptr;

} // namespace

TEST_F(GridTest, FetchesRowsOnlyAsTheGridReachesThem)
{
    const int firstScreen = f->iConsulta.recordCount();
    EXPECT_GT(firstScreen, grid->viewport()->height() / 17) << "the first screen is filled";
    EXPECT_LT(firstScreen, kContacts);
    EXPECT_FALSE(f->iConsulta.allFetched());
    EXPECT_EQ(grid->model()->rowCount(), firstScreen);

    grid->scrollToBottom();
    settle();
    EXPECT_GT(f->iConsulta.recordCount(), firstScreen);
    EXPECT_EQ(grid->model()->rowCount(), f->iConsulta.recordCount());

    f->iConsulta.last();
    EXPECT_EQ(grid->model()->rowCount(), kContacts);
    EXPECT_EQ(grid->currentIndex().row(), kContacts - 1);
}

TEST_F(GridTest, ShowsValuesAsReadWithDatesAsDayMonthYear)
{
    // The value keeps the trailing blanks the database returns; the grid does not trim it.
    EXPECT_EQ(cell(0, u"CNPJ"_s), u"1             "_s);
    EXPECT_EQ(cell(0, u"EMAIL"_s), u"c00001@example.com"_s);
    EXPECT_EQ(cell(0, u"NOME"_s), u"Empresa 1"_s);
    EXPECT_EQ(cell(0, u"DATA_CAD"_s), u"02/01/2016"_s);
    // Columns the insert left null show as empty text.
    EXPECT_EQ(cell(0, u"DATA_ULT_ENV"_s), QString());
    EXPECT_EQ(cell(0, u"CIDADE"_s), QString());
}

TEST_F(GridTest, CurrentRowAndListingFollowEachOther)
{
    EXPECT_EQ(grid->currentIndex().row(), 0);

    // Records are numbered from 1 and grid rows from 0, so record 8 is row 7.
    f->iConsulta.moveTo(8);
    EXPECT_EQ(grid->currentIndex().row(), 7);
    f->iConsulta.next();
    EXPECT_EQ(grid->currentIndex().row(), 8);

    const QRect r = grid->visualRect(grid->model()->index(2, 1));
    mouseClick(grid->viewport(), r.center());
    EXPECT_EQ(f->iConsulta.recNo(), 3);
    EXPECT_EQ(f->icmpEmails.text(u"EMAIL"_s), u"c00003@example.com"_s);

    keyClick(grid, Qt::Key_Down);
    EXPECT_EQ(f->iConsulta.recNo(), 4);
    EXPECT_EQ(f->icmpEmails.text(u"EMAIL"_s), u"c00004@example.com"_s);

    // A walk inside an operation leaves the grid on the row where the walk ended.
    f->runOperation([&] {
        // Record 1 and 450 steps end at record 451, row 450.
        f->iConsulta.first();
        for (int i = 0; i < 450; ++i)
            f->iConsulta.next();
    });
    EXPECT_EQ(f->iConsulta.recNo(), 451);
    EXPECT_EQ(grid->currentIndex().row(), 450);

    f->iConsulta.close();
    EXPECT_EQ(grid->model()->rowCount(), 0);
    EXPECT_EQ(grid->model()->columnCount(), 12);
    EXPECT_TRUE(w->errorBoxes.isEmpty());
}

TEST_F(GridTest, RowsAJobReadsAreShownOnceASecond)
{
    int showings = 0;
    QObject::connect(grid->model(), &QAbstractItemModel::rowsInserted, grid, [&] { ++showings; });
    QElapsedTimer clock;
    clock.start();
    f->runOperation([&] {
        for (f->iConsulta.first(); !f->iConsulta.eof(); f->iConsulta.next())
            QCoreApplication::processEvents();
    });
    // The limit grows with the time the walk took: after two and a half intervals the integer
    // division gives 2, so at most 4 insertions are allowed.
    EXPECT_LE(showings, 2 + clock.elapsed() / ContactGridModel::kRowsShownEveryMs);
    EXPECT_EQ(grid->model()->rowCount(), kContacts) << "all are shown once the job ends";
    EXPECT_EQ(grid->currentIndex().row(), kContacts - 1);
}

TEST_F(GridTest, FailedFetchIsBoxedOnceAndNotRetried)
{
    // The text has no campaign number, so the next batch the grid asks for fails.
    f->cbxCamapnha->setEditText(u"X - sem número"_s);
    grid->scrollToBottom();
    settle();
    // Reaching the bottom again must not raise a second box.
    grid->scrollToBottom();
    settle();
    ASSERT_EQ(w->errorBoxes.size(), 1);
    EXPECT_TRUE(w->errorBoxes.first().startsWith(u"Campanha: \"X - sem número\""_s))
        << w->errorBoxes.first().toStdString();
    EXPECT_EQ(grid->model()->rowCount(), f->iConsulta.recordCount());

    // A new listing reads again.
    f->cbxCamapnha->setEditText(u"1 - Primeira Campanha (Out-2016)"_s);
    f->iConsulta.open(u"select * from CMP_EMAILS order by EMAIL"_s);
    settle();
    grid->scrollToBottom();
    settle();
    EXPECT_GT(grid->model()->rowCount(), ContactGridModel::kFetchBatch);
    EXPECT_EQ(w->errorBoxes.size(), 1);
}

// A contact whose address is on the block list in another letter case shows "na lista" until it is
// marked; the mark, once set, shows instead, and a listing taken off the list is shown again.
TEST_F(GridTest, BlockColumnShowsAnAddressOnTheListAsNaLista)
{
    // Differs from contact 2 only in letter case; contact 2 is row 1.
    f->IBDatabase1.execute(u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values ('C00002@Example.COM')"_s);
    f->runOperation([] {}); // any job may change the list: the column asks again after it
    EXPECT_EQ(cell(0, ContactGridModel::blockColumn()), QString());
    EXPECT_EQ(cell(1, ContactGridModel::blockColumn()), u"na lista"_s);
    // With the mark "S" the text comes from the reason number, 9 giving "retorno" and 10 "queixa";
    // "na lista" does not appear.
    EXPECT_EQ(ContactGridModel::blockText(u"S"_s, 9, true), u"S - retorno"_s);
    EXPECT_EQ(ContactGridModel::blockText(u"S"_s, 10), u"S - queixa"_s);

    f->IBDatabase1.execute(u"delete from CMP_EMAILS_BLOCKLIST"_s);
    f->runOperation([] {});
    EXPECT_EQ(cell(1, ContactGridModel::blockColumn()), QString());
}

// A mobile number with its area code shows whole in FONE1 and FONE2, in whatever font the grid uses.
TEST_F(GridTest, PhoneColumnsShowAWholeNumber)
{
    const QString number = u"(11) 99999-9999"_s;
    const QFont before = QApplication::font();
    // The font belongs to the whole application; the guard puts it back even when an assertion
    // leaves the test early.
    const auto restore = qScopeGuard([&before] { QApplication::setFont(before); });
    for (const double scale : {1.0, 1.6}) {
        SCOPED_TRACE(scale);
        QFont font = before;
        // A font sized in pixels reports a point size of -1, so its pixel size is scaled instead.
        if (before.pointSizeF() > 0)
            font.setPointSizeF(before.pointSizeF() * scale);
        else
            font.setPixelSize(static_cast<int>(before.pixelSize() * scale));
        QApplication::setFont(font);
        // The window is built anew so that it takes the font just set; f and grid pointed into the
        // old one and must be set again.
        w = std::make_unique<StartedWindow>(settingsFor(temp->params()));
        f = w->form.get();
        grid = f->JvDBUltimGrid1;
        f->resize(1200, 800);
        f->show();
        // The numbers come from the query itself, so the table the suite shares stays as it is.
        f->iConsulta.open(u"select CNPJ, EMAIL, NOME, cast('%1' as varchar(20)) as FONE1, "
                          u"cast('%1' as varchar(20)) as FONE2 from CMP_EMAILS where CNPJ = '1'"_s.arg(number));
        settle();
        // What the view itself needs to draw the column's cells without cutting them.
        const auto *view = static_cast<const QAbstractItemView *>(grid);
        for (const QString &field : {u"FONE1"_s, u"FONE2"_s}) {
            const int column = static_cast<int>(ContactGridModel::columnFields().indexOf(field));
            ASSERT_EQ(cell(0, field), number);
            // sizeHintForColumn is protected in QTableView but public in QAbstractItemView, hence
            // the base pointer.
            EXPECT_GE(grid->columnWidth(column), view->sizeHintForColumn(column)) << field.toStdString();
            EXPECT_GT(grid->columnWidth(column), grid->fontMetrics().horizontalAdvance(number))
                << field.toStdString();
        }
    }
}
