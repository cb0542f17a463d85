#include <blocklist/blocklist.h>
#include <store/blockaddress.h>
#include <common/address.h>
#include <common/textfile.h>


#include <algorithm>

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
    if (!store.listing.isOpen())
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

common::JobResult blockAllListed(store::ContactStore &store, common::Dialogs &dialogs, common::ProgressBar &bar,
                                 common::EventPump &events)
{
    store::Listing &listing = store.listing;
    requireListing(store);
    listing.last();
    const int count = listing.recordCount();
    bar.setPosition(0);
    bar.setMaximum(count);
    if (count == 0)
        return {};
    const common::JobResult declined{common::JobEnd::Stopped};
    if (!dialogs.confirm(count == 1 ? u"Bloquear o contato listado?"_s : u"Bloquear os %1 contatos listados?"_s.arg(count)))
        return declined;
    const std::optional<int> reason = askReason(dialogs);
    if (!reason)
        return declined;
    common::JobResult result;
    listing.first();
    // Contacts are taken one by one at the stop points and blocked a group at a time; a stop blocks
    // the ones taken, so it still ends after the contact at hand.
    int taken = 0;
    int blocked = 0;
    while (taken < count) {
        if (!events.keepGoing()) {
            result.end = common::JobEnd::Stopped;
            break;
        }
        bar.step();
        if (++taken - blocked == store::ContactStore::kBlockGroup) {
            store.blockListedRows(blocked, taken - blocked, *reason);
            blocked = taken;
        }
    }
    store.blockListedRows(blocked, taken - blocked, *reason);
    blocked = taken;
    // The listing stands where a walk row by row leaves it: past the last row, or on the first
    // contact not blocked.
    if (blocked == count)
        listing.last();
    else
        listing.moveTo(blocked + 1);
    result.counts = {{u"bloqueados"_s, static_cast<qint64>(blocked)}};
    return result;
}

bool unblockSelected(store::ContactStore &store, common::Dialogs &dialogs)
{
    requireListing(store);
    if (store.listing.isEmpty())
        throw store::DbError(store::emptyDataSetMessage());
    const QString email = store.listing.text(u"EMAIL"_s);
    if (!dialogs.confirm(u"Desbloquear o contato %1?"_s.arg(email)))
        return false;
    store.unblockContact();
    return true;
}

