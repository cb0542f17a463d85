#include <common/error.h>

using namespace Qt::StringLiterals;

namespace common {

QString failureText(const QString &step, const QString &advice, const QString &peerText)
{
    QString text = step;
    if (!advice.isEmpty())
        text += (text.isEmpty() ? QString() : u": "_s) + advice;
    if (!peerText.isEmpty())
        text += (text.isEmpty() ? QString() : u"\n"_s) + peerText;
    return text;
}

} // namespace common
