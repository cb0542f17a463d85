#include "filtercaptions.h"

using namespace Qt::StringLiterals;

namespace {

constexpr store::SendState kSendStates[] = {store::SendState::SentOnly, store::SendState::NotSentOnly,
                                            store::SendState::Any};
constexpr store::BlockState kBlockStates[] = {store::BlockState::Any, store::BlockState::BlockedOnly,
                                              store::BlockState::NotBlockedOnly, store::BlockState::OnListOnly,
                                              store::BlockState::ProblemsOnly};

} // namespace

QString sendStateCaption(store::SendState state)
{
    switch (state) {
    case store::SendState::SentOnly: return u"Somente Enviados"_s;
    case store::SendState::NotSentOnly: return u"Somente Não Enviados"_s;
    case store::SendState::Any: break;
    }
    return u"Todos"_s;
}

QString blockStateCaption(store::BlockState state)
{
    switch (state) {
    case store::BlockState::BlockedOnly: return u"Somente Bloqueados"_s;
    case store::BlockState::NotBlockedOnly: return u"Somente não Bloqueados"_s;
    case store::BlockState::OnListOnly: return u"Na lista de bloqueio"_s;
    case store::BlockState::ProblemsOnly: return u"Endereços com problema"_s;
    case store::BlockState::Any: break;
    }
    return u"Todos"_s;
}

QStringList sendStateCaptions()
{
    QStringList out;
    for (store::SendState s : kSendStates)
        out << sendStateCaption(s);
    return out;
}

QStringList blockStateCaptions()
{
    QStringList out;
    for (store::BlockState b : kBlockStates)
        out << blockStateCaption(b);
    return out;
}

store::SendState sendStateFromCaption(const QString &caption)
{
    for (store::SendState s : kSendStates)
        if (caption == sendStateCaption(s))
            return s;
    return store::SendState::Any;
}

store::BlockState blockStateFromCaption(const QString &caption)
{
    for (store::BlockState b : kBlockStates)
        if (caption == blockStateCaption(b))
            return b;
    return store::BlockState::Any;
}
