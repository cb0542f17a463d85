#include "filtercaptions.h"

store::SendState sendStateFromCaption(const QString &caption)
{
    if (caption == QStringLiteral("Somente Enviados"))
        return store::SendState::SentOnly;
    if (caption == QStringLiteral("Somente Não Enviados"))
        return store::SendState::NotSentOnly;
    return store::SendState::Any;
}

store::BlockState blockStateFromCaption(const QString &caption)
{
    if (caption == QStringLiteral("Somente Bloqueados"))
        return store::BlockState::BlockedOnly;
    if (caption == QStringLiteral("Somente não Bloqueados"))
        return store::BlockState::NotBlockedOnly;
    return store::BlockState::Any;
}
