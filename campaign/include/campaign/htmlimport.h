#pragma once

#include <campaign/campaigns.h>

#include <QString>
#include <QStringList>

namespace campaign {

struct ImportedHtml {
    Campaign campaign; // number 0, text derived; name and subject from the page's title when it has one
    QStringList warnings;
    QStringList removed; // what the check cut out of the page, with its lines (removalNotes)
};

// Reads an .html file and every picture it refers to by a relative path (img src, CSS url()), after
// checkHtml. Each picture must be a file of the HTML's folder or of a folder below it, real paths
// compared (links followed), and a PNG, JPEG, GIF or WebP by its first bytes; it becomes an inline
// part and its reference is rewritten to cid:. Pictures and links on the web stay as they are. A
// picture outside the folder, missing or of another kind refuses the import, as does whatever
// checkHtml refuses: common::Error names the file, the line and what was found.
ImportedHtml importCampaignHtml(const QString &htmlPath);

// Writes "<number>.html" and the pictures under their file names to folder (made when missing), the
// references relative again, so importing that file gives the same campaign. Returns the HTML's path.
QString exportCampaign(const Campaign &campaign, const QString &folder);

} // namespace campaign
