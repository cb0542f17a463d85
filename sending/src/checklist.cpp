/*
 * Builds the lines shown before a campaign is sent, with a title, a verdict and a text.
 * offlineChecks() makes those that need only the rendered message, the database and the input
 * figures. PreSendChecks takes these lines, appends four for the sender's domain and replaces them
 * as DNS answers arrive; spfCheck(), dmarcCheck(), dkimCheck() and mxCheck() turn an answer into a
 * line without looking anything up themselves. QtDnsResolver does the asking through QDnsLookup
 * and needs a running event loop. An answer finds its line by position, so the order of the four
 * must not change.
 */
#include <sending/checklist.h>

#include <campaign/message.h>
#include <delivery/returnkey.h>
#include <common/operator.h>
#include <mailer/recipients.h>
#include <store/database.h>

#include <store/owntables.h>
#include <store/schema.h>

#include <QDnsLookup>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

// The header section of a rendered message: what comes before the first empty line.
bool hasHeader(const QByteArray &wire, const QByteArray &name)
{
    // Without an empty line the whole message counts as header. The CRLF put in front lets the
    // first header match like the others, and the colon keeps "List-Unsubscribe" from matching a
    // "List-Unsubscribe-Post:" line. Both sides are lowered because header names ignore case.
    const qsizetype end = wire.indexOf("\r\n\r\n");
    const QByteArray head = "\r\n" + (end < 0 ? wire : wire.left(end)).toLower();
    return head.contains("\r\n" + name.toLower() + ':');
}

// A base without the table yields a null QVariant, which callers read as zero, an invalid date or
// "no row", so a missing table and an empty one give the same line instead of an SQL error.
QVariant firstValue(store::Database &db, const QString &table, const QString &sql, const store::Row &params = {})
{
    if (!store::tableExists(db, table))
        return {};
    return db.queryValue(sql, params);
}

QString when(const QDateTime &t)
{
    return t.toString(u"dd/MM/yyyy HH:mm"_s);
}

CheckLine headerLine(const QByteArray &wire)
{
    CheckLine line{u"Descadastro no cabeçalho"_s, CheckLine::Ok, {}};
    // Post alone is not enough: without List-Unsubscribe the verdict is Falha whatever the value
    // of post, since the one-click header only qualifies the other.
    const bool list = hasHeader(wire, "List-Unsubscribe");
    const bool post = hasHeader(wire, "List-Unsubscribe-Post");
    if (list && post) {
        line.text = u"a mensagem tem List-Unsubscribe e List-Unsubscribe-Post"_s;
    } else if (list) {
        line.verdict = CheckLine::Atencao;
        line.text = u"falta List-Unsubscribe-Post (descadastro com um clique, que grandes provedores exigem): "
                    "informe UnsubscribeUrl nas configurações"_s;
    } else {
        line.verdict = CheckLine::Falha;
        line.text = u"a mensagem não tem List-Unsubscribe: confira UnsubscribeAddress e UnsubscribeUrl nas "
                    "configurações"_s;
    }
    return line;
}

CheckLine keyRingLine(store::Database &db)
{
    const int keys =
        firstValue(db, ReturnKeyRing::tableName(), u"select count(*) from %1"_s.arg(ReturnKeyRing::tableName())).toInt();
    if (keys > 0)
        return {u"Chave de retornos"_s, CheckLine::Ok, u"%1 na base"_s.arg(common::plural(keys, u"chave"_s, u"chaves"_s))};
    return {u"Chave de retornos"_s, CheckLine::Atencao,
            u"a base ainda não tem chave: o primeiro envio a cria; até lá nenhum retorno prova de que mensagem veio"_s};
}

// Only runs of type 'T' in which the server accepted at least one message count, so a test that
// was refused leaves the campaign untested.
CheckLine testSendLine(store::Database &db, const OfflineCheckInput &in)
{
    const QDateTime last =
        firstValue(db, u"CMP_ENVIO_EXECUCOES"_s,
                   u"select max(INICIO) from CMP_ENVIO_EXECUCOES where CAMPANHA = ? and TIPO = 'T' and ACEITOS > 0"_s,
                   {in.campaign})
            .toDateTime();
    const QString title = u"Envio de teste"_s;
    // The limit is inclusive: a test exactly 86400 s old still passes, and one second more gives
    // the warning with its date. With no test at all max() is null, the date is invalid and the
    // last return applies.
    if (last.isValid() && last.secsTo(in.now) <= 24 * 3600)
        return {title, CheckLine::Ok, u"a campanha %1 foi enviada em teste em %2"_s.arg(in.campaign).arg(when(last))};
    const QString advice = u"use \"Enviar teste\" e confira a mensagem na sua caixa antes de enviar"_s;
    if (last.isValid())
        return {title, CheckLine::Atencao,
                u"o último teste da campanha %1 foi em %2, há mais de 24 h: %3"_s.arg(in.campaign).arg(when(last), advice)};
    return {title, CheckLine::Atencao, u"nenhum teste da campanha %1 nas últimas 24 h: %2"_s.arg(in.campaign).arg(advice)};
}

