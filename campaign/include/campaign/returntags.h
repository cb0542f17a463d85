#pragma once

#include <QByteArray>
#include <QString>

namespace campaign {

// What one message carries to be recognised when it comes back: the tag after its Message-ID, the
// token of its unsubscribe link, and the web token of its ledger row (empty without one).
struct ReturnTags {
    QByteArray messageIdTag;
    QString unsubscribeToken;
    QString webToken;
};

} // namespace campaign
