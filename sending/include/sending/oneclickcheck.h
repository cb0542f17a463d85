#pragma once

#include <common/checklist.h>

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QObject;

// The one-click unsubscribe line of the checks before sending: the messages' UnsubscribeUrl is the
// page of the program's own unsubscribe service, the service answers /saude, and its journal was
// read within a day, so every request reaches the block list within the two days providers allow.
namespace campaign {

// Asks whether a service answers 200 at an address, through the event loop.
class HealthProbe {
public:
    using Done = std::function<void(bool answered)>;
    virtual ~HealthProbe() = default;
    // Calls done once, at once or later from the event loop; never after the probe is gone.
    virtual void probe(const QUrl &url, Done done) = 0;
};

// A GET with a time limit for the whole answer; no redirect is followed.
class QtHealthProbe : public HealthProbe {
public:
    static constexpr std::chrono::milliseconds kLimit{3000};
    explicit QtHealthProbe(std::chrono::milliseconds limit = kLimit);
    ~QtHealthProbe() override;
    void probe(const QUrl &url, Done done) override;

private:
    std::chrono::milliseconds m_limit;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    std::unique_ptr<QObject> m_answers; // gone first: no answer is given after the probe
};

struct OneClickInput {
    QString unsubscribeUrl;    // UnsubscribeUrl; empty: no one-click line
    QString serviceUrl;        // UnsubscribeServiceUrl
    QDateTime lastJournalRead; // invalid: the journal was never read
    QDateTime now = QDateTime::currentDateTime();
};

// UnsubscribeUrl is the service's page of a token: <UnsubscribeServiceUrl>/d/{token}.
bool isServiceUnsubscribeUrl(const QString &unsubscribeUrl, const QString &serviceUrl);
// Where the service says it is up.
QUrl serviceHealthUrl(const QString &serviceUrl);
// The service must be asked before the line has a verdict.
bool needsHealthProbe(const OneClickInput &in);
// The line, once the probe has answered (answered: 200 from /saude); Pendente while it has not.
common::CheckLine oneClickLine(const OneClickInput &in, std::optional<bool> answered);

} // namespace campaign
