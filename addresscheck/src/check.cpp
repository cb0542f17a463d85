/*
 * Runs the address check as one job and reads back what it kept. checkAddresses gathers the
 * distinct fields, surveys them for domains and case duplicates, fills a table of domain answers
 * from the base and from DNS, and only then judges each field from those results. Judging touches
 * neither the base nor the network. Answers and verdicts are committed in batches on the caller's
 * connection, so a stop keeps the batches already done. A field without a problem has no verdict
 * row, and both the writing and the reading side rely on that.
 */
#include <addresscheck/check.h>

#include <addresscheck/address.h>
#include <addresscheck/domains.h>
#include <store/lentcall.h>
#include <store/owntables.h>
#include <store/schema.h>

#include "letters.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace addresscheck {

namespace {

const QString kVerdictTable = u"CMP_EMAILS_VERIFICACAO"_s;
// Statements between two commits of the results.
constexpr int kCommitEvery = 500;

// Orders the problems for judgeField, which keeps the highest. The order is that of judgeAddress's
// tests, and the two must change together. The letters in the base carry no order.
int rank(AddressProblem p)
{
    switch (p) {
    case AddressProblem::Invalid: return 5;
    // The suggestion says what to do; a mistyped domain rarely exists.
    case AddressProblem::Typo: return 4;
    case AddressProblem::NoMailServer: return 3;
    case AddressProblem::Role: return 2;
    case AddressProblem::CaseDuplicate: return 1;
    case AddressProblem::None: break;
    }
    return 0;
}

// Tests run from the highest rank down and the first hit returns, so one address yields its most
// serious problem. Domain answers are looked up by the lower-case domain, duplicates by the whole
// address in lower case.
FieldVerdict judgeAddress(const QString &address, const QHash<QString, DomainAnswer> &domains,
                          const QSet<QString> &caseDuplicates)
{
    const std::optional<AddressParts> parts = parseAddress(address);
    if (!parts)
        return {AddressProblem::Invalid, {}};
    // A domain with no answer leaves verdict empty. This also covers address literals, which
    // survey does not list for lookup.
    const auto answer = domains.constFind(parts->domain);
    const std::optional<DomainVerdict> verdict =
        answer == domains.constEnd() ? std::nullopt : std::optional(answer->verdict);
    // A domain with mail servers of its own is somebody's, however close to a provider's it is.
    if (!parts->literal && verdict != DomainVerdict::MailServers) {
        // This stands before the mail server test, so "gmial.com" with no such domain is reported
        // as a slip, with "gmail.com" suggested. A domain with only an address record, or one left
        // unverified, is held to be a slip as well.
        if (const QString provider = providerOneEditAway(parts->domain); !provider.isEmpty())
            return {AddressProblem::Typo, provider};
    }
    // An unverified answer is not a refusal: a time-out alone never marks an address.
    if (verdict && acceptsNoMail(*verdict))
        return {AddressProblem::NoMailServer, {}};
    if (isRoleAddress(*parts))
        return {AddressProblem::Role, {}};
    if (caseDuplicates.contains(address.toLower()))
        return {AddressProblem::CaseDuplicate, {}};
    return {};
}

} // namespace

AddressProblem problemFromLetter(QChar letter)
{
    // None is not in the list, so a null, blank or unknown letter falls through to it.
    for (AddressProblem p : {AddressProblem::Invalid, AddressProblem::NoMailServer, AddressProblem::Typo,
                             AddressProblem::Role, AddressProblem::CaseDuplicate}) {
        if (letter == QLatin1Char(static_cast<char>(p)))
            return p;
    }
    return AddressProblem::None;
}

// Goes once over all the fields before any is judged, because two spellings of an address may
// stand at opposite ends of the list. Domains keep the order in which they are first met.
FieldsSurvey survey(const QStringList &fields)
{
    FieldsSurvey out;
    QSet<QString> domains;
    QHash<QString, QString> firstSpelling; // lower case -> the first spelling seen
    for (const QString &field : fields) {
        for (const QString &address : addressesOfField(field)) {
            const std::optional<AddressParts> parts = parseAddress(address);
            // Text that does not parse adds neither a domain nor a spelling; judgeAddress will
            // call it invalid.
            if (!parts)
                continue;
            // A literal has no name to ask DNS for, but its address still takes part in the search
            // for duplicates below.
            if (!parts->literal && !domains.contains(parts->domain)) {
                domains.insert(parts->domain);
                out.domains.append(parts->domain);
            }
            const QString lower = address.toLower();
            const auto seen = firstSpelling.constFind(lower);
            if (seen == firstSpelling.constEnd())
                firstSpelling.insert(lower, address);
            else if (*seen != address)
                out.caseDuplicates.insert(lower);
        }
    }
    return out;
}

