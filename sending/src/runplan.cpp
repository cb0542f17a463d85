#include <sending/runplan.h>

#include <sending/sendrun.h>
#include <store/database.h>

using namespace Qt::StringLiterals;

namespace campaign {

int RunPlan::campaignNumber() const
{
    return number > 0 ? number : campaign ? campaign->number : kBuiltInCampaign;
}

int RunPlan::checkedCampaignNumber() const
{
    const int n = campaignNumber();
    if (campaign && campaign->number != n)
        throw common::Error(u"Campanha %1: a mensagem preparada é a da campanha %2"_s.arg(n).arg(campaign->number));
    return n;
}

mailer::SmtpAccount RunPlan::smtpAccount() const
{
    mailer::SmtpAccount account = settings.smtp;
    account.tls = settings.tls;
    return account;
}

mailer::Pop3Account RunPlan::pop3Account() const
{
    mailer::Pop3Account account = settings.pop3;
    account.tls = settings.tls;
    return account;
}

QString RunPlan::server() const
{
    return u"%1:%2"_s.arg(settings.smtp.host).arg(settings.smtp.port);
}

QString RunPlan::sender() const
{
    return store::trimmed(settings.smtp.userName);
}

int RunPlan::perRunLimitNow() const
{
    const QString text = perRunLimit();
    const std::optional<int> limit = parseSendLimit(text);
    if (!limit)
        throw common::Error(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return *limit;
}

} // namespace campaign
