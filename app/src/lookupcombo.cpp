/*
 * Index -1 stands for no choice throughout: filling and clearing both end there, and reading the
 * text tests for it.
 */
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