CheckLine contactsLine(const OfflineCheckInput &in)
{
    const QString title = u"Contatos a enviar"_s;
    // A negative count means that no listing was made, which is different from 0, a listing with
    // nobody left to send to; the two need different advice.
    if (in.toSend < 0)
        return {title, CheckLine::Atencao, u"nada listado: use \"Filtrar\" antes de enviar"_s};
    if (in.toSend == 0)
        return {title, CheckLine::Atencao,
                u"nenhum contato listado está sem esta campanha dentro do limite \"Enviar até...\": mude o filtro ou o "
                "limite"_s};
    return {title, CheckLine::Ok, common::plural(in.toSend, u"contato"_s, u"contatos"_s)};
}

CheckLine blockListLine(store::Database &db)
{
    // Asks for one constant row instead of a count, so a large block list is not read through; no
    // row, or no table, comes back as null.
    const bool any = !firstValue(db, u"CMP_EMAILS_BLOCKLIST"_s, u"select first 1 1 from CMP_EMAILS_BLOCKLIST"_s).isNull();
    if (any)
        return {u"Lista de bloqueio"_s, CheckLine::Ok, u"tem endereços"_s};
    return {u"Lista de bloqueio"_s, CheckLine::Atencao,
            u"vazia: importe a lista de bloqueio (aba \"Importar Block List CSV\") e leia os retornos, senão quem pediu "
            "para sair recebe de novo"_s};
}

CheckLine returnsLine(store::Database &db, const OfflineCheckInput &in)
{
    // A reading that found nothing to apply still leaves its messages seen.
    QDateTime last = firstValue(db, u"CMP_ENVIOS_RETORNOS"_s, u"select max(LIDO_EM) from CMP_ENVIOS_RETORNOS"_s).toDateTime();
    const QDateTime seen =
        firstValue(db, u"CMP_RETORNOS_VISTOS"_s, u"select max(VISTO_EM) from CMP_RETORNOS_VISTOS"_s).toDateTime();
    // Keeps the later of the two dates. An invalid date must be tested for by hand, because it
    // says nothing about which reading came last.
    if (seen.isValid() && (!last.isValid() || seen > last))
        last = seen;
    const QString title = u"Retornos"_s;
    if (!last.isValid())
        return {title, CheckLine::Atencao,
                u"nunca lidos: use \"Ler Retornos\" antes de enviar, para bloquear os endereços que voltaram"_s};
    if (last.secsTo(in.now) > 24 * 3600)
        return {title, CheckLine::Atencao,
                u"lidos pela última vez em %1: use \"Ler Retornos\" antes de enviar"_s.arg(when(last))};
    return {title, CheckLine::Ok, u"lidos em %1"_s.arg(when(last))};
}

// One row of the table below. The strings are static UTF-16 literals, turned into QString only
// when a line is made, and the advice has to read on grammatically from the count.
struct AddressAdvice {
    addresscheck::AddressProblem problem;
    const char16_t *title;
    const char16_t *advice; // after "N contatos listados "
};

// In the order of how much they cost the sender.
const AddressAdvice kAddressAdvice[] = {
    {addresscheck::AddressProblem::Invalid, u"Endereços inválidos",
     u"com um endereço que o SMTP não aceita: corrija-os com \"Editar email\" (filtro \"Endereços com problema\")"},
    {addresscheck::AddressProblem::NoMailServer, u"Domínio sem servidor de e-mail",
     u"com um domínio que não recebe e-mail: o envio passa por eles sem enviar; corrija-os com \"Editar email\" ou "
     "bloqueie-os (filtro \"Endereços com problema\")"},
    {addresscheck::AddressProblem::Typo, u"Possível erro de digitação",
     u"com um domínio a uma letra do de um provedor (gmial.com → gmail.com?): corrija-os com \"Editar email\", que "
     "oferece o endereço sugerido"},
    {addresscheck::AddressProblem::Role, u"Endereços de função",
     u"com postmaster@, abuse@, noreply@ ou semelhante: ninguém lê ou quem lê denuncia; bloqueie-os ou troque pelo "
     "endereço de uma pessoa"},
    {addresscheck::AddressProblem::CaseDuplicate, u"Repetidos em outra caixa",
     u"com um endereço que outro contato tem escrito em outra caixa de letras: a mesma caixa postal recebe a campanha "
     "mais de uma vez; corrija ou bloqueie os repetidos"},
};