bool editEmail(store::ContactStore &store, common::Dialogs &dialogs, const QString &suggested)
{
    const std::optional<QString> answer = dialogs.input(
        u"Informe email:"_s, u"Email:"_s, suggested.isEmpty() ? store.contactRow.text(u"EMAIL"_s) : suggested);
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

namespace {

// Lines that go to the server in one statement.
constexpr int kImportGroup = 200;

// The statement that applies up to kImportGroup lines (parameters L1 on, N of them given) in their
// order, as the look-up and insert of each line in turn would: each line's letter in R says whether
// it was added (A), listed already (L) or refused by the server (D), which undoes that line alone.
const QString &importGroupStatement()
{
    static const QString text = [] {
        const QString type = u"type of column CMP_EMAILS_BLOCKLIST.EMAILBLOQUEADO"_s;
        QStringList params{u"N integer = ?"_s};
        QString body;
        for (int i = 1; i <= kImportGroup; ++i) {
            params << u"L%1 %2 = ?"_s.arg(i).arg(type);
            body += u"if (N >= %1) then R = R || P(L%1);\n"_s.arg(i);
        }
        return u"execute block (%1)\nreturns (R varchar(%2)) as\n"
               "declare function P(L %3) returns char(1) as\n"
               "begin\n"
               "  if (exists(select 1 from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = :L)) then return 'L';\n"
               "  insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (:L);\n"
               "  return 'A';\n"
               "  when any do return 'D';\n"
               "end\n"
               "begin\n"
               "R = '';\n%4"
               "suspend;\n"
               "end"_s.arg(params.join(u", "_s)).arg(kImportGroup).arg(type, body);
    }();
    return text;
}

void count(ImportResult &result, QChar outcome)
{
    if (outcome == u'A')
        ++result.added;
    else if (outcome == u'L')
        ++result.listed;
    else
        ++result.discarded;
}

// One line with a look-up and an insert of its own.
QChar applyLine(store::Database &db, const QString &line)
{
    // One indexed look-up per line on the key, not a scan of the list.
    store::Statement &lookup = db.prepare(u"select 1 from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = ?"_s);
    store::Statement &insert = db.prepare(u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)"_s);
    try {
        store::Row found;
        auto cursor = lookup.open({line});
        const bool listed = cursor->fetch(found);
        cursor->close();
        if (listed)
            return u'L';
        insert.execute({line});
        return u'A';
    } catch (const store::DbError &e) {
        // A line the database refuses (too long for the column, say) is dropped; a lost
        // connection ends the import.
        if (e.isConnectionLost())
            throw;
        return u'D';
    }
}

// Applies a group of lines in one round trip, counting each.
void applyGroup(store::Database &db, const QStringList &lines, ImportResult &result)
{
    store::Statement &group = db.prepare(importGroupStatement());
    QStringList sent;
    for (const QString &line : lines) {
        // The empty text stands for null, which the key column refuses; a text longer than the
        // column fails before it reaches the server.
        if (line.isEmpty() || !group.takesText(1, line))
            ++result.discarded;
        else
            sent << line;
    }
    if (sent.isEmpty())
        return;
    store::Row params;
    params << static_cast<int>(sent.size());
    for (const QString &line : std::as_const(sent))
        params << line;
    while (params.size() <= kImportGroup)
        params << QVariant();
    QString outcomes;
    try {
        store::Row row;
        auto cursor = group.open(params);
        if (cursor->fetch(row))
            outcomes = row.at(0).toString();
        cursor->close();
    } catch (const store::DbError &e) {
        if (e.isConnectionLost())
            throw;
        // Refused whole, which undid all of it: line by line then, each refusal its own.
        for (const QString &line : std::as_const(sent))
            outcomes += applyLine(db, line);
    }
    for (const QChar outcome : std::as_const(outcomes))
        count(result, outcome);
}

} // namespace

ImportResult importLines(store::Database &db, const QStringList &lines, common::ProgressBar &bar,
                         common::EventPump &events, const std::optional<store::FileIdentity> &file, int commitLines)
{
    std::optional<store::FileLedger> ledger;
    ImportResult result;
    const qint64 total = lines.size();
    if (file) {
        ledger.emplace(db);
        ledger->requireTable();
        result.resumedAfter = std::min(ledger->linesDone(*file), total);
    }
    // A statement the server cannot prepare ends the import before its first line.
    db.prepare(importGroupStatement());
    common::ProgressLine progress(events, u"Block list"_s, total);
    // Lines an earlier import committed are passed over at once.
    bar.setPosition(bar.position() + static_cast<int>(result.resumedAfter));
    progress.update(result.resumedAfter);

    // The lines up to `applied` and the ledger's record of them become durable together.
    auto commit = [&](qint64 applied) {
        if (ledger) {
            if (applied == total)
                ledger->forget(*file);
            else
                ledger->record(*file, applied);
        }
        db.commitRetaining();
    };

    // Lines are taken one by one at the stop points and sent in groups: a group goes before the
    // next commit and before a stop ends the import, so both still fall after a whole line.
    QStringList pending;
    auto apply = [&] {
        applyGroup(db, pending, result);
        pending.clear();
    };
    qint64 taken = result.resumedAfter;
    qint64 sinceCommit = 0;
    while (taken < total) {
        if (!events.keepGoing()) {
            result.stopped = true;
            break;
        }
        bar.step();
        progress.add();
        pending << lines.at(taken);
        ++taken;
        const bool commitDue = ++sinceCommit == commitLines && taken < total;
        if (commitDue || pending.size() == kImportGroup)
            apply();
        if (commitDue) {
            commit(taken);
            sinceCommit = 0;
        }
    }
    // The end, or a stop: what was done is kept, and a later import of the file goes on from here.
    apply();
    commit(taken);
    return result;
}

QString importSummary(const ImportResult &result, qint64 total, qint64 contactsOnList)
{
    using common::plural;
    const qint64 done = result.resumedAfter + result.added + result.listed + result.discarded;
    QString text = result.stopped ? u"Importação interrompida na linha %1 de %2"_s.arg(done).arg(total)
                                  : u"Importação concluída: %1"_s.arg(plural(total, u"linha lida"_s, u"linhas lidas"_s));
    text += u"; %1, %2, %3"_s.arg(plural(result.added, u"endereço incluído na lista"_s, u"endereços incluídos na lista"_s),
                                  plural(result.listed, u"já estava na lista"_s, u"já estavam na lista"_s),
                                  plural(result.discarded, u"recusado"_s, u"recusados"_s));
    if (result.resumedAfter > 0)
        text += u"; %1 por uma importação anterior deste arquivo"_s.arg(
            plural(result.resumedAfter, u"linha já tinha sido aplicada"_s, u"linhas já tinham sido aplicadas"_s));
    if (contactsOnList >= 0)
        text += u"; "_s + plural(contactsOnList, u"contato da base está na lista"_s, u"contatos da base estão na lista"_s);
    if (result.stopped)
        text += u"; importe o mesmo arquivo de novo para continuar"_s;
    return text;
}

ImportResult importFile(store::ContactStore &store, common::Dialogs &dialogs, common::LogMemo &memo,
                        common::ProgressBar &bar, common::EventPump &events, int commitLines)
{
    const QString path = dialogs.openFile();
    if (path.isEmpty())
        return {};
    store::FileIdentity identity = store::FileLedger::identify(path, events);
    const QStringList lines = readTextLines(path, store.db.codePage());
    // The ledger knows the file by the content its lines were read from.
    if (store::FileLedger::identify(path, events).sha256 != identity.sha256)
        throw common::Error(u"O arquivo \"%1\" mudou enquanto era lido; importe-o de novo"_s.arg(path));
    // Known apart from a script file or a statistics table of the same name.
    identity.name.prepend(u"blocklist/"_s);
    memo.setLines(lines);
    bar.setPosition(0);
    bar.setMaximum(static_cast<int>(lines.size()));
    store.db.ensureConnection();
    ImportResult result = importLines(store.db, lines, bar, events, identity, commitLines);
    const qint64 contactsOnList =
        store.db.queryValue(u"select count(*) from CMP_EMAILS where "_s + store::onBlockListCondition()).toLongLong();
    const QString summary = importSummary(result, lines.size(), contactsOnList);
    memo.append(summary);
    if (result.stopped)
        memo.append(common::stoppedByOperatorText());
    // Kept in view until the next job, whichever tab the operator goes to.
    result.ending.summary = summary;
    result.ending.end = result.stopped ? common::JobEnd::Stopped : common::JobEnd::Completed;
    result.ending.counts = {{u"incluídos"_s, result.added}, {u"já na lista"_s, result.listed},
                            {u"descartados"_s, result.discarded}};
    return result;
}

} // namespace blocklist
