#include "lookupcombo.h"

#include <store/dataset.h>

LookupCombo::LookupCombo(QWidget *parent) : QComboBox(parent)
{
    setEditable(false);
    setCurrentIndex(-1);
}

void LookupCombo::setValues(const QList<QVariant> &values)
{
    clear();
    for (const QVariant &v : values)
        addItem(store::fieldText(v));
    // Qt selects the first row added to an empty combo box, so that selection is undone here.
    setCurrentIndex(-1);
}

void LookupCombo::clearChoice()
{
    setCurrentIndex(-1);
}

QString LookupCombo::text() const
{
    return currentIndex() < 0 ? QString() : currentText();
}

void LookupCombo::choose(const QString &value)
{
    if (value.isEmpty()) {
        clearChoice();
        return;
    }
    int index = findText(value, Qt::MatchFixedString | Qt::MatchCaseSensitive);
    if (index < 0) {
        addItem(value);
        index = count() - 1;
    }
    setCurrentIndex(index);
}
