/*
 * Builds the checklist line on one-click unsubscribing from two questions: does the configured
 * unsubscribe address belong to the program's own service, and does that service work, meaning it
 * answers a health request and its journal was read within a day. The line comes from one function
 * of the settings and an optional answer, called first without the answer and again when it
 * arrives. The request is asynchronous, so the checklist keeps the probe and replaces the pending
 * line in place.
 */
#include <sending/oneclickcheck.h>

#include <delivery/webkeys.h>

#include <sending/checklist.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

// A setting typed with or without final slashes gives the same base. One made only of slashes ends
// up empty, which the callers read as no service configured.
QString serviceBase(const QString &serviceUrl)
{
    QString base = serviceUrl.trimmed();
    while (base.endsWith(u'/'))
        base.chop(1);
    return base;
}

// An address without a port must equal one that spells out the default: https alone and https with
// 443 both give 443.
int portOf(const QUrl &url)
{
    return url.port(url.scheme() == u"https"_s ? 443 : 80);
}

QString when(const QDateTime &t)
{
    return t.toString(u"dd/MM/yyyy HH:mm"_s);
}

QString notTheServiceText(const OneClickInput &in)
{
    if (serviceBase(in.serviceUrl).isEmpty())
        return u"UnsubscribeUrl não é do serviço de descadastro do programa: confira que quem atende esse endereço "
               "descadastra em até dois dias, ou instale avisora-descadastro e informe UnsubscribeServiceUrl nas "
               "configurações"_s;
    return u"UnsubscribeUrl não é %1/d/{token}, a página do serviço de descadastro (UnsubscribeServiceUrl): os "
           "pedidos feitos por ele não chegam a \"Ler Retornos\"; corrija UnsubscribeUrl nas configurações"_s.arg(
               serviceBase(in.serviceUrl));
}

// What is wrong with the journal's reading; empty when it was read within a day.
QString journalProblem(const OneClickInput &in)
{
    // This has to come first: secsTo() on an invalid time returns 0, which would pass as a fresh
    // reading.
    if (!in.lastJournalRead.isValid())
        return u"o diário do serviço nunca foi lido: use \"Ler Retornos\", que aplica os descadastros pela web"_s;
    if (in.lastJournalRead.secsTo(in.now) > 24 * 3600)
        return u"o diário do serviço foi lido pela última vez em %1: use \"Ler Retornos\"; os provedores exigem que "
               "os descadastros sejam atendidos em até dois dias"_s.arg(when(in.lastJournalRead));
    return {};
}

} // namespace

QtHealthProbe::QtHealthProbe(std::chrono::milliseconds limit)
    : m_limit(limit), m_manager(std::make_unique<QNetworkAccessManager>()), m_answers(std::make_unique<QObject>())
{
}

QtHealthProbe::~QtHealthProbe() = default;

void QtHealthProbe::probe(const QUrl &url, Done done)
{
    QNetworkRequest request(url);
    // A redirect is not followed, so its 3xx status fails the test for 200 and counts as no
    // answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(m_limit.count()));
    QNetworkReply *reply = m_manager->get(request);
    // The answer is "ok": a body that does not fit stalls the reply until the time limit.
    reply->setReadBufferSize(4096);
    // The transfer timeout starts again whenever bytes move, so a trickling reply could outlast
    // it; this timer bounds the whole request. As a child of the reply it is deleted with it.
    auto *limit = new QTimer(reply);
    limit->setSingleShot(true);
    // abort() makes the reply emit finished with an error, so running out of time reaches done as
    // false, like other failures.
    QObject::connect(limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    limit->start(m_limit);
    // m_answers is the connection's context object: once it is destroyed, Qt drops the connection
    // and done is not called any more.
    QObject::connect(reply, &QNetworkReply::finished, m_answers.get(), [reply, done] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool answered = reply->error() == QNetworkReply::NoError && status == 200;
        // The reply is still emitting its signal here, so its deletion must wait for the event
        // loop.
        reply->deleteLater();
        done(answered);
    });
}

