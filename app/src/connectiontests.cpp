#include "connectiontests.h"

#include "errorbox.h"

#include <mailer/pop3.h>
#include <mailer/smtp.h>
#include <store/database.h>
#include <update/ftp.h>


using namespace Qt::StringLiterals;

namespace connectiontests {

namespace {

// A server's text may quote what it was sent; a password never reaches the window that way.
QString withoutSecrets(QString text, const QStringList &secrets)
{
    // The length test also keeps an empty password out of replace(), which would otherwise insert
    // the mask between all the characters of the text.
    for (const QString &secret : secrets) {
        if (secret.size() >= 3)
            text.replace(secret, u"••••"_s);
    }
    return text;
}

common::JobResult passed(const QString &text)
{
    return {common::JobEnd::Completed, {}, text};
}

common::JobResult failedWith(const QString &text)
{
    return {common::JobEnd::Failed, {}, text};
}

// Takes an exception_ptr so that a catch (...) block can pass on whatever was thrown, of any type.
// The mask is applied to the finished sentence, error text included.
common::JobResult failed(const QString &step, std::exception_ptr error, const QStringList &secrets)
{
    return failedWith(withoutSecrets(u"Erro (%1): %2"_s.arg(step, common::errorMessage(error)), secrets));
}

// A field as the settings dialog shows it: the operator finds it by its caption, not by its key.
QString field(const QString &key)
{
    for (const SettingKey &k : settingKeys()) {
        if (k.name == key)
            return u"\"%1\" do grupo %2"_s.arg(k.label, k.group);
    }
    return key;
}

common::JobResult emptyField(const QString &key)
{
    return failedWith(u"Erro: preencha o campo %1"_s.arg(field(key)));
}

common::JobResult stopped()
{
    return {common::JobEnd::Stopped, {}, u"Teste cancelado"_s};
}

// Every stage gets the same limit. It bounds a single wait and not the whole test: with 10 s, a
// server that is slow at several stages can keep the test going for longer than 10 s.
mailer::SmtpTimeouts smtpTimeouts(std::chrono::milliseconds limit)
{
    mailer::SmtpTimeouts t;
    t.connect = t.greeting = t.mailFrom = t.rcptTo = t.dataInitiation = t.dataBlock = t.dataTermination =
        t.other = limit;
    return t;
}

QString tlsText(const mailer::LineTransport &transport)
{
    const QString version = transport.tlsVersion();
    return version.isEmpty() ? u"sem TLS"_s : version;
}

} // namespace

common::JobResult database(const Settings &settings)
{
    const store::ConnectionParams params = settings.databaseParams();
    const QStringList secrets{params.password};
    if (params.databaseName.trimmed().isEmpty())
        return emptyField(u"DatabaseName"_s);
    try {
        store::Database db;
        db.setParams(params);
        db.ensureConnection();
        const qint64 count = db.queryValue(u"select count(*) from CMP_EMAILS"_s).toLongLong();
        db.close();
        return passed(u"OK - %1 contato(s) em CMP_EMAILS"_s.arg(count));
    } catch (...) {
        return failed(u"base de dados"_s, std::current_exception(), secrets);
    }
}

common::JobResult smtp(const Settings &settings, common::EventPump &events, std::chrono::milliseconds timeLimit)
{
    const QStringList secrets{settings.SmtpPassword};
    try {
        if (settings.SmtpHost.trimmed().isEmpty())
            return emptyField(u"SmtpHost"_s);
        const mailer::SmtpAccount account{settings.SmtpHost.trimmed(), settings.smtpPort(),
                                          settings.SmtpUserName.trimmed(), settings.SmtpPassword,
                                          {settings.mailRequireTls(), settings.MailCaFile.trimmed()}};
        mailer::TcpTransport transport(account.tls);
        transport.setStopToken(events.stopToken());
        mailer::SmtpClient client(transport, smtpTimeouts(timeLimit));
        client.open(account);
        const bool authenticated = client.isAuthenticated();
        const QString greeting = client.greeting().text();
        const QString tls = tlsText(transport);
        client.quit();
        if (events.stopRequested())
            return stopped();
        if (!account.userName.isEmpty() && !authenticated)
            return failedWith(u"Erro: o servidor não oferece AUTH LOGIN; a conta não foi verificada (%1)"_s.arg(tls));
        return passed(withoutSecrets(u"OK - %1 - %2"_s.arg(greeting, tls), secrets));
    } catch (...) {
        if (events.stopRequested())
            return stopped();
        return failed(u"SMTP"_s, std::current_exception(), secrets);
    }
}

common::JobResult pop3(const Settings &settings, common::EventPump &events, std::chrono::milliseconds timeLimit)
{
    const QStringList secrets{settings.pop3Password()};
    try {
        const quint16 port = settings.pop3Port();
        if (port == 0)
            return failedWith(u"Erro: o campo %1 é 0 (nenhuma): não há servidor POP3 a testar"_s.arg(field(u"Pop3Port"_s)));
        if (settings.Pop3Host.trimmed().isEmpty())
            return emptyField(u"Pop3Host"_s);
        const mailer::Pop3Account account{settings.Pop3Host.trimmed(), port, settings.pop3UserName().trimmed(),
                                          settings.pop3Password(),
                                          {settings.mailRequireTls(), settings.MailCaFile.trimmed()}};
        mailer::TcpTransport transport(account.tls);
        transport.setStopToken(events.stopToken());
        mailer::Pop3Client client(transport, timeLimit);
        client.open(account);
        const auto [messages, octets] = client.stat();
        const QString tls = tlsText(transport);
        client.quit();
        if (events.stopRequested())
            return stopped();
        return passed(u"OK - %1 mensagem(ns), %2 bytes - %3"_s.arg(messages).arg(octets).arg(tls));
    } catch (...) {
        if (events.stopRequested())
            return stopped();
        return failed(u"POP3"_s, std::current_exception(), secrets);
    }
}

common::JobResult ftp(const Settings &settings, common::EventPump &events, std::chrono::milliseconds timeLimit)
{
    const QStringList secrets{settings.H_Password};
    if (settings.H_Host.trimmed().isEmpty())
        return emptyField(u"H_Host"_s);
    const auto client = update::makeCurlFtp();
    client->onWait = [&] {
        if (!events.keepGoing())
            throw common::Error(u"Teste cancelado"_s);
    };
    try {
        update::FtpSettings ftpSettings;
        ftpSettings.host = settings.H_Host.trimmed();
        ftpSettings.userName = settings.H_UserName;
        ftpSettings.password = settings.H_Password;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeLimit);
        ftpSettings.replyTimeout = std::max(seconds, std::chrono::seconds(1));
        ftpSettings.caFile = settings.FtpCaFile;
        ftpSettings.requireTls = settings.ftpRequireTls();
        client->connect(ftpSettings);
        if (!client->connected())
            return failedWith(u"Erro: não foi possível conectar ao servidor FTP"_s);
        client->changeDir(u"BkpEmail"_s);
        client->disconnect();
        return passed(u"OK - log-in aceito e pasta BkpEmail encontrada"_s);
    } catch (...) {
        if (events.stopRequested())
            return stopped();
        return failed(u"FTP"_s, std::current_exception(), secrets);
    }
}

} // namespace connectiontests
