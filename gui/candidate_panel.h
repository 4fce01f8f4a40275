// The candidate panel: the three candidate radio buttons and the PGA risk cell of the queue row.
#pragma once

#include <QString>
#include <QVariantMap>

class PdfDropTab;

// "{i+1}. {code} ({description})" with the code grouped 4.2.2.2 and the description cut at 40.
QString candidate_button_text(int position, const QVariantMap& candidate);
// Fills the radios from the tab's current candidates and checks one for display (nothing recorded).
void update_candidate_radios(PdfDropTab& tab, const QVariantMap* item);
void update_pga_column(PdfDropTab& tab, int row);