// TXT records that begin with this tag ("v=spf1"), alone or followed by a blank or ";".
QStringList tagged(const QStringList &records, const QString &tag)
{
    QStringList out;
    for (const QString &r : records) {
        // The character after the tag decides: "v=spf1 mx" and a bare "v=spf1" match, while
        // "v=spf10 mx" does not, since '0' follows. The size is compared first so that at() is
        // never asked for a position past the end.
        const QString t = r.trimmed();
        if (t.startsWith(tag, Qt::CaseInsensitive) &&
            (t.size() == tag.size() || t.at(tag.size()).isSpace() || t.at(tag.size()) == u';'))
            out << t;
    }
    return out;
}

// Only a base that lacks one of the optional indexes gets a line: the contacts are then read whole
// where an index would find them.
void missingIndexesLine(store::Database &db, QList<CheckLine> &out)
{
    QStringList names;
    // A step is named by its first object, so a step returned here must have at least one:
    // constFirst() must not be called on an empty list.
    for (int n : store::missingOptionalSteps(db))
        names << store::schemaStep(n).objects.constFirst().name;
    if (names.isEmpty())
        return;
    out << CheckLine{u"Índices da base"_s, CheckLine::Atencao,
                     u"faltam %1: filtrar e enviar leem todos os contatos; o administrador os cria com "
                     "avisora --atualizar-base (numa base grande, alguns minutos)"_s.arg(names.join(u", "_s))};
}

CheckLine notChecked(const QString &title)
{
    return {title, CheckLine::NaoVerificado, u"sem resposta do DNS; verifique quando houver conexão"_s};
}

} // namespace

// Gives one line for each kind of problem found among the listed contacts, in the order of
// kAddressAdvice. It never returns an empty list: an unchecked base gets a single warning, and a
// check that found nothing gets a single Ok.
QList<CheckLine> addressLines(const addresscheck::ListedProblems &listed)
{
    const QString title = u"Endereços"_s;
    if (!listed.everChecked)
        return {{title, CheckLine::Atencao,
                 u"nunca verificados: use \"Verificar endereços\" para achar domínios sem servidor de e-mail, erros de "
                 "digitação e endereços de função antes de enviar"_s}};
    QList<CheckLine> out;
    for (const AddressAdvice &a : kAddressAdvice) {
        // Kinds with no contact are left out, so with 3 typos and 0 of the others the result is
        // just the typo line, beginning with the count of 3.
        if (const int n = listed.contacts.of(a.problem); n > 0)
            out << CheckLine{QString::fromUtf16(a.title), CheckLine::Atencao,
                             u"%1 %2"_s.arg(common::plural(n, u"contato listado"_s, u"contatos listados"_s),
                                            QString::fromUtf16(a.advice))};
    }
    if (out.isEmpty())
        out << CheckLine{title, CheckLine::Ok, u"a última verificação não achou problema entre os listados"_s};
    return out;
}

