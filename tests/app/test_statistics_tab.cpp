/*
 * Clicks through the statistics tab of the main window, with a temporary database and three small
 * Paradox tables behind it. The selection in the file list decides which table is counted, the
 * import button loads the selected files, and labels and error boxes are read back after each
 * step. The steps build on one another: an import takes the files it finished off the list, so row
 * 0 is a.db at first and c.db afterwards.
 */
#include "app_fixture.h"
#include "paradox_writer.h"

#include "filelist.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

TEST(StatisticsTab, CountAndImportThroughTheWindow)
{
    TempDatabase temp;
    QTemporaryDir dir;
    writeParadoxTable(dir.filePath(u"a.db"_s), statisticsTableFields(),
                      {statisticsRecord(u"1"_s, u"a@x.com"_s, u"a2@x.com"_s)});
    writeParadoxTable(dir.filePath(u"b.db"_s), statisticsTableFields(),
                      {statisticsRecord(u"2"_s, u"b@x.com"_s, QString()), statisticsRecord(u"3"_s, QString(), QString())});
    // c.db is written without the field Tipo, so both counting it and importing it end in an
    // error.
    QList<PxField> noTipo = statisticsTableFields();
    noTipo.removeIf([](const PxField &f) { return f.name == u"Tipo"_s; });
    writeParadoxTable(dir.filePath(u"c.db"_s), noTipo, {statisticsRecord(u"4"_s, u"c@x.com"_s, QString())});

    StartedWindow w(settingsFor(temp.params()));
    TForm1 &f = *w.form;
    FileListBox *list = f.jvFliesEstatistica;
    list->setDirectory(dir.path());
    f.PageControl1->setCurrentWidget(f.TabSheet3);
    f.show();
    // The row's rectangle is looked up at the click, because rows move up once the import removes
    // files.
    const auto click = [&](int row, Qt::KeyboardModifiers modifiers = {}) {
        mouseClick(list->viewport(), list->visualItemRect(list->item(row)).center(), modifiers);
    };

    click(1);
    EXPECT_EQ(f.lContadorRegistrosEstatistica->text(), u"Registros: 2"_s);
    click(0, Qt::ControlModifier);
    EXPECT_EQ(f.lContadorRegistrosEstatistica->text(), u"Registros: 1"_s);
    ASSERT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();

    mouseClick(f.Button10);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    // Two addresses from a.db's record and one from b.db's first record make 3; b.db's second
    // record has no address.
    EXPECT_EQ(f.IBDatabase1.queryValue(u"select count(*) from CMP_EMAILS"_s).toInt(), 3);
    EXPECT_EQ(list->items(), QStringList{u"c.db"_s});
    EXPECT_EQ(f.mScripts->toPlainText().count(u"UPDATE OR INSERT"_s), 1); // b.db's one statement
    EXPECT_EQ(f.lStatus->text(), u"Gerando Scripts - b.db com 1 registro(s)"_s);
    EXPECT_TRUE(f.Button10->isEnabled());

    // The label stood at 1 for a.db before the import, so 2 comes from b.db, the last file
    // imported.
    EXPECT_EQ(f.lContadorRegistrosEstatistica->text(), u"Registros: 2"_s);

    // The click and the import name the missing field alike; the file stays listed.
    click(0);
    mouseClick(f.Button10);
    ASSERT_EQ(w.errorBoxes.size(), 2);
    for (const QString &box : std::as_const(w.errorBoxes)) {
        EXPECT_TRUE(box.startsWith(u"Tabela de estatística "_s)) << box.toStdString();
        EXPECT_TRUE(box.section(u'\n', 0, 0).contains(u"c.db"_s)) << "the box names the file: " << box.toStdString();
        EXPECT_TRUE(box.endsWith(u"\nTable1: Field 'Tipo' not found."_s)) << box.toStdString();
    }
    EXPECT_EQ(list->items(), QStringList{u"c.db"_s});

    // Taking the focused item's selection away leaves the table unnamed.
    click(0, Qt::ControlModifier);
    // value(2) gives an empty text instead of failing when there is no third box.
    EXPECT_EQ(w.errorBoxes.value(2), u"Table1: Missing TableName property."_s);
    EXPECT_EQ(f.lContadorRegistrosEstatistica->text(), u"Registros: 2"_s);
}
