#include <campaign/sendrun.h>

#include <campaign/message.h>
#include <mailer/recipients.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTime>

#include <optional>

namespace campaign {

QString longTimeText(const QTime &time, const QLocale &locale)
{
    // The long form without its time zone, which the operator's own clock does not show.
    static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b\\s*"));
    QString format = locale.timeFormat(QLocale::LongFormat);
    format.replace(zone, QStringLiteral(" "));
    return locale.toString(time, format.trimmed());
}

QString limitReplyText()
{
    return QStringLiteral("Voce excedeu o limite de 300 e-mails");
}

namespace {

// Closes whatever a run opened, however the run ends.
struct Connections {
    std::unique_ptr<mailer::LineTransport> smtpTransport;
    std::unique_ptr<mailer::LineTransport> pop3Transport;
    std::unique_ptr<mailer::SmtpClient> smtp;
    std::unique_ptr<mailer::Pop3Client> pop3;

    void close()
    {
        if (pop3)
            pop3->quit();
        if (smtp)
            smtp->quit();
    }
    ~Connections()
    {
        try {
            close();
        } catch (...) {
        }
    }
};

int parseLimit(const QString &text)
{
    bool ok = false;
    const int limit = text.trimmed().toInt(&ok);
    if (!ok)
        throw common::Error(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return limit;
}

void stepBar(common::ProgressBar &bar)
{
    if (bar.position() < bar.maximum())
        bar.step();
}

} // namespace

void runSend(SendRunContext &c)
{
    store::ContactStore &s = c.store;
    store::Listing &listing = s.iConsulta;

    c.log.clear();
    c.status.setText(QStringLiteral("...Enviando emails"));
    listing.first();
    c.events.repaint();

    CampaignMessage message(c.settings.smtp.userName, c.settings.senderName, c.pictureDir);
    c.events.processEvents();

    Connections conn;
    if (c.settings.pop3.port != 0) {
        mailer::Pop3Account pop3 = c.settings.pop3;
        pop3.tls = c.settings.tls;
        conn.pop3Transport = c.makeTransport(c.settings.tls);
        conn.pop3 = std::make_unique<mailer::Pop3Client>(*conn.pop3Transport, c.pop3Timeout);
        conn.pop3->open(pop3);
        if (!conn.pop3->isOpen())
            return;
    }
    mailer::SmtpAccount smtp = c.settings.smtp;
    smtp.tls = c.settings.tls;
    conn.smtpTransport = c.makeTransport(c.settings.tls);
    conn.smtp = std::make_unique<mailer::SmtpClient>(*conn.smtpTransport, c.smtpTimeouts);
    conn.smtp->open(smtp, c.localHostName);
    if (!conn.smtp->isOpen())
        throw common::Error(QStringLiteral("Erro de conexão"));

    const QString from = store::trimmed(c.settings.smtp.userName);
    while (!listing.eof()) {
        stepBar(c.bar);
        const QString email = listing.text(QStringLiteral("EMAIL"));
        const QString trimmedEmail = store::trimmed(email);

        if (store::trimmed(s.ibCampanha.text(QStringLiteral("EMAIL"))) == trimmedEmail) {
            listing.next();
            continue;
        }
        if (store::trimmed(s.iCmp_BlockList.text(QStringLiteral("EMAILBLOQUEADO"))) == trimmedEmail) {
            s.markBlocked(1);
            listing.next();
            continue;
        }

        c.events.repaint();
        const QString cnpj = listing.text(QStringLiteral("CNPJ"));
        const QString nome = listing.text(QStringLiteral("NOME"));
        c.status.setText(QStringLiteral("...Enviando email - ") + QString::number(listing.recNo()) +
                         QStringLiteral(" de ") + QString::number(c.bar.maximum()) + QStringLiteral(" + *** ") + cnpj +
                         QStringLiteral(" - ") + nome + QStringLiteral(" - ") + email);
        message.setRecipients(mailer::parseAddressList(email));
        const QString who = cnpj + QStringLiteral(" - ") + nome + QStringLiteral("-") + email;
        std::optional<store::ContactStore::SendRecord> record;
        // The record that makes the next run skip this contact is durable before the message's end
        // goes out: a crash can then cost a message, never send one twice. It runs while the
        // envelope's replies are on their way.
        const auto recordBeforeTheEnd = [&] {
            QElapsedTimer clock;
            clock.start();
            // What undoes a record that is only half stored.
            store::ContactStore::SendRecord r{!s.icmpEmails.isEmpty(), s.icmpEmails.value(QStringLiteral("DATA_ULT_ENV"))};
            try {
                r = s.recordSend(c.today());
                if (c.timings) {
                    c.timings->recordNs += clock.nsecsElapsed();
                    clock.start();
                }
                s.IBDatabase1.commitRetaining();
            } catch (const common::Error &) {
                try {
                    s.undoSend(r);
                } catch (const common::Error &) {
                }
                throw;
            }
            record = r;
            if (c.timings)
                c.timings->commitNs += clock.nsecsElapsed();
        };
        const auto reportUnstamped = [&] {
            if (!record->stamped)
                c.log.append(QStringLiteral("Contato não encontrado, envio registrado sem data: ") + cnpj +
                             QStringLiteral(" - ") + email);
        };
        try {
            // Rendering reads the picture before the transaction starts, so a missing file fails
            // this send alone and leaves the connection usable.
            QElapsedTimer clock;
            clock.start();
            const QByteArray wire = message.render();
            if (c.timings) {
                c.timings->renderNs += clock.nsecsElapsed();
                ++c.timings->messages;
            }
            conn.smtp->send(from, message.recipients(), wire, recordBeforeTheEnd);
            reportUnstamped();
            ++c.iEnviados;
        } catch (const mailer::UnconfirmedDeliveryError &e) {
            // The server may have the message: it stays recorded, so it is never sent again.
            c.log.append(QStringLiteral("Entrega não confirmada: ") + who + QStringLiteral(" - ") + e.message() +
                         QStringLiteral(" - registrado como enviado, não será reenviado"));
            reportUnstamped();
        } catch (const store::DbError &e) {
            // The record could not be stored: the message's end was not sent, and the run ends.
            c.log.append(QStringLiteral("Erro ao enviar email: ") + who + QStringLiteral(" - ") + e.message());
            throw;
        } catch (const common::Error &e) {
            c.log.append(QStringLiteral("Erro ao enviar email: ") + who + QStringLiteral(" - ") + e.message());
            // Refused or cut off before its end: the message was not delivered, so the next run
            // must send it.
            if (record)
                s.undoSend(*record);
            const auto *refusal = dynamic_cast<const mailer::SmtpReplyError *>(&e);
            if (refusal && refusal->message().contains(limitReplyText())) {
                c.log.append(limitReplyText());
                break;
            }
        }

        if (c.iEnviados >= parseLimit(c.perRunLimit())) {
            c.log.append(QStringLiteral("Em uma hora inicie novamente! *** ") + longTimeText(c.now(), QLocale::system()));
            c.iEnviados = 0;
            break;
        }
        listing.next();
    }

    s.IBDatabase1.commitRetaining();
    conn.close();
    c.status.setText(QStringLiteral("...Envio concluído..."));
    c.dialogs.information(QStringLiteral("Envio concluído!"));
    c.status.setText(QStringLiteral("...Aguardando comando do usuário..."));
}

} // namespace campaign