// Never lets a common::Error from the picture check or the rendering escape: it becomes two lines
// of the list, and the remaining checks still run. Errors raised by the database queries further
// down are not caught here.
QList<CheckLine> offlineChecks(store::Database &db, const CampaignMessage &message, const OfflineCheckInput &in)
{
    QList<CheckLine> out;
    QByteArray wire;
    QString renderError;
    try {
        // The picture is checked before rendering, and either call may fail. The wire bytes are
        // looked at only when renderError stayed empty, so headerLine() never judges a message
        // that was not built.
        message.checkPicture();
        wire = message.render();
    } catch (const common::Error &e) {
        renderError = e.message();
    }
    if (renderError.isEmpty()) {
        out << headerLine(wire);
        out << CheckLine{u"Imagens da campanha"_s, CheckLine::Ok, u"presentes"_s};
    } else {
        // The header gets NaoVerificado and not Falha, because nothing is known about it; the
        // failure itself is reported once, on the picture line.
        out << CheckLine{u"Descadastro no cabeçalho"_s, CheckLine::NaoVerificado, u"a mensagem não pôde ser montada"_s};
        out << CheckLine{u"Imagens da campanha"_s, CheckLine::Falha,
                         renderError + u"\nColoque a imagem na pasta de trabalho ou corrija a campanha em Campanhas"_s};
    }
    out << keyRingLine(db);
    out << testSendLine(db, in);
    out << contactsLine(in);
    // The address lines appear only when the caller supplies a result; leaving it out is different
    // from a result whose everChecked is false, which does give a line.
    if (in.addresses)
        out << addressLines(*in.addresses);
    out << blockListLine(db);
    out << returnsLine(db, in);
    out << CheckLine{u"Ritmo"_s, CheckLine::Ok, in.pacingText};
    // A pause that is already over leaves no line, so the list mentions it only while it still
    // holds sending back.
    if (in.pausedUntil.isValid() && in.pausedUntil > in.now)
        out << CheckLine{u"Pausa"_s, CheckLine::Atencao,
                         u"Envio pausado até %1: o provedor adiou mensagens; envie depois dessa hora"_s.arg(
                             in.pausedUntil.toString(u"HH:mm"_s))};
    missingIndexesLine(db, out);
    return out;
}

QString senderDomain(const QString &senderAddress)
{
    const QString address = senderAddress.trimmed();
    if (!mailer::isPlainAddress(address))
        return {};
    return address.mid(address.lastIndexOf(u'@') + 1).toLower();
}

CheckLine spfCheck(const QString &domain, const DnsResolver::Answer &txt)
{
    const QString title = u"SPF de %1"_s.arg(domain);
    // No answer must not be read as no record: an unreachable server would otherwise look like a
    // domain without SPF. The other checks below make the same distinction first.
    if (txt.status == DnsResolver::Answer::Unreachable)
        return notChecked(title);
    const QStringList spf = tagged(txt.records, u"v=spf1"_s);
    if (spf.size() == 1)
        return {title, CheckLine::Ok, spf.first()};
    // Both a name that does not exist and one whose TXT records serve other purposes end here,
    // since tagged() drops the unrelated records.
    if (spf.isEmpty())
        return {title, CheckLine::Atencao,
                u"nenhum registro v=spf1: publique um no DNS de %1 com os servidores que enviam por ele"_s.arg(domain)};
    return {title, CheckLine::Falha,
            u"%1 registros v=spf1: com mais de um, o SPF falha em todo provedor; junte-os em um só"_s.arg(spf.size())};
}

CheckLine dmarcCheck(const QString &domain, const DnsResolver::Answer &txt)
{
    const QString title = u"DMARC de %1"_s.arg(domain);
    if (txt.status == DnsResolver::Answer::Unreachable)
        return notChecked(title);
    const QStringList dmarc = tagged(txt.records, u"v=DMARC1"_s);
    if (dmarc.isEmpty())
        return {title, CheckLine::Atencao,
                u"nenhuma política em _dmarc.%1: publique uma (v=DMARC1; p=quarantine) depois de acertar SPF e DKIM"_s.arg(
                    domain)};
    QString policy;
    // From "v=DMARC1; p=none; sp=reject" only "p=none" is taken: "sp=reject" does not begin with
    // "p=" once trimmed, so the policy for subdomains cannot pass for the domain's own. The value
    // is lowered for the comparison that follows.
    for (const QString &tag : dmarc.first().split(u';')) {
        const QString t = tag.trimmed();
        if (t.startsWith(u"p="_s, Qt::CaseInsensitive))
            policy = t.mid(2).trimmed().toLower();
    }
    if (policy == u"reject" || policy == u"quarantine")
        return {title, CheckLine::Ok, u"p=%1"_s.arg(policy)};
    // A record without a policy and one with a weaker policy share this warning; the first shows
    // "(nenhuma)" in place of the value.
    return {title, CheckLine::Atencao,
            u"p=%1: os provedores não tratam imitações do domínio; passe a p=quarantine quando SPF e DKIM estiverem "
            "certos"_s.arg(policy.isEmpty() ? u"(nenhuma)"_s : policy)};
}

