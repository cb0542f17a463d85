// Writes the seed tables of the fuzz run into the folder named by its argument: a statistics table of
// two data blocks, an empty one, a keyed one, one in code page 850, and a small table with a field of
// every kind the reader decodes beside kinds it never reads.
#include "fuzz_fields.h"
#include "paradox_writer.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QTime>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: paradox_fuzz_seeds FOLDER\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    QList<QVariantMap> stats;
    for (int i = 0; i < 30; ++i)
        stats << statisticsRecord(i % 4 ? QString::number(12345678000100 + i) : QString(), u"a%1@x.com"_s.arg(i),
                                  i % 2 ? u"b%1@y.com"_s.arg(i) : QString(), u"S\u00e3o Jo\u00e3o %1"_s.arg(i));
    writeParadoxTable(dir.filePath(u"statistics.db"_s), statisticsTableFields(), stats);
    writeParadoxTable(dir.filePath(u"empty.db"_s), statisticsTableFields(), {});
    writeParadoxTable(dir.filePath(u"keyed.db"_s), statisticsTableFields(), stats.mid(0, 5), 1);
    writeParadoxTable(dir.filePath(u"cp850.db"_s), statisticsTableFields(), stats.mid(0, 3), 0, 850);

    const QList<PxField> kinds = {
        {u"Texto"_s, PxType::Alpha, 20}, {u"Valor"_s, PxType::Number}, {u"Pequeno"_s, PxType::Short},
        {u"Inteiro"_s, PxType::Long},    {u"Sim"_s, PxType::Logical},  {u"Seq"_s, PxType::AutoInc},
        {u"Obs"_s, PxType::Memo, 10},    {u"Dia"_s, PxType::Date},     {u"Hora"_s, PxType::Time},
        {u"Quando"_s, PxType::Timestamp},
    };
    QList<QVariantMap> rows = {QVariantMap()};
    for (int i = 0; i < 4; ++i) {
        rows << QVariantMap{{u"Texto"_s, u"a\u00e7\u00e3o %1"_s.arg(i)}, {u"Valor"_s, i - 1.5},
                            {u"Pequeno"_s, i * 1000 - 2000}, {u"Inteiro"_s, i * 100000 - 200000},
                            {u"Sim"_s, i % 2 == 0}, {u"Seq"_s, i + 1}, {u"Dia"_s, QDate(2016, 10, 14).addDays(i)},
                            {u"Hora"_s, QTime(9, 30).addSecs(i)},
                            {u"Quando"_s, QDateTime(QDate(2016, 10, 14), QTime(13, 45).addSecs(i * 61))}};
    }
    for (const statistics::DeclaredField &d : fuzzEveryKindFields()) {
        if (std::none_of(kinds.begin(), kinds.end(), [&](const PxField &f) { return f.name == d.name; })) {
            std::fprintf(stderr, "paradox_fuzz_seeds: the small table lacks %s\n", qPrintable(d.name));
            return 1;
        }
    }
    writeParadoxTable(dir.filePath(u"kinds.db"_s), kinds, rows);
    return 0;
}
