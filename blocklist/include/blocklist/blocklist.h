#pragma once

#include <common/operator.h>
#include <store/contactstore.h>

#include <QStringList>

#include <optional>

namespace blocklist {

// Reads a text file's lines: a byte-order mark selects UTF-8 or UTF-16 (LE/BE), otherwise the given
// single-byte code page; CR, LF and CR LF each end a line; a final empty line is not counted.
QStringList readTextLines(const QString &path, const store::CodePage &codePage);

// The block reasons the program gives itself, and the name the operator knows each by.
struct BlockReason {
    int number;
    QString name;
};
const QList<BlockReason> &knownReasons();
// The name of a known reason; empty for a number of the operator's own.
QString reasonName(int number);

// Asks for the block reason ("Motivo:", default "0"), offering the known reasons by name; nothing when
// the operator cancels. The answer is a number, with or without " - name" after it, or a known name;
// anything else fails before any change.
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
// Lines that cannot be stored are discarded silently. Nothing is committed here. A stop ends it after
// the current line, and the memo's last line then says so.
void importFile(store::ContactStore &store, common::Dialogs &dialogs, common::LogMemo &memo,
                common::ProgressBar &bar, common::EventPump &events);

struct ImportResult {
    int added = 0;
    bool stopped = false;
};

// The import of given lines, without dialog and memo. The window takes its events while it runs, and
// a stop ends it after the current line.
ImportResult importLines(store::Database &db, const QStringList &lines, common::ProgressBar &bar,
                         common::EventPump &events);

} // namespace blocklist
