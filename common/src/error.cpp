/*
 * Turns failures into texts to show, either joined from their parts or taken from a caught
 * exception.
 */
#include <common/error.h>

using namespace Qt::StringLiterals;

namespace common {

QString failureText(const QString &step, const QString &advice, const QString &peerText)
{
    QString text = step;
    // The separator depends on the text so far, so an empty step gives the advice alone, without a
    // leading colon.
    if (!advice.isEmpty())
        text += (text.isEmpty() ? QString() : u": "_s) + advice;
    if (!peerText.isEmpty())
        text += (text.isEmpty() ? QString() : u"\n"_s) + peerText;
    return text;
}

QString errorMessage(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const Error *>(&error))
        return own->message();
    return QString::fromLocal8Bit(error.what());
}

QString errorMessage(std::exception_ptr error)
{
    try {
        // Rethrowing gives access to the exception's type; the pointer must not be null, as
        // rethrow_exception requires.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorMessage(e);
    } catch (...) {
        return u"Erro desconhecido"_s;
    }
}

} // namespace common
