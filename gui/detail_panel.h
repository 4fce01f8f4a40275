// The detail panel: which item of the selected file the panels show, the ready and message
// states of the panels, and the feedback dialog.
#pragma once

#include <QString>

class PdfDropTab;

extern const char* const DISCLAIMER_TEXT;
inline constexpr const char* SUMMARY_READY_STYLE =
    "background-color: #1e1e1e; color: #ff8c00; font-family: 'Consolas'; font-size: 10pt;";
inline constexpr const char* SUMMARY_MESSAGE_STYLE =
    "background-color: #1e1e1e; color: #ffffff; font-family: 'Consolas'; font-size: 11pt;";

void refresh_detail(PdfDropTab& tab, int index);
void clear_split_panels(PdfDropTab& tab, const QString& mode);
void open_feedback(PdfDropTab& tab);
