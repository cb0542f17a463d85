/*
 * Marks contacts as blocked and keeps the block list in step with them, and answers which
 * addresses are on that list. Addresses are matched through one key, trimmed and lower case, while
 * the list itself receives spellings that keep their letter case. One path blocks many addresses
 * in a single pass over the contacts; another blocks one contact after a refusal and records the
 * server's reply. Neither issues a commit, so ending the transaction is left to the caller.
 */
#include <store/blockaddress.h>
#include <store/owntables.h>
#include <store/schema.h>

#include <QList>

#include <utility>

using namespace Qt::StringLiterals;

namespace store {

namespace {

// Stored text compares without its trailing blanks.
QString withoutTrailingBlanks(QString text)
{
    while (text.endsWith(u' '))
        text.chop(1);
    return text;
}

} // namespace

QString addressKey(const QString &address)
{
    return trimmed(address).toLower();
}

namespace {

// Called once per row or statement in the long loops; a null pump makes it do nothing.
void pace(common::EventPump *events)
{
    if (events)
        events->keepGoing();
}

} // namespace

void blockAddresses(Database &db, const QHash<QString, int> &reasons, common::EventPump *events)
{
    if (reasons.isEmpty())
        return;
    // Spellings that share a key collapse into one entry, and the one inserted last supplies the
    // address and the reason.
    QHash<QString, std::pair<QString, int>> byKey; // key -> address as given, reason
    for (auto it = reasons.cbegin(); it != reasons.cend(); ++it)
        byKey.insert(addressKey(it.key()), {it.key(), it.value()});

    // EMAIL has no index of its own: one pass over the contacts finds every row to mark and every
    // stored spelling, and the rows are then changed by their key.
    QList<std::pair<Row, int>> marks;
    QHash<QString, QStringList> spellings;
    Row row;
    auto contacts = db.prepare(u"select CNPJ, EMAIL from CMP_EMAILS"_s).open();
    while (contacts->fetch(row)) {
        pace(events);
        const QString email = row.at(1).toString();
        const auto found = byKey.constFind(addressKey(email));
        if (found == byKey.cend())
            continue;
        // The CNPJ and EMAIL are kept exactly as read, so the later update finds the same row.
        marks.append({Row{row.at(0), row.at(1)}, found.value().second});
        QStringList &list = spellings[found.key()];
        const QString spelling = withoutTrailingBlanks(email);
        if (!list.contains(spelling))
            list << spelling;
    }
    contacts->close();

    Statement &lookup = db.prepare(u"select 1 from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = ?"_s);
    Statement &insert = db.prepare(u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)"_s);
    for (auto it = byKey.cbegin(); it != byKey.cend(); ++it) {
        // A key no contact holds falls back to the address as given, so it is listed even without
        // a contact.
        const QStringList listed = spellings.value(it.key(), {it.value().first});
        for (const QString &address : listed) {
            pace(events);
            auto cursor = lookup.open({address});
            const bool present = cursor->fetch(row);
            cursor->close();
            if (!present)
                insert.execute({address});
        }
    }

    Statement &mark =
        db.prepare(u"update CMP_EMAILS set BLOQUEIAENVIO = 'S', MOTIVOBLOQUEIO = ? where CNPJ = ? and EMAIL = ?"_s);
    for (const auto &[key, reason] : std::as_const(marks)) {
        pace(events);
        mark.execute({reason, key.at(0), key.at(1)});
    }
}

void blockRefused(Database &db, const QString &cnpj, const QString &email, int reason, const RefusalBlock &why)
{
    // Comes before the first write, so a base lacking the step throws with nothing marked.
    requireStep(db, step::kRefusalBlocks);
    db.prepare(u"update CMP_EMAILS set BLOQUEIAENVIO = 'S', MOTIVOBLOQUEIO = ? where CNPJ = ? and EMAIL = ?"_s)
        .execute({reason, cnpj, email});
    const QString listed = withoutTrailingBlanks(trimmed(email));
    // The check ignores letter case, so an address listed under another spelling gets no second
    // row.
    if (!listedKeysAmong(db, {listed}).contains(addressKey(listed)))
        db.prepare(u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)"_s).execute({listed});
    // Matching on the key keeps one row per address, and a later refusal overwrites the earlier. A
    // ledger id of 0 is stored as null.
    db.prepare(u"update or insert into CMP_BLOQUEIOS_RECUSAS (EMAIL, RESPOSTA, CODIGO, EM, ENVIO) values (?, ?, ?, ?, ?) "
               "matching (EMAIL)"_s)
        .execute({addressKey(email).toUtf8(), utf8Column(why.reply, 1000), why.code.toUtf8(), why.at,
                  why.ledgerId ? QVariant(why.ledgerId) : QVariant()});
}

QSet<QString> blockListLowerCase(Database &db, common::EventPump *events)
{
    QSet<QString> out;
    auto cursor = db.prepare(u"select EMAILBLOQUEADO from CMP_EMAILS_BLOCKLIST"_s).open();
    Row row;
    while (cursor->fetch(row)) {
        out.insert(addressKey(row.at(0).toString()));
        pace(events);
    }
    cursor->close();
    return out;
}

QString onBlockListCondition()
{
    // The outer query must name CMP_EMAILS without an alias, because the subquery refers to it by
    // that name.
    return u"exists (select 1 from CMP_EMAILS_BLOCKLIST B where lower(trim(B.EMAILBLOQUEADO)) = "
           "lower(trim(CMP_EMAILS.EMAIL)))"_s;
}

QSet<QString> listedKeysAmong(Database &db, const QStringList &addresses)
{
    constexpr qsizetype kBatch = 100;
    QSet<QString> found;
    QStringList keys;
    for (const QString &a : addresses) {
        const QString key = addressKey(a);
        if (!key.isEmpty() && !keys.contains(key))
            keys << key;
    }
    // 250 distinct keys take three queries, of 100, 100 and 50 parameters; no keys means no query.
    for (qsizetype at = 0; at < keys.size(); at += kBatch) {
        const QStringList part = keys.mid(at, kBatch);
        QStringList marks(part.size(), u"?"_s);
        Row params;
        for (const QString &k : part)
            params << k;
        const QList<Row> rows = db.queryAll(u"select EMAILBLOQUEADO from CMP_EMAILS_BLOCKLIST where "
                                            "lower(trim(EMAILBLOQUEADO)) in (%1)"_s.arg(marks.join(u", "_s)),
                                            params);
        for (const Row &r : rows)
            found.insert(addressKey(r.at(0).toString()));
    }
    return found;
}

} // namespace store
