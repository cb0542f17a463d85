#pragma once

#include <campaign/campaigns.h>

#include <QString>
#include <QStringList>

namespace campaign {

struct ImportedHtml {
    Campaign campaign; // number 0, text derived; name and subject from the page's title when it has one
    QStringList warnings;
};

// Reads an .html file and every picture it refers to by a relative path (img src, CSS url()). Each
// picture becomes an inline part and its reference is rewritten to cid:; links to the web stay as
// they are. A missing or unreadable picture, a script or a form refuses the import: common::Error
// names the file, the line and what was found.
ImportedHtml importCampaignHtml(const QString &htmlPath);

// Writes "<number>.html" and the pictures under their file names to folder (made when missing), the
// references relative again, so importing that file gives the same campaign. Returns the HTML's path.
QString exportCampaign(const Campaign &campaign, const QString &folder);

} // namespace campaign