bool isServiceUnsubscribeUrl(const QString &unsubscribeUrl, const QString &serviceUrl)
{
    const QString page = u"/d/{token}"_s;
    const QString url = unsubscribeUrl.trimmed();
    const QString base = serviceBase(serviceUrl);
    if (base.isEmpty() || !isUsableServiceUrl(base) || !url.endsWith(page))
        return false;
    const QUrl service(base, QUrl::StrictMode);
    // The page suffix is cut off before parsing, so the placeholder's braces never reach QUrl and
    // what remains can be compared with the service's base.
    const QUrl mine(url.chopped(page.size()), QUrl::StrictMode);
    if (!mine.isValid() || !mine.userInfo().isEmpty() || mine.hasQuery() || mine.hasFragment())
        return false;
    // The window may reach the service through a tunnel to this machine, and the recipients through
    // the web server: then only the page's form can be told.
    if (service.scheme() == u"http"_s)
        return true;
    // With the suffix gone, "/x/" and "/x" must match, and so must "/y/../x"; letter case in the
    // path still counts.
    const auto path = [](const QUrl &u) { return u.adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments).path(); };
    return mine.scheme() == service.scheme() && mine.host() == service.host() && portOf(mine) == portOf(service)
           && path(mine) == path(service);
}

QUrl serviceHealthUrl(const QString &serviceUrl)
{
    return QUrl(serviceBase(serviceUrl) + u"/saude"_s);
}

// This is the same test that oneClickLine() makes first, so a probe starts exactly when the line
// would otherwise stay pending.
bool needsHealthProbe(const OneClickInput &in)
{
    return isServiceUnsubscribeUrl(in.unsubscribeUrl, in.serviceUrl);
}

common::CheckLine oneClickLine(const OneClickInput &in, std::optional<bool> answered)
{
    common::CheckLine line{u"Descadastro com um clique"_s, common::CheckLine::Pendente, {}};
    if (!isServiceUnsubscribeUrl(in.unsubscribeUrl, in.serviceUrl)) {
        line.verdict = common::CheckLine::Atencao;
        line.text = notTheServiceText(in);
        return line;
    }
    // No value means the answer is still awaited; false means it came and was bad.
    if (!answered)
        return line;
    const QString health = serviceHealthUrl(in.serviceUrl).toString();
    // Both problems are gathered before judging, so a silent service does not hide an unread
    // journal.
    QStringList problems;
    if (!*answered)
        problems << u"o serviço não respondeu em %1: confira se avisora-descadastro está ativo e o servidor web na "
                    "frente dele"_s.arg(health);
    const QString journal = journalProblem(in);
    if (!journal.isEmpty())
        problems << journal;
    if (problems.isEmpty()) {
        line.verdict = common::CheckLine::Ok;
        line.text = u"o serviço responde em %1 e o diário foi lido em %2"_s.arg(health, when(in.lastJournalRead));
    } else {
        line.verdict = common::CheckLine::Falha;
        line.text = problems.join(u"; "_s);
    }
    return line;
}

void PreSendChecks::addOneClickCheck(const OneClickInput &in, std::unique_ptr<HealthProbe> probe)
{
    if (in.unsubscribeUrl.trimmed().isEmpty())
        return; // the header line already asks for UnsubscribeUrl
    // Taken before the append, the size is the new line's position. That position must keep naming
    // this line until the answer arrives.
    const qsizetype index = m_lines.size();
    m_lines << oneClickLine(in, std::nullopt);
    if (!needsHealthProbe(in))
        return;
    // The probe is stored before it starts because the answer may come after this method returns.
    // The callback holds its own copy of the input, so the journal's age is judged by the same now
    // both times.
    m_probe = std::move(probe);
    m_probe->probe(serviceHealthUrl(in.serviceUrl), [this, index, in](bool answered) {
        set(index, oneClickLine(in, answered));
    });
}

} // namespace campaign
