/*
 * Shows a document read-only and keeps its newest text in sight by scrolling to the bottom on each
 * content change.
 */
#include "ui/info_text_view.h"

#include <QScrollBar>
#include <QTextDocument>

InfoTextView::InfoTextView(QTextDocument* document, QWidget* parent) : QTextEdit(parent) {
    setDocument(document);
    // With a null document no connection is made, so the view never follows new text.
    if (document != nullptr) {
        connect(document, &QTextDocument::contentsChange, this, &InfoTextView::changed);
    }
    setReadOnly(true);
}

void InfoTextView::changed(int, int, int) {
    if (QScrollBar* bar = verticalScrollBar()) {
        bar->setValue(bar->maximum());
    }
    update();
}
