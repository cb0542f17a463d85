// libFuzzer target of the Paradox table reader: the input is a table file. Each input is opened with
// the statistics fields and with one field of every kind the reader decodes; what opens is read to its
// end, every declared field of every record as text. A refusal is an answer; a crash, a read past a
// buffer or an allocation beyond -malloc_limit_mb is a finding. Built and run by bench/fuzz-paradox.
#include "fuzz_fields.h"

#include <common/error.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

// One file per fuzzing process, in memory when the machine has a tmpfs for it.
const QString &inputPath()
{
    static const QString path = [] {
        const QString dir = QDir(u"/dev/shm"_s).exists() ? u"/dev/shm"_s : QDir::tempPath();
        return QDir(dir).filePath(u"avisora-fuzz-%1.db"_s.arg(QCoreApplication::applicationPid()));
    }();
    return path;
}

void readAll(const QList<statistics::DeclaredField> &fields)
{
    statistics::ParadoxTable table(u"Table1"_s, fields);
    table.setTableName(inputPath());
    try {
        table.open();
        const int count = table.recordCount();
        int read = 0;
        for (table.first(); !table.eof(); table.next(), ++read) {
            for (qsizetype f = 0; f < fields.size(); ++f)
                table.text(static_cast<int>(f));
        }
        // A table that opens holds the records its header counts, no more and no fewer.
        if (read != count)
            std::abort();
    } catch (const common::Error &e) {
        if (!e.message().startsWith(u"Table1: "_s))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        QFile f(inputPath());
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        f.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    }
    readAll(statistics::statisticsFields());
    readAll(fuzzEveryKindFields());
    return 0;
}
