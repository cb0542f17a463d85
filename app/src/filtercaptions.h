#pragma once

#include <store/filter.h>

#include <QString>

// The filter combo boxes' captions as the store's choices. Only the exact caption selects a choice
// (the boxes are editable): any other text, another letter case included, adds no condition.
store::SendState sendStateFromCaption(const QString &caption);
store::BlockState blockStateFromCaption(const QString &caption);
