#include <blocklist/blocklist.h>

#include <QFile>

using namespace Qt::StringLiterals;

namespace blocklist {

using store::LinkedView;

QStringList readTextLines(const QString &path, const store::CodePage &codePage)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw common::Error(u"Cannot open file \"%1\". %2"_s.arg(path, f.errorString()));
    const QByteArray bytes = f.readAll();
    QString text;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        text = QString::fromUtf8(bytes.mid(3));
    } else if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        const bool le = bytes.at(0) == '\xFF';
        const qsizetype n = (bytes.size() - 2) / 2;
        text.resize(n);
        for (qsizetype i = 0; i < n; ++i) {
            const auto a = static_cast<unsigned char>(bytes.at(2 + 2 * i));
            const auto b = static_cast<unsigned char>(bytes.at(3 + 2 * i));
            text[i] = QChar(le ? char16_t(a | (b << 8)) : char16_t((a << 8) | b));
        }
    } else {
        text = codePage.decode(bytes.constData(), static_cast<size_t>(bytes.size()));
    }
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n'))
            continue;
        lines << text.mid(start, i - start);
        if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines << text.mid(start);
    return lines;
}

int askReason(common::Dialogs &dialogs)
{
    const QString answer = dialogs.input(u"Motivo:"_s, u"Motivo:"_s, u"0"_s);
    bool ok = false;
    const int reason = answer.trimmed().toInt(&ok);
    if (!ok)
        throw common::Error(u"'%1' is not a valid integer value"_s.arg(answer));
    return reason;
}


void blockSelected(store::ContactStore &store, common::Dialogs &dialogs)
{
    const int reason = askReason(dialogs);
    if (!store.iConsulta.isOpen())
        throw store::DbError(store::closedDataSetMessage());
    store.blockContact(reason);
}

void blockAllListed(store::ContactStore &store, common::Dialogs &dialogs, common::ProgressBar &bar)
{
    const int reason = askReason(dialogs);
    store::Listing &listing = store.iConsulta;
    listing.last();
    bar.setPosition(0);
    bar.setMaximum(listing.recordCount());
    listing.first();
    while (!listing.eof()) {
        bar.step();
        store.blockContact(reason);
        listing.next();
    }
}

void editEmail(store::ContactStore &store, common::Dialogs &dialogs)
{
    const QString answer = dialogs.input(u"Informe email:"_s, u"Email:"_s,
                                         store.icmpEmails.text(u"EMAIL"_s));
    if (!store.iConsulta.isOpen())
        throw store::DbError(store::closedDataSetMessage());
    store.changeEmail(answer);
}

int importLines(store::Database &db, const QStringList &lines, common::ProgressBar &bar)
{
    // One indexed look-up per line on the key, not a scan of the list.
    store::Statement &lookup =
        db.prepare(u"select 1 from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = ?"_s);
    store::Statement &insert = db.prepare(u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)"_s);
    int added = 0;
    store::Row found;
    for (const QString &line : lines) {
        bar.step();
        // The empty text stands for null, which the key column refuses.
        if (line.isEmpty())
            continue;
        try {
            auto cursor = lookup.open({line});
            const bool listed = cursor->fetch(found);
            cursor->close();
            if (listed)
                continue;
            insert.execute({line});
            ++added;
        } catch (const store::DbError &e) {
            // A line the database refuses (too long for the column, say) is dropped; a lost
            // connection ends the import.
            if (e.isConnectionLost())
                throw;
        }
    }
    return added;
}

void importFile(store::ContactStore &store, common::Dialogs &dialogs, common::LogMemo &memo,
                common::ProgressBar &bar)
{
    const QString path = dialogs.openFile();
    if (path.isEmpty())
        return;
    const QStringList lines = readTextLines(path, store.IBDatabase1.codePage());
    memo.setLines(lines);
    bar.setPosition(0);
    bar.setMaximum(static_cast<int>(lines.size()));
    store.IBDatabase1.ensureConnection();
    importLines(store.IBDatabase1, lines, bar);
}

} // namespace blocklist