CheckLine dkimCheck(const QString &domain, const QString &selector, const DnsResolver::Answer &txt)
{
    // Tested before the answer is looked at, because without a selector there is no name to ask
    // for; the PreSendChecks constructor relies on this and passes an empty answer.
    if (selector.isEmpty())
        return {u"DKIM"_s, CheckLine::NaoVerificado,
                u"informe o seletor do provedor em DkimSeletor nas configurações para verificar"_s};
    const QString name = u"%1._domainkey.%2"_s.arg(selector, domain);
    const QString title = u"DKIM (%1)"_s.arg(name);
    if (txt.status == DnsResolver::Answer::Unreachable)
        return notChecked(title);
    for (const QString &r : txt.records) {
        // The version tag may be absent from a DKIM key record, so a record carrying "p=" is
        // accepted as well.
        if (!tagged({r}, u"v=DKIM1"_s).isEmpty() || r.contains(u"p="_s))
            return {title, CheckLine::Ok, u"a chave está publicada"_s};
    }
    return {title, CheckLine::Falha,
            u"nenhuma chave em %1: publique a do provedor ou corrija DkimSeletor nas configurações"_s.arg(name)};
}

CheckLine mxCheck(const QString &domain, const DnsResolver::Answer &mx)
{
    const QString title = u"MX de %1"_s.arg(domain);
    if (mx.status == DnsResolver::Answer::Unreachable)
        return notChecked(title);
    // The hosts are listed in the order the resolver gave them; their preference values are not
    // kept.
    if (!mx.records.isEmpty())
        return {title, CheckLine::Ok, mx.records.join(u", "_s)};
    return {title, CheckLine::Falha,
            u"nenhum MX: os retornos e as respostas não chegam ao remetente, e provedores recusam um domínio sem MX"_s};
}

// m_lookups is the parent of the context object made for every lookup, and so the owner of
// whatever is still pending. A null nameserver leaves the choice to the system's settings.
QtDnsResolver::QtDnsResolver(const QHostAddress &nameserver, std::chrono::milliseconds limit)
    : m_nameserver(nameserver), m_limit(limit), m_lookups(std::make_unique<QObject>())
{
}

// Destroying m_lookups takes the pending contexts with it, along with their timers and QDnsLookup
// objects, so a lookup cut short this way never calls its done callback.
QtDnsResolver::~QtDnsResolver() = default;

void QtDnsResolver::lookup(Type type, const QString &name, Done done)
{
    // One time limit for the lookup and its probe; whichever ends first answers, once.
    auto *context = new QObject(m_lookups.get());
    auto *limit = new QTimer(context);
    limit->setSingleShot(true);
    // The flag is needed because deleteLater() frees the context only when control is back in the
    // event loop: until then the timer or a second reply could still arrive. Deleting at once is
    // not possible, since the signal being handled comes from one of the context's children.
    const auto answer = [context, done](const Answer &a) {
        if (context->property("answered").toBool())
            return;
        context->setProperty("answered", true);
        context->deleteLater();
        done(a);
    };
    // Running out of time hands over a default Answer, the same one that the errors not named in
    // the switch below produce.
    QObject::connect(limit, &QTimer::timeout, context, [answer] { answer({}); });
    limit->start(m_limit);

    // Only creates and configures the object, in spite of its name: the caller connects finished
    // first and then calls lookup(). As a child of the context it is freed together with the
    // timer.
    const auto start = [this, context](QDnsLookup::Type t, const QString &n) {
        auto *lookup = new QDnsLookup(t, n, context);
        if (!m_nameserver.isNull())
            lookup->setNameserver(m_nameserver);
        return lookup;
    };
    QDnsLookup *lookup = start(type == Type::Txt ? QDnsLookup::TXT : QDnsLookup::MX, name);
    QObject::connect(lookup, &QDnsLookup::finished, context, [lookup, name, start, answer] {
        Answer a;
        switch (lookup->error()) {
        case QDnsLookup::NoError:
            for (const QDnsTextRecord &r : lookup->textRecords()) {
                // DNS carries a long TXT record in several strings that belong together without a
                // separator: "v=spf1 a" and " mx -all" make "v=spf1 a mx -all". The bytes are
                // joined before decoding, so a UTF-8 character split between two strings survives.
                QByteArray joined;
                for (const QByteArray &v : r.values())
                    joined += v;
                a.records << QString::fromUtf8(joined);
            }
            for (const QDnsMailExchangeRecord &r : lookup->mailExchangeRecords())
                a.records << r.exchange();
            // A successful reply can still hold no record of the type asked for; that is a firm
            // "none", not a failed lookup.
            a.status = a.records.isEmpty() ? Answer::NotFound : Answer::Found;
            break;
        case QDnsLookup::NotFoundError:
            a.status = Answer::NotFound;
            break;
        case QDnsLookup::InvalidReplyError: {
            // QDnsLookup gives this both for a name without records of the type and for a server
            // that never answered. The name's NS records tell them apart: any answer to them means
            // the server is there, and the name simply has none.
            QDnsLookup *probe = start(QDnsLookup::NS, name);
            QObject::connect(probe, &QDnsLookup::finished, probe, [probe, answer] {
                const bool answered = probe->error() == QDnsLookup::NoError || probe->error() == QDnsLookup::NotFoundError;
                Answer none;
                none.status = answered ? Answer::NotFound : Answer::Unreachable;
                answer(none);
            });
            probe->lookup();
            // Leaves without answering: the probe does it later, and falling through would use up
            // the single answer too early.
            return;
        }
        default:
            break;
        }
        answer(a);
    });
    lookup->lookup();
}

