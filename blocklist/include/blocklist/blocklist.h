#pragma once

#include <common/operator.h>
#include <store/contactstore.h>

#include <QStringList>

#include <optional>

namespace blocklist {

// Reads a text file's lines: a byte-order mark selects UTF-8 or UTF-16 (LE/BE), otherwise the given
// single-byte code page; CR, LF and CR LF each end a line; a final empty line is not counted.
QStringList readTextLines(const QString &path, const store::CodePage &codePage);

// Asks for the block reason ("Motivo:", default "0"); nothing when the operator cancels. Anything
// but an integer fails before any change.
std::optional<int> askReason(common::Dialogs &dialogs);

// The block commands and the address edit return false when the operator declined or cancelled;
// nothing is stored then.

// "Bloquear Selecionado": the current listed contact.
bool blockSelected(store::ContactStore &store, common::Dialogs &dialogs);

// "Bloquear Todos os Selecionados": asks first, then blocks every listed contact from the first row
// to the last.
bool blockAllListed(store::ContactStore &store, common::Dialogs &dialogs, common::ProgressBar &bar);

// "Desbloquear": asks first, then clears the mark and reason of the contact's address and takes
// that address off the block list.
bool unblockSelected(store::ContactStore &store, common::Dialogs &dialogs);

// "Editar email": stores the typed address, without surrounding blanks, in the contact's own row; it
// must be a plain local@domain, the only form the send run takes.
bool editEmail(store::ContactStore &store, common::Dialogs &dialogs);

// "Importar CSV emails a bloquear": adds every line of a chosen file that is not yet listed.
// Lines that cannot be stored are discarded silently. Nothing is committed here.
void importFile(store::ContactStore &store, common::Dialogs &dialogs, common::LogMemo &memo,
                common::ProgressBar &bar);

// The import of given lines, without dialog and memo; returns how many rows were added.
int importLines(store::Database &db, const QStringList &lines, common::ProgressBar &bar);

} // namespace blocklist
