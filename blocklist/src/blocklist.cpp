#include <blocklist/blocklist.h>
#include <common/address.h>
#include <common/textfile.h>

#include <QElapsedTimer>

using namespace Qt::StringLiterals;

namespace blocklist {

using store::LinkedView;

QStringList readTextLines(const QString &path, const store::CodePage &codePage)
{
    return common::readTextLines(path, [&codePage](const char *data, qsizetype size) {
        return codePage.decode(data, static_cast<size_t>(size));
    });
}

const QList<BlockReason> &knownReasons()
{
    static const QList<BlockReason> reasons = {
        {0, u"manual"_s}, {1, u"lista de bloqueio"_s}, {8, u"descadastro"_s}, {9, u"retorno"_s}, {10, u"queixa"_s},
    };
    return reasons;
}

QString reasonName(int number)
{
    for (const BlockReason &r : knownReasons()) {
        if (r.number == number)
            return r.name;
    }
    return {};
}

std::optional<int> askReason(common::Dialogs &dialogs)
{
    QStringList choices;
    for (const BlockReason &r : knownReasons())
        choices << u"%1 - %2"_s.arg(r.number).arg(r.name);
    const std::optional<QString> answer = dialogs.choose(u"Motivo:"_s, u"Motivo:"_s, choices, u"0"_s);
    if (!answer)
        return std::nullopt;
    const QString text = answer->trimmed();
    for (const BlockReason &r : knownReasons()) {
        if (text.compare(r.name, Qt::CaseInsensitive) == 0)
            return r.number;
    }
    // "8 - descadastro" as picked, or a bare number as typed.
    const qsizetype dash = text.indexOf(u" - "_s);
    bool ok = false;
    const int reason = (dash > 0 ? text.left(dash) : text).trimmed().toInt(&ok);
    if (!ok)
        throw common::Error(u"Motivo: \"%1\" não é um número inteiro"_s.arg(*answer));
    return reason;
}

namespace {

void requireListing(const store::ContactStore &store)
{
    if (!store.iConsulta.isOpen())
        throw store::DbError(store::closedDataSetMessage());
}

} // namespace

bool blockSelected(store::ContactStore &store, common::Dialogs &dialogs)
{
    const std::optional<int> reason = askReason(dialogs);
    if (!reason)
        return false;
    requireListing(store);
    store.blockContact(*reason);
    return true;
}

bool blockAllListed(store::ContactStore &store, common::Dialogs &dialogs, common::ProgressBar &bar)
{
    store::Listing &listing = store.iConsulta;
    requireListing(store);
    listing.last();
    const int count = listing.recordCount();
    bar.setPosition(0);
    bar.setMaximum(count);
    if (count == 0)
        return true;
    if (!dialogs.confirm(u"Bloquear os %1 contato(s) listados?"_s.arg(count)))
        return false;
    const std::optional<int> reason = askReason(dialogs);
    if (!reason)
        return false;
    listing.first();
    while (!listing.eof()) {
        bar.step();
        store.blockContact(*reason);
        listing.next();
    }
    return true;
}

bool unblockSelected(store::ContactStore &store, common::Dialogs &dialogs)
{
    requireListing(store);
    if (store.iConsulta.isEmpty())
        throw store::DbError(store::emptyDataSetMessage());
    const QString email = store.iConsulta.text(u"EMAIL"_s);
    if (!dialogs.confirm(u"Desbloquear o contato %1?"_s.arg(email)))
        return false;
    store.unblockContact();
    return true;
}

bool editEmail(store::ContactStore &store, common::Dialogs &dialogs)
{
    const std::optional<QString> answer =
        dialogs.input(u"Informe email:"_s, u"Email:"_s, store.icmpEmails.text(u"EMAIL"_s));
    if (!answer)
        return false;
    requireListing(store);
    // Blanks around a pasted address are no part of it.
    const QString address = answer->trimmed();
    if (!common::isPlainAddress(address))
        throw common::Error(u"Email: \"%1\" não é um endereço simples local@domínio (sem brancos, \"<\" ou \">\")"_s
                                .arg(*answer));
    store.changeEmail(address);
    return true;
}

ImportResult importLines(store::Database &db, const QStringList &lines, common::ProgressBar &bar,
                         common::EventPump &events)
{
    // One indexed look-up per line on the key, not a scan of the list.
    store::Statement &lookup =
        db.prepare(u"select 1 from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = ?"_s);
    store::Statement &insert = db.prepare(u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)"_s);
    ImportResult result;
    int &added = result.added;
    store::Row found;
    common::ProgressLine progress(events, u"Block list"_s, lines.size());
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    for (const QString &line : lines) {
        if (sinceEvents.elapsed() >= 40) {
            events.processEvents();
            sinceEvents.restart();
            if (events.stopRequested()) {
                result.stopped = true;
                break;
            }
        }
        bar.step();
        progress.add();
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
    return result;
}

void importFile(store::ContactStore &store, common::Dialogs &dialogs, common::LogMemo &memo,
                common::ProgressBar &bar, common::EventPump &events)
{
    const QString path = dialogs.openFile();
    if (path.isEmpty())
        return;
    const QStringList lines = readTextLines(path, store.IBDatabase1.codePage());
    memo.setLines(lines);
    bar.setPosition(0);
    bar.setMaximum(static_cast<int>(lines.size()));
    store.IBDatabase1.ensureConnection();
    if (importLines(store.IBDatabase1, lines, bar, events).stopped)
        memo.append(common::stoppedByOperatorText());
}

} // namespace blocklist