FieldVerdict judgeField(const QString &field, const QHash<QString, DomainAnswer> &domains,
                        const QSet<QString> &caseDuplicates)
{
    const QStringList addresses = addressesOfField(field);
    // A field from which no address can be read is invalid as a whole, and is not passed over as
    // having no problem.
    if (addresses.isEmpty())
        return {AddressProblem::Invalid, {}};
    FieldVerdict worst;
    for (const QString &address : addresses) {
        FieldVerdict v = judgeAddress(address, domains, caseDuplicates);
        // Strictly greater, so among equals the first stays: with two slips in a field, the
        // suggestion is the first one's. A field with a role mailbox and a slip, ranks 2 and 4, is
        // reported as a slip.
        if (rank(v.problem) > rank(worst.problem))
            worst = std::move(v);
    }
    return worst;
}

QHash<QString, FieldVerdict> keptVerdicts(store::Database &db)
{
    QHash<QString, FieldVerdict> out;
    if (!store::tableExists(db, kVerdictTable))
        return out;
    // The suggestion is fetched as raw octets for utf8Text to decode, matching the utf8Column that
    // wrote it. EMAIL is read as it is, because it is the key callers compare with the contact's
    // field.
    const auto rows = db.queryAll(
        u"select EMAIL, PROBLEMA, cast(SUGESTAO as varchar(255) character set octets) from CMP_EMAILS_VERIFICACAO"_s);
    for (const store::Row &r : rows)
        out.insert(r.value(0).toString(), {problemFromLetter(letterOf(r.value(1))), store::utf8Text(r.value(2))});
    return out;
}

void ProblemCounts::add(AddressProblem p, int n)
{
    // None is counted nowhere, so the fields without a problem are the total less the sum of the
    // five counts.
    switch (p) {
    case AddressProblem::Invalid: invalid += n; break;
    case AddressProblem::NoMailServer: noMailServer += n; break;
    case AddressProblem::Typo: typo += n; break;
    case AddressProblem::Role: role += n; break;
    case AddressProblem::CaseDuplicate: caseDuplicate += n; break;
    case AddressProblem::None: break;
    }
}

int ProblemCounts::of(AddressProblem p) const
{
    switch (p) {
    case AddressProblem::Invalid: return invalid;
    case AddressProblem::NoMailServer: return noMailServer;
    case AddressProblem::Typo: return typo;
    case AddressProblem::Role: return role;
    case AddressProblem::CaseDuplicate: return caseDuplicate;
    case AddressProblem::None: break;
    }
    return 0;
}

std::optional<ListedProblems> listedProblems(store::Database &db, const QString &listingSql, common::EventPump &events)
{
    ListedProblems out;
    const QString domains = u"CMP_DOMINIOS"_s;
    // Asked of the domains and not of the verdicts: a check that found no problem leaves the
    // verdict table empty, yet it did run.
    out.everChecked = store::tableExists(db, domains) &&
                      !db.queryValue(u"select first 1 1 from CMP_DOMINIOS"_s).isNull();
    // The zero counts returned here mean different things, and everChecked tells them apart: never
    // checked, or checked with no verdict table to count from.
    if (!out.everChecked || !store::tableExists(db, kVerdictTable))
        return out;
    // Counted per contact: a field two contacts share counts twice, as the send reaches both.
    const QString sql = u"select V.PROBLEMA, count(*) from (%1) L join CMP_EMAILS_VERIFICACAO V on V.EMAIL = L.EMAIL "
                        "group by V.PROBLEMA"_s.arg(listingSql);
    QList<store::Row> rows;
    // The lambda fills rows by reference, so they are read only after runBeside has returned true.
    // On false the counts would mean nothing, hence nullopt and not zeros.
    if (!store::runBeside(db, events, [&] { rows = db.queryAll(sql); }))
        return std::nullopt;
    for (const store::Row &r : rows)
        out.contacts.add(problemFromLetter(letterOf(r.value(0))), r.value(1).toInt());
    return out;
}

