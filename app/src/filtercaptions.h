#pragma once

#include <store/filter.h>

#include <QString>
#include <QStringList>

// The filter combo boxes' captions as the store's choices. Only the exact caption selects a choice
// (the boxes are editable): any other text, another letter case included, adds no condition.
store::SendState sendStateFromCaption(const QString &caption);
store::BlockState blockStateFromCaption(const QString &caption);
// The caption that selects the choice ("Todos" for Any).
QString sendStateCaption(store::SendState state);
QString blockStateCaption(store::BlockState state);
// The boxes' items, in their order.
QStringList sendStateCaptions();
QStringList blockStateCaptions();
