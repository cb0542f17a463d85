/*
 * Turns combo box captions into filter values by exact comparison, with Any as the fall-through.
 */
#include "filtercaptions.h"

using namespace Qt::StringLiterals;

store::SendState sendStateFromCaption(const QString &caption)
{
    if (caption == u"Somente Enviados"_s)
        return store::SendState::SentOnly;
    if (caption == u"Somente Não Enviados"_s)
        return store::SendState::NotSentOnly;
    return store::SendState::Any;
}

store::BlockState blockStateFromCaption(const QString &caption)
{
    if (caption == u"Somente Bloqueados"_s)
        return store::BlockState::BlockedOnly;
    // Here "não" is lower-case, unlike in the send-state caption; an edit that no longer matches
    // the box's item silently drops the filter.
    if (caption == u"Somente não Bloqueados"_s)
        return store::BlockState::NotBlockedOnly;
    if (caption == u"Na lista de bloqueio"_s)
        return store::BlockState::OnListOnly;
    return store::BlockState::Any;
}