namespace {

// The fields to check, once each, in the order they come.
std::optional<QStringList> readFields(AddressCheckContext &c)
{
    QStringList fields;
    QSet<QString> seen;
    const auto take = [&](const QString &field) {
        if (!seen.contains(field)) {
            seen.insert(field);
            fields.append(field);
        }
    };
    if (c.listing) {
        store::Listing &l = *c.listing;
        // A listing may hold only part of its records so far. All are fetched before the loop
        // below, which goes by recordCount; a stop is asked for between blocks of 4096.
        while (!l.allFetched()) {
            if (!c.events.keepGoing())
                return std::nullopt;
            l.fetchMore(4096);
        }
        const int email = l.fieldIndex(u"EMAIL"_s);
        for (int i = 0; i < l.recordCount(); ++i)
            take(l.valueAt(i, email).toString());
        return fields;
    }
    // The condition brings its own " where", so it is appended as it stands and takes the place of
    // the default one.
    const QString where = c.condition.isEmpty() ? u" where EMAIL is not null"_s : c.condition;
    const auto statement = c.db.prepareOwned(u"select EMAIL from CMP_EMAILS"_s + where);
    const auto cursor = statement->open();
    store::Row row;
    for (int n = 0; cursor->fetch(row); ++n) {
        // Also true at n = 0, so a stop already asked for is seen before the first row is taken.
        if (n % 4096 == 0 && !c.events.keepGoing())
            return std::nullopt;
        take(row.value(0).toString());
    }
    return fields;
}

// Looks up the domains the base does not know yet; keeps each answer. False when stopped.
bool lookUpDomains(AddressCheckContext &c, const QStringList &all, QHash<QString, DomainAnswer> &known,
                   CheckCounts &counts)
{
    // One moment serves both for judging the kept answers' age and for stamping the new ones,
    // however long the lookups take.
    const QDateTime now = c.clock();
    known = keptAnswers(c.db, now);
    QStringList ask;
    // A kept time-out counts as known while it still holds, so a check repeated within the hour
    // does not ask that domain again.
    std::copy_if(all.begin(), all.end(), std::back_inserter(ask), [&](const QString &d) { return !known.contains(d); });
    counts.asked = static_cast<int>(ask.size());
    c.bar.setMaximum(counts.asked);
    c.bar.setPosition(0);
    common::ProgressLine progress(c.events, u"Verificação de endereços"_s, counts.asked);
    // Built even when there is nothing to ask, so a bad server setting throws here in any case.
    DomainResolver resolver(c.dns);
    int answered = 0;
    const bool done = resolver.lookUp(
        ask,
        [&](const QString &domain, const DomainAnswer &a) {
            known.insert(domain, a);
            // Each answer is written as it comes, before the run is over. With 1200 answers,
            // commits fall at 500 and 1000, and the one after the lookups takes the last 200.
            keepAnswer(c.db, domain, a, now);
            c.bar.setPosition(++answered);
            progress.add();
            if (answered % kCommitEvery == 0)
                c.db.commitRetaining();
        },
        [&] { return c.events.keepGoing(); });
    // Runs after a stop as well: the answers already told are kept, and the next check need not
    // ask for them.
    c.db.commitRetaining();
    return done;
}

// Replaces the kept verdicts of the fields checked. False when stopped.
bool keepVerdicts(AddressCheckContext &c, const QStringList &fields, const QHash<QString, FieldVerdict> &verdicts)
{
    const QDateTime now = c.clock();
    QSet<QString> before;
    // A check of part of the contacts may touch only the rows of its own fields. Their earlier
    // keys are read so that a delete is sent only where a row exists. A check of the whole base
    // empties the table and needs no such set.
    if (c.listing || !c.condition.isEmpty()) {
        const QHash<QString, FieldVerdict> kept = keptVerdicts(c.db);
        for (auto it = kept.begin(); it != kept.end(); ++it)
            before.insert(it.key());
    } else {
        c.db.execute(u"delete from CMP_EMAILS_VERIFICACAO"_s);
    }
    int statements = 0;
    const auto step = [&] {
        // Counts statements and not fields, since a field without a problem or an old row sends
        // none. A stop is asked for only just after a commit, so what was written up to then
        // stays.
        if (++statements % kCommitEvery == 0) {
            c.db.commitRetaining();
            return c.events.keepGoing();
        }
        return true;
    };
    for (const QString &field : fields) {
        const auto v = verdicts.constFind(field);
        // Absence from verdicts means the field was judged and has no problem.
        if (v == verdicts.constEnd()) {
            if (before.contains(field)) {
                c.db.prepare(u"delete from CMP_EMAILS_VERIFICACAO where EMAIL = ?"_s).execute({field});
                if (!step())
                    return false;
            }
            continue;
        }
        // A field longer than the contact table's column is not a contact's.
        c.db.prepare(u"UPDATE OR INSERT INTO CMP_EMAILS_VERIFICACAO (EMAIL, PROBLEMA, SUGESTAO, VERIFICADO_EM) "
                     "VALUES (?, ?, ?, ?) MATCHING (EMAIL)"_s)
            .execute({field.left(100), letterText(static_cast<char>(v->problem)),
                      v->suggestion.isEmpty() ? QVariant() : QVariant(store::utf8Column(v->suggestion, 255)), now});
        if (!step())
            return false;
    }
    // Takes the statements after the last full batch.
    c.db.commitRetaining();
    return true;
}

// The part of the summary common to both endings; the number of fields is added by ended, for a
// completed check only.
QString countsText(const CheckCounts &c)
{
    const ProblemCounts &n = c.problems;
    return u"%1 (%2 consultados), %3, %4, %5, %6, %7, %8"_s.arg(
        common::plural(c.domains, u"domínio"_s, u"domínios"_s), QString::number(c.asked),
        common::plural(n.noMailServer, u"sem servidor de e-mail"_s, u"sem servidor de e-mail"_s),
        common::plural(n.typo, u"possível erro de digitação"_s, u"possíveis erros de digitação"_s),
        common::plural(n.role, u"endereço de função"_s, u"endereços de função"_s),
        common::plural(n.caseDuplicate, u"repetido em outra caixa"_s, u"repetidos em outra caixa"_s),
        common::plural(n.invalid, u"inválido"_s, u"inválidos"_s),
        common::plural(c.unverified, u"domínio não verificado"_s, u"domínios não verificados"_s));
}

// Builds the outcome for every way out of the job, so a stopped one still reports the counts
// reached.
CheckOutcome ended(common::JobEnd end, const CheckCounts &n, common::StatusText &status)
{
    CheckOutcome out;
    out.counts = n;
    common::JobResult &r = out.ending;
    r.end = end;
    const QString what = common::plural(n.fields, u"endereço verificado"_s, u"endereços verificados"_s);
    r.summary = end == common::JobEnd::Stopped ? u"Verificação interrompida: "_s + countsText(n)
                                               : u"Verificação concluída: "_s + what + u"; "_s + countsText(n);
    // Only the address is stored: the status object must outlive the use of the result.
    r.status = &status;
    r.statusAfterBox = end == common::JobEnd::Stopped ? u"...Verificação interrompida"_s : u"...Endereços verificados"_s;
    r.counts = {{u"endereços"_s, n.fields},          {u"domínios"_s, n.domains},
                {u"consultados"_s, n.asked},         {u"não verificados"_s, n.unverified},
                {u"sem servidor"_s, n.problems.noMailServer}, {u"possível erro"_s, n.problems.typo},
                {u"função"_s, n.problems.role},               {u"repetidos"_s, n.problems.caseDuplicate},
                {u"inválidos"_s, n.problems.invalid}};
    return out;
}

} // namespace