PreSendChecks::PreSendChecks(QList<CheckLine> offline, std::unique_ptr<DnsResolver> resolver,
                             const QString &senderAddress, const QString &dkimSelector)
    : m_lines(std::move(offline)), m_resolver(std::move(resolver))
{
    const QString domain = senderDomain(senderAddress);
    // The four domain lines take the positions from here on: SPF at first, DMARC at +1, DKIM at +2
    // and MX at +3. With 9 offline lines first is 9 and MX sits at index 12.
    const qsizetype first = m_lines.size();
    const QString selector = dkimSelector.trimmed();
    if (domain.isEmpty()) {
        for (const QString &title : {u"SPF"_s, u"DMARC"_s, u"DKIM"_s, u"MX"_s})
            m_lines << CheckLine{title, CheckLine::NaoVerificado,
                                 u"SmtpUserName não é um endereço como nome@dominio: não há domínio a verificar"_s};
        return;
    }
    // All four lines are in place before the first lookup starts, so an answer finds its index
    // valid however soon it comes. Without a selector the DKIM line is final at once, but it still
    // holds its position, or MX would move.
    m_lines << CheckLine{u"SPF de %1"_s.arg(domain)} << CheckLine{u"DMARC de %1"_s.arg(domain)}
            << (selector.isEmpty() ? dkimCheck(domain, selector, {})
                                   : CheckLine{u"DKIM (%1._domainkey.%2)"_s.arg(selector, domain)})
            << CheckLine{u"MX de %1"_s.arg(domain)};
    using Answer = DnsResolver::Answer;
    // The callbacks keep a bare pointer to this object, so it must stay at the same address while
    // answers are pending. It owns the resolver, and QtDnsResolver drops its pending lookups when
    // destroyed.
    m_resolver->lookup(DnsResolver::Type::Txt, domain,
                       [this, first, domain](const Answer &a) { set(first, spfCheck(domain, a)); });
    m_resolver->lookup(DnsResolver::Type::Txt, u"_dmarc."_s + domain,
                       [this, first, domain](const Answer &a) { set(first + 1, dmarcCheck(domain, a)); });
    if (!selector.isEmpty())
        m_resolver->lookup(DnsResolver::Type::Txt, u"%1._domainkey.%2"_s.arg(selector, domain),
                           [this, first, domain, selector](const Answer &a) {
                               set(first + 2, dkimCheck(domain, selector, a));
                           });
    m_resolver->lookup(DnsResolver::Type::Mx, domain,
                       [this, first, domain](const Answer &a) { set(first + 3, mxCheck(domain, a)); });
}

// Looks at the offline lines as well as the DNS ones. A line that ended as NaoVerificado counts as
// done, so an unreachable server does not keep the list open.
bool PreSendChecks::finished() const
{
    return std::none_of(m_lines.cbegin(), m_lines.cend(),
                        [](const CheckLine &l) { return l.verdict == CheckLine::Pendente; });
}

void PreSendChecks::set(qsizetype index, const CheckLine &line)
{
    // The line is stored before the notice goes out, so a listener that calls finished() or reads
    // the lines already sees it. The callback may still be unset, as it can be if an answer comes
    // during construction.
    m_lines[index] = line;
    if (changed)
        changed();
}

} // namespace campaign
