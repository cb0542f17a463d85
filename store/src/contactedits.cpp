#include <store/contactstore.h>
#include <store/blockaddress.h>
#include <store/owntables.h>

using namespace Qt::StringLiterals;

namespace store {

namespace {

// Posts a view's pending change; a refused one is cancelled so nothing of it stays pending.
void postOrCancel(LinkedView &view)
{
    try {
        view.post();
    } catch (...) {
        view.cancel();
        throw;
    }
}

void setAndPost(LinkedView &view, const QList<std::pair<QString, QVariant>> &values)
{
    view.edit();
    try {
        for (const auto &[field, value] : values)
            view.setValue(field, value);
    } catch (...) {
        view.cancel();
        throw;
    }
    postOrCancel(view);
}

// The contact's own row as the listing read it: edits go to it only while it still exists.
bool contactRowExists(const ContactStore &s)
{
    if (!s.listing.isOpen())
        throw DbError(closedDataSetMessage());
    if (s.listing.isEmpty())
        throw DbError(emptyDataSetMessage());
    return !s.contactRow.isEmpty();
}

} // namespace

ContactStore::SendRecord ContactStore::recordSend(const QDate &day)
{
    SendRecord record;
    record.listingRow = listing.recNo() - 1;
    listing.markChanged(record.listingRow);
    record.campaign = listing.value(u"CALC_CAMPANHA"_s);
    record.listedEmail = listing.text(u"EMAIL"_s);
    if (contactRowExists(*this)) {
        record.previousStamp = contactRow.value(u"DATA_ULT_ENV"_s);
        record.contactCnpj = contactRow.value(u"CNPJ"_s);
        record.contactEmail = contactRow.value(u"EMAIL"_s);
        setAndPost(contactRow, {{u"DATA_ULT_ENV"_s, day}});
        record.stamped = true;
    }
    try {
        setAndPost(campaignLog, {{u"CAMAPNHA"_s, record.campaign},
                                {u"EMAIL"_s, record.listedEmail},
                                {u"DATA_ENVIO"_s, day}});
    } catch (...) {
        // Half a record would skip the contact without a log row: the stamp goes back too.
        if (record.stamped) {
            try {
                setAndPost(contactRow, {{u"DATA_ULT_ENV"_s, record.previousStamp}});
            } catch (...) {
            }
        }
        throw;
    }
    return record;
}

void ContactStore::undoSend(const SendRecord &record)
{
    db.prepare(u"delete from CMP_EMAILS_CAMPANHAS where CAMAPNHA = ? and EMAIL = ? rows 1"_s)
        .execute({record.campaign, record.listedEmail});
    if (record.stamped)
        db.prepare(u"update CMP_EMAILS set DATA_ULT_ENV = ? where CNPJ = ? and EMAIL = ?"_s)
            .execute({record.previousStamp, record.contactCnpj, record.contactEmail});
    listing.markChanged(record.listingRow);
    campaignLog.follow();
    contactRow.follow();
}

bool ContactStore::markBlocked(int reason)
{
    if (!contactRowExists(*this))
        return false;
    listing.markChanged(listing.recNo() - 1);
    setAndPost(contactRow, {{u"BLOQUEIAENVIO"_s, u"S"_s},
                            {u"MOTIVOBLOQUEIO"_s, reason}});
    return true;
}

bool ContactStore::blockContact(int reason)
{
    if (!markBlocked(reason)) {
        const QString email = listing.text(u"EMAIL"_s);
        db
            .prepare(u"update or insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?) "
                     "matching (EMAILBLOQUEADO)"_s)
            .execute({email.isEmpty() ? QVariant() : QVariant(email)});
        return false;
    }
    setAndPost(blockListRow, {{u"EMAILBLOQUEADO"_s, contactRow.text(u"EMAIL"_s)}});
    return true;
}

namespace {

// Blocks up to kBlockGroup listed contacts (parameters C1, E1 on, N of them given) with reason M, in
// their order, as blockContact would each: the contact's own row marked and its address listed once,
// or only the listed address when its row is gone; R holds 1 or 0 for each. The empty address, which
// blockContact refuses to list, fails the whole statement (and so does one of blanks alone, which
// nullif takes for it; blockContact then lists that one).
const QString &blockGroupStatement()
{
    static const QString text = [] {
        const QString cnpj = u"type of column CMP_EMAILS.CNPJ"_s;
        const QString email = u"type of column CMP_EMAILS.EMAIL"_s;
        QStringList params{u"M integer = ?"_s, u"N integer = ?"_s};
        QString body;
        for (int i = 1; i <= ContactStore::kBlockGroup; ++i) {
            params << u"C%1 %2 = ?"_s.arg(i).arg(cnpj) << u"E%1 %2 = ?"_s.arg(i).arg(email);
            body += u"if (N >= %1) then R = R || B(C%1, E%1, M);\n"_s.arg(i);
        }
        return u"execute block (%1)\nreturns (R varchar(%2)) as\n"
               "declare function B(C %3, E %4, M integer) returns char(1) as\n"
               "declare X %4;\n"
               "begin\n"
               "  update CMP_EMAILS set BLOQUEIAENVIO = 'S', MOTIVOBLOQUEIO = :M where CNPJ = :C and EMAIL = :E\n"
               "    returning EMAIL into :X;\n"
               "  if (row_count = 0) then\n"
               "  begin\n"
               "    update or insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (nullif(:E, ''))\n"
               "      matching (EMAILBLOQUEADO);\n"
               "    return '0';\n"
               "  end\n"
               "  if (not exists(select 1 from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = :X)) then\n"
               "    insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (nullif(:X, ''));\n"
               "  return '1';\n"
               "end\n"
               "begin\n"
               "R = '';\n%5"
               "suspend;\n"
               "end"_s.arg(params.join(u", "_s))
            .arg(ContactStore::kBlockGroup)
            .arg(cnpj, email, body);
    }();
    return text;
}

} // namespace

void ContactStore::blockListedRows(int first, int count, int reason)
{
    if (count <= 0)
        return;
    const int cnpjAt = listing.fieldIndex(u"CNPJ"_s);
    const int emailAt = listing.fieldIndex(u"EMAIL"_s);
    Statement &group = db.prepare(blockGroupStatement());
    for (int at = first; at < first + count; at += kBlockGroup) {
        const int n = std::min(kBlockGroup, first + count - at);
        QString marked;
        if (cnpjAt >= 0 && emailAt >= 0) {
            Row params{reason, n};
            for (int i = at; i < at + n; ++i)
                params << listing.rowAt(i).at(cnpjAt) << listing.rowAt(i).at(emailAt);
            while (params.size() < 2 + 2 * kBlockGroup)
                params << QVariant();
            try {
                auto cursor = group.open(params);
                Row row;
                if (cursor->fetch(row))
                    marked = row.at(0).toString();
                cursor->close();
            } catch (const DbError &e) {
                if (e.isConnectionLost())
                    throw;
            }
        }
        if (marked.size() == n) {
            for (int i = 0; i < n; ++i) {
                if (marked.at(i) == u'1')
                    listing.markChanged(at + i);
            }
            continue;
        }
        // Refused whole, which undid all of it: contact by contact then.
        for (int i = at; i < at + n; ++i) {
            listing.moveTo(i + 1);
            blockContact(reason);
        }
    }
}

void ContactStore::unblockContact()
{
    const bool ownRow = contactRowExists(*this);
    const QString email = ownRow ? contactRow.text(u"EMAIL"_s) : listing.text(u"EMAIL"_s);
    // One statement, so the marks and the block-list row go together or not at all.
    db
        .prepare(u"execute block (E varchar(100) = ?) as begin "
                 "update CMP_EMAILS set BLOQUEIAENVIO = null, MOTIVOBLOQUEIO = null where EMAIL = :E; "
                 "delete from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = :E; end"_s)
        .execute({email});
    // The reply that blocked it goes with the block.
    if (tableExists(db, u"CMP_BLOQUEIOS_RECUSAS"_s))
        db.prepare(u"delete from CMP_BLOQUEIOS_RECUSAS where EMAIL = ?"_s).execute({addressKey(email).toUtf8()});
    listing.markChanged(listing.recNo() - 1);
    contactRow.follow();
    blockListRow.follow();
}

void ContactStore::changeEmail(const QString &email)
{
    if (!contactRowExists(*this))
        throw DbError(u"O contato %1 não existe mais na base (o endereço foi alterado ou o contato apagado); "
                      "filtre de novo"_s.arg(listing.text(u"EMAIL"_s)));
    setAndPost(contactRow, {{u"EMAIL"_s, email}});
    listing.markChanged(listing.recNo() - 1, email);
}

} // namespace store