CheckOutcome checkAddresses(AddressCheckContext &c)
{
    CheckCounts n;
    c.status.setText(u"...Verificando endereços"_s);
    c.events.repaint();
    c.db.ensureConnection();
    // Stands before any use of the job's tables: keptAnswers and keepVerdicts go straight to them
    // without asking tableExists.
    store::requireStep(c.db, store::step::kAddressCheck);
    const std::optional<QStringList> fields = readFields(c);
    if (!fields)
        return ended(common::JobEnd::Stopped, n, c.status);
    n.fields = static_cast<int>(fields->size());
    const FieldsSurvey s = survey(*fields);
    n.domains = static_cast<int>(s.domains.size());
    c.status.setText(u"...Consultando %1"_s.arg(common::plural(n.domains, u"domínio"_s, u"domínios"_s)));
    QHash<QString, DomainAnswer> known;
    const bool looked = lookUpDomains(c, s.domains, known, n);
    // value gives an unverified answer for a domain missing from known. After a stop the domains
    // not reached are therefore counted here: of 100 with 40 confirmed, 60.
    for (const QString &d : s.domains)
        n.unverified += known.value(d).verdict == DomainVerdict::Unverified ? 1 : 0;
    // Leaves before any judging, so the verdicts of earlier checks stay untouched and the problem
    // counts are zero.
    if (!looked)
        return ended(common::JobEnd::Stopped, n, c.status);
    QHash<QString, FieldVerdict> verdicts;
    for (const QString &field : *fields) {
        FieldVerdict v = judgeField(field, known, s.caseDuplicates);
        n.problems.add(v.problem);
        // Only problems go in; keepVerdicts takes a missing field as one whose row must go.
        if (v.problem != AddressProblem::None)
            verdicts.insert(field, std::move(v));
    }
    // A stop while writing still reports the full problem counts, as every field has been judged
    // by now.
    if (!keepVerdicts(c, *fields, verdicts))
        return ended(common::JobEnd::Stopped, n, c.status);
    return ended(common::JobEnd::Completed, n, c.status);
}

} // namespace addresscheck
